#pragma once
// The camera extension on this system: the camera service the app bundle carries runs as a
// systemd user unit, and a records file shaped like the system's extension database says which
// team's camera is enabled and in which versions. Activation writes the unit and enables it
// (replacing a running copy only when the app's versions differ); deactivation disables it, and a
// service that cannot stop yet goes at the next restart. Nothing here needs the user's approval.
// The camera reaches meeting apps through a loopback video device: where the kernel side is not in
// place, activation sets it up first in one administrator run, and deactivation takes it away.
// What counts as active is what the system says (the unit enabled and running, the device there),
// not the records alone: a camera whose service stopped is started again rather than kept.
// systemctl runs off the main queue; the delegate hears back on the main queue.
#include "host/components/camera_loopback_install.h"
#include "host/components/component_records.h"
#include "kit/runtime/executor.h"
#include "platform/administrator_runner.h"
#include "platform/system_extension_requests.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tamberlyn {

class SystemdCameraExtension final : public SystemExtensionRequests,
                                     public std::enable_shared_from_this<SystemdCameraExtension> {
public:
  static constexpr std::string_view unitName = "com.vellacourt.tamberlyn.host.camera.service";
  static constexpr std::string_view errorDomain = "TamberlynCameraService";
  static constexpr std::string_view noUserManagerText =
      "Tamberlyn Camera runs as a user service, and no user service manager is running.";
  static constexpr std::string_view startFailedText = "The camera service couldn't be started.";

  struct Options {
    std::shared_ptr<Executor> main;
    std::shared_ptr<Executor> background;
    std::filesystem::path systemctl{"/usr/bin/systemctl"};
    // ~/.config/systemd/user
    std::filesystem::path unitFolder;
    std::filesystem::path records;
    std::string team;
    // The service to run and the host it serves.
    std::filesystem::path serviceExecutable;
    std::filesystem::path hostExecutable;
    // The versions of the camera inside the app.
    SystemExtensionVersions bundled;
    // The kernel side and the runner of its root scripts; none: the unit alone.
    std::optional<CameraLoopbackInstall::Layout> loopback;
    std::shared_ptr<AdministratorRunner> administrator;
  };

  // Work in flight holds the backend.
  static std::shared_ptr<SystemdCameraExtension> create(Options options) {
    return std::shared_ptr<SystemdCameraExtension>(new SystemdCameraExtension(std::move(options)));
  }

  void activate(std::string_view identifier, Delegate delegate) override;
  void deactivate(std::string_view identifier, Delegate delegate) override;

  // The user unit's state as systemd has it now.
  static Components::CameraUnitState unitState(const std::filesystem::path& systemctl);

  // The unit's exact text.
  static std::string unitText(const std::filesystem::path& serviceExecutable,
                              const std::filesystem::path& hostExecutable);

private:
  explicit SystemdCameraExtension(Options options)
      : background_(options.background), options_(std::move(options)) {
    options_.background.reset();
  }
  void postBackground(Task task);
  // systemctl --user with `arguments`; its exit status (-1: could not start).
  int systemctl(const std::vector<std::string>& arguments) const;
  static int systemctl(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments);
  std::optional<std::vector<Components::ExtensionRecord>> readRecords() const;
  bool writeRecords(const std::vector<Components::ExtensionRecord>& records) const;
  void setState(std::optional<std::string> state) const;
  void start(Delegate delegate, bool replacing);
  // Whether the system runs the camera now: unit enabled and active, kernel side in place.
  bool runningNow() const;
  // Sets the kernel side up unless it is in place; the error to report otherwise.
  std::optional<SystemExtensionError> prepareLoopback() const;

  std::weak_ptr<Executor> background_;
  Options options_;
};

} // namespace tamberlyn
