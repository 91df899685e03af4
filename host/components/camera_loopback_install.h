#pragma once
// The kernel side of the virtual camera: meeting apps see the camera as a v4l2loopback video
// device with the app's card label. Install makes the module load at every boot with that label
// and `exclusive_caps=1` (browsers list a loopback device only then), loads it now, and gives the
// device to the user at the seat alone (logind's `uaccess`, re-applied when the seat changes
// hands). Where another program already loaded the module with its own devices, ours is added
// beside them through the module's control device; the module is never reloaded with other
// options. Removal takes our entries away and unloads the module only when no other program has a
// device on it. The scripts run as root through the administrator runner; their text is fixed
// here, and every path is quoted by the one helper.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn::CameraLoopbackInstall {

inline constexpr std::string_view moduleName = "v4l2loopback";
inline constexpr std::string_view cardLabel = "Tamberlyn Camera";
inline constexpr std::string_view moduleMissingText =
    "The camera needs the v4l2loopback kernel module. Install the package v4l2loopback-dkms, then "
    "press Install again.";
inline constexpr std::string_view controlMissingText =
    "Another program already uses the v4l2loopback kernel module. Install the package "
    "v4l2loopback-utils, then press Install again.";
// The script's own status for a module that is not installed, told apart from other failures.
inline constexpr int moduleMissingStatus = 3;

// Where everything lives and the tools the scripts call. `system()` is the real layout; tests move
// all of it under a root, where stand-ins take the tools' places.
struct Layout {
  std::filesystem::path modulesLoadFolder;
  std::filesystem::path modprobeFolder;
  // Read by udev; our rule must sort before logind's seat rules that act on `uaccess`.
  std::filesystem::path udevRulesFolder;
  // The kernel's view: /sys/module/<module> while it is loaded, and its virtual video devices
  // with their names (the card labels).
  std::filesystem::path sysFolder;
  std::filesystem::path devFolder;
  std::filesystem::path modprobe;
  std::filesystem::path modinfo;
  std::filesystem::path control;
  std::filesystem::path udevadm;

  static Layout system();
  static Layout under(const std::filesystem::path& root);

  std::filesystem::path modulesLoadFile() const;
  std::filesystem::path modprobeFile() const;
  std::filesystem::path udevRuleFile() const;
  std::filesystem::path loadedModule() const;
  std::filesystem::path virtualVideoDevices() const;
};

// The files' exact text.
std::string modulesLoadText();
std::string modprobeText();
std::string udevRuleText();

// Writes the three files, then loads the module or adds our device beside another program's.
// Ends with `moduleMissingStatus` and `moduleMissingText` when the module is not installed.
std::string installScript(const Layout& layout);
// Removes our files and our device; unloads the module when no other program's device is on it.
// Succeeds when nothing was installed.
std::string removalScript(const Layout& layout);

// As the user, no root needed: whether the module is installed (modinfo finds it), and whether
// everything install makes is in place (the files with their text, our device on the kernel).
bool moduleInstalled(const Layout& layout);
bool inPlace(const Layout& layout);
// Whether any of the three files of ours is there: removal has something to do.
bool anyInstalled(const Layout& layout);
// The video device the kernel made with our label (e.g. /dev/video4), if there is one.
std::optional<std::filesystem::path> ourDevice(const Layout& layout);

} // namespace tamberlyn::CameraLoopbackInstall
