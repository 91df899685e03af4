/*
 * Turns activate and deactivate into systemctl calls, a unit file, a records file and, with a
 * loopback layout, root scripts. Activation changes queues three times: the background reads the
 * records and asks systemd, the main queue asks the delegate about replacing, the background sets
 * everything up in start, and the main queue hears the outcome. Deactivation needs one trip to the
 * background and back. The records are written after systemd has answered, and the next activation
 * reads its versions from them.
 */
#include "host/components/systemd_camera_extension.h"

#include "host/components/quiet_command.h"
#include "platform/shell_quoting.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

std::vector<Components::ExtensionRecord>
withoutCamera(std::vector<Components::ExtensionRecord> records, std::string_view team) {
  // Both identifier and team must match, so another team's camera entry survives. Duplicates of
  // ours all go.
  std::erase_if(records, [&](const Components::ExtensionRecord& record) {
    return record.identifier == Components::cameraExtensionIdentifier && record.teamID == team;
  });
  return records;
}

SystemExtensionError failure(std::string text) {
  return {std::string(SystemdCameraExtension::errorDomain), 1, std::move(text)};
}

} // namespace

std::string SystemdCameraExtension::unitText(const fs::path& serviceExecutable,
                                             const fs::path& hostExecutable) {
  // Paths are quoted by systemd's rules, not the shell's. With on-failure a service that exits
  // cleanly stays stopped, and WantedBy is what enable acts on to start it with the user's
  // session.
  return "[Unit]\nDescription=Tamberlyn Camera\n\n[Service]\nExecStart=" +
         systemdQuoted(serviceExecutable.string()) + " --host-executable " +
         systemdQuoted(hostExecutable.string()) +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

int SystemdCameraExtension::systemctl(const std::vector<std::string>& arguments) const {
  return systemctl(options_.systemctl, arguments);
}

Components::CameraUnitState SystemdCameraExtension::unitState(const fs::path& program) {
  // Anything neither active nor failed counts as inactive, including a systemctl that could not
  // start, which answers -1 to both questions.
  if (systemctl(program, {"is-active", "--quiet", std::string(unitName)}) == 0)
    return Components::CameraUnitState::active;
  if (systemctl(program, {"is-failed", "--quiet", std::string(unitName)}) == 0)
    return Components::CameraUnitState::failed;
  return Components::CameraUnitState::inactive;
}

int SystemdCameraExtension::systemctl(const fs::path& program,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program.string(), "--user"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runQuietly(std::move(words));
}

std::optional<std::vector<Components::ExtensionRecord>>
SystemdCameraExtension::readRecords() const {
  std::ifstream in(options_.records, std::ios::binary);
  // A file that can't be opened means no entries yet; only text that doesn't parse gives nullopt.
  if (!in)
    return std::vector<Components::ExtensionRecord>{};
  std::stringstream text;
  text << in.rdbuf();
  return Components::parseExtensionRecords(text.str());
}

bool SystemdCameraExtension::writeRecords(
    const std::vector<Components::ExtensionRecord>& records) const {
  std::error_code error;
  fs::create_directories(options_.records.parent_path(), error);
  const fs::path temporary = options_.records.string() + ".new";
  {
    // The text goes to a file beside the records and is renamed over them, so a reader finds the
    // old records or the new ones, never half. The inner block closes the stream before the
    // rename. A folder that couldn't be created shows up here as a failed write.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << Components::encodeExtensionRecords(records);
    if (!out.flush())
      return false;
  }
  fs::rename(temporary, options_.records, error);
  return !error;
}

void SystemdCameraExtension::setState(std::optional<std::string> state) const {
  // Damaged records are replaced by what is true now.
  auto records = withoutCamera(readRecords().value_or(std::vector<Components::ExtensionRecord>{}),
                               options_.team);
  // No state means the entry is just dropped. Otherwise the app's bundled versions are recorded,
  // and the next activation offers them to the delegate as the active ones.
  if (state)
    records.push_back({std::string(Components::cameraExtensionIdentifier), options_.team, state,
                       options_.bundled.bundleVersion, options_.bundled.bundleShortVersion});
  writeRecords(records);
}

bool SystemdCameraExtension::runningNow() const {
  // Both are asked because a running but disabled unit would not come back in the next session.
  if (systemctl({"is-enabled", "--quiet", std::string(unitName)}) != 0 ||
      systemctl({"is-active", "--quiet", std::string(unitName)}) != 0)
    return false;
  return !options_.loopback || CameraLoopbackInstall::inPlace(*options_.loopback);
}

std::optional<SystemExtensionError> SystemdCameraExtension::prepareLoopback() const {
  if (!options_.loopback || CameraLoopbackInstall::inPlace(*options_.loopback))
    return std::nullopt;
  // Said before any password prompt: there is nothing root could load.
  if (!CameraLoopbackInstall::moduleInstalled(*options_.loopback))
    return failure(std::string(CameraLoopbackInstall::moduleMissingText));
  // Reached only when there is work for root, so a missing runner is no error while the loopback
  // is in place.
  if (!options_.administrator)
    return failure(std::string(installerPrepareFailedMessage));
  try {
    options_.administrator->runAsAdministrator(
        CameraLoopbackInstall::installScript(*options_.loopback));
  } catch (const AdministratorScriptFailed& failed) {
    return failure(failed.what());
  }
  return std::nullopt;
}

// A task that arrives after the queue is gone is dropped, and its delegate hears nothing.
void SystemdCameraExtension::postBackground(Task task) {
  // Held weakly: work in flight holds this backend, and must never hold the last reference to
  // the queue it runs on. Once the queue is gone, nothing more runs.
  if (auto queue = background_.lock())
    queue->post(std::move(task));
}

void SystemdCameraExtension::activate(std::string_view, Delegate delegate) {
  postBackground([this, self = shared_from_this(), delegate = std::move(delegate)]() mutable {
    // Filled only by an entry of our team in the enabled state; one waiting for removal doesn't
    // count. Missing versions become empty strings.
    std::optional<SystemExtensionVersions> active;
    if (auto records = readRecords())
      for (const auto& record : *records)
        if (record.identifier == Components::cameraExtensionIdentifier &&
            record.teamID == options_.team && record.state == Components::stateEnabled)
          active = SystemExtensionVersions{record.bundleVersion.value_or(""),
                                           record.bundleShortVersion.value_or("")};
    // The records only remember: a camera the system does not run (the service stopped or
    // failed past its restarts, the device gone) is set up again, never kept as it is.
    const bool recorded = active.has_value();
    // The two values part here. With an enabled record but a stopped service, active is cleared,
    // so the delegate isn't asked, while recorded stays true and start uses restart.
    if (active && !runningNow())
      active.reset();
    options_.main->post([this, self, active, recorded, delegate = std::move(delegate)]() mutable {
      // Without an actionForReplacing callback the replacement goes ahead. A cancel ends the
      // request before anything has been changed.
      if (active && delegate.actionForReplacing &&
          delegate.actionForReplacing(*active, options_.bundled) == ReplacementAction::cancel) {
        if (delegate.failed)
          delegate.failed({std::string(SystemExtensionError::systemExtensionDomain), 11,
                           "The request was canceled."});
        return;
      }
      start(std::move(delegate), recorded);
    });
  });
}

void SystemdCameraExtension::start(Delegate delegate, bool replacing) {
  postBackground([this, self = shared_from_this(), replacing, delegate = std::move(delegate)] {
    // The kernel side comes before the service that writes to it. A failure here leaves unit and
    // records untouched.
    std::optional<SystemExtensionError> error = prepareLoopback();
    if (error) {
      options_.main->post([delegate, error] {
        if (delegate.failed)
          delegate.failed(*error);
      });
      return;
    }
    std::error_code folderError;
    fs::create_directories(options_.unitFolder, folderError);
    {
      // The block closes the stream, so the whole text is in the file before daemon-reload makes
      // systemd read it.
      std::ofstream unit(options_.unitFolder / std::string(unitName), std::ios::trunc);
      unit << unitText(options_.serviceExecutable, options_.hostExecutable);
    }
    // The reload doubles as the test for a user manager.
    const bool managerAnswers = systemctl({"daemon-reload"}) == 0;
    // A service that failed past its restart limit refuses to start until this is cleared.
    if (managerAnswers)
      systemctl({"reset-failed", std::string(unitName)});
    // A plain start does nothing to a unit already running, so the old copy would carry on;
    // restart replaces it, and also starts a stopped one. Enabling comes first, and its failure
    // skips the start.
    if (!managerAnswers)
      error = failure(std::string(noUserManagerText));
    else if (systemctl({"enable", std::string(unitName)}) != 0 ||
             systemctl({replacing ? "restart" : "start", std::string(unitName)}) != 0)
      error = failure(std::string(startFailedText));
    // Written only after success, so a failed activation leaves the earlier entry standing.
    if (!error)
      setState(std::string(Components::stateEnabled));
    options_.main->post([delegate, error] {
      if (error) {
        if (delegate.failed)
          delegate.failed(*error);
        return;
      }
      if (delegate.finished)
        delegate.finished(Result::completed);
    });
  });
}

void SystemdCameraExtension::deactivate(std::string_view, Delegate delegate) {
  postBackground([this, self = shared_from_this(), delegate = std::move(delegate)] {
    std::optional<SystemExtensionError> error;
    Result result = Result::completed;
    if (systemctl({"daemon-reload"}) != 0) {
      error = failure(std::string(noUserManagerText));
    } else {
      // Disabling comes first, so a service that refuses to stop still won't start in the next
      // session. It also precedes deleting the unit file, whose install section it relies on.
      systemctl({"disable", std::string(unitName)});
      if (systemctl({"stop", std::string(unitName)}) != 0) {
        // Still running and refusing to stop: it goes with the next restart.
        result = Result::willCompleteAfterReboot;
        setState(std::string(Components::stateRemovalOnReboot));
      } else {
        std::error_code removeError;
        fs::remove(options_.unitFolder / std::string(unitName), removeError);
        systemctl({"daemon-reload"});
        setState(std::nullopt);
      }
      // The kernel side goes too, with the service that wrote to it stopped.
      if (options_.loopback && CameraLoopbackInstall::anyInstalled(*options_.loopback)) {
        // By now the unit has been handled, so an error from here on concerns the kernel side
        // alone. It takes precedence over result when the delegate is told.
        if (!options_.administrator) {
          error = failure(std::string(installerPrepareFailedMessage));
        } else {
          try {
            options_.administrator->runAsAdministrator(
                CameraLoopbackInstall::removalScript(*options_.loopback));
          } catch (const AdministratorScriptFailed& failed) {
            error = failure(failed.what());
          }
        }
      }
    }
    options_.main->post([delegate, error, result] {
      if (error) {
        if (delegate.failed)
          delegate.failed(*error);
        return;
      }
      if (delegate.finished)
        delegate.finished(result);
    });
  });
}

} // namespace tamberlyn
