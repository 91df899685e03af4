/*
 * Answers questions about the virtual microphone and camera by asking the systems, files and
 * records in `options_` afresh on each call, keeping no result. An option that is not set reads as
 * absent, not as an error. Installing and removing the microphone go through `runScript`, which
 * turns a failed administrator script into an `InstallError`; the running sound server is touched
 * only after the script has succeeded.
 */
#include "host/core/system_virtual_devices.h"

#include "host/components/component_records.h"
#include "host/core/bundle_info.h"
#include "host/core/small_file.h"
#include "kit/runtime/log.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("components");
  return instance;
}

std::optional<std::int64_t> revisionOf(const std::filesystem::path& driver) {
  const auto info = readBundleInfo(driver);
  if (!info)
    return std::nullopt;
  return info->driverRevision;
}

// Uses `lstat`, so a link to a folder does not count as one.
bool isFolder(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::optional<std::uint32_t> SystemVirtualDevices::microphoneDeviceID() const {
  if (!options_.microphone)
    return std::nullopt;
  const auto id = options_.microphone->deviceID(microphoneUID);
  if (!id || *id == 0)
    return std::nullopt;
  return id;
}

std::optional<std::string> SystemVirtualDevices::cameraDeviceID() const {
  if (!options_.camera)
    return std::nullopt;
  const auto id = options_.camera->deviceWithUID(std::string(cameraUID));
  if (!id)
    return std::nullopt;
  // An answering service is not yet a camera: meeting apps see only the device it writes to.
  if (options_.cameraSystem && !Components::cameraComponentStatus(options_.cameraSystem()).ready)
    return std::nullopt;
  // The caller gets the camera system's numeric id as decimal text, not the UID it was looked up
  // by.
  return std::to_string(*id);
}

std::optional<std::string> SystemVirtualDevices::cameraUnavailableReason() const {
  if (!options_.cameraSystem)
    return std::nullopt;
  return Components::cameraComponentStatus(options_.cameraSystem()).note;
}

std::optional<std::filesystem::path> SystemVirtualDevices::bundledDriver() const {
  if (!options_.bundle)
    return std::nullopt;
  auto driver = *options_.bundle / std::string(Components::microphoneDriverName);
  if (!isFolder(driver))
    return std::nullopt;
  return driver;
}

bool SystemVirtualDevices::microphoneNeedsUpdate() const {
  const auto bundled = bundledDriver();
  if (!bundled)
    return false;
  // The installed copy first, then the app's.
  const auto installed = revisionOf(options_.microphoneLayout.installedDriver());
  // Either revision may be nothing, when a description can't be read; `microphoneOutdated` decides
  // what that means.
  return Components::microphoneOutdated(installed, revisionOf(*bundled));
}

bool SystemVirtualDevices::canInstallSystemExtensions() const {
  if (!options_.bundle)
    return false;
  const auto service = *options_.bundle / std::string(Components::cameraServiceExecutable);
  // Tests that this user may execute the camera service; nothing is started.
  return ::access(service.c_str(), X_OK) == 0;
}

bool SystemVirtualDevices::cameraExtensionEnabled() const {
  if (!options_.extensionRecords)
    return false;
  const auto text =
      readSmallRegularFile(*options_.extensionRecords, Components::maximumRecordsSize);
  // Records that are missing, too large or unreadable go on as nothing, so the answer for that
  // case is made in `Components`, as it is for the pending state below.
  return Components::cameraExtensionEnabled(
      text ? Components::parseExtensionRecords(*text) : std::nullopt, options_.team);
}

CameraExtensionPending SystemVirtualDevices::cameraExtensionPending() const {
  if (!options_.extensionRecords)
    return CameraExtensionPending::none;
  const auto text =
      readSmallRegularFile(*options_.extensionRecords, Components::maximumRecordsSize);
  return Components::cameraExtensionPending(
      text ? Components::parseExtensionRecords(*text) : std::nullopt, options_.team);
}

void SystemVirtualDevices::runScript(const std::string& script) {
  if (!options_.administrator)
    throw InstallError(InstallError::Kind::scriptFailed,
                       std::string(installerPrepareFailedMessage));
  try {
    // Only a failed script is translated; an exception of another type reaches the caller as it
    // is.
    options_.administrator->runAsAdministrator(script);
  } catch (const AdministratorScriptFailed& failure) {
    throw InstallError(InstallError::Kind::scriptFailed, failure.what());
  }
}

void SystemVirtualDevices::installMicrophone() {
  const auto driver = bundledDriver();
  if (!driver)
    throw InstallError::missingComponent();
  std::map<std::string, std::string> files;
  try {
    // Takes the folder that holds the component, not the component itself. The files are gathered
    // before the administrator is asked, so a failure here leaves the system unchanged.
    files = MicrophoneInstall::driverFiles(driver->parent_path());
  } catch (const std::runtime_error& error) {
    throw InstallError(InstallError::Kind::scriptFailed, error.what());
  }
  runScript(MicrophoneInstall::installScript(options_.microphoneLayout, *driver,
                                             options_.microphoneModules, files));
  // The running sound server read its start-up files long ago: load the modules now.
  if (options_.loadMicrophone)
    options_.loadMicrophone();
}

void SystemVirtualDevices::removeMicrophone() {
  // Throws when the script fails, so the modules stay loaded and no removal is logged.
  runScript(MicrophoneInstall::removalScript(options_.microphoneLayout));
  if (options_.unloadMicrophone)
    options_.unloadMicrophone();
  log().notice("virtual microphone removed");
}

// Lets a caller join the removal with other root work in one administrator request, as the
// uninstall does. Nothing is run here: the caller runs the script and, once it has succeeded,
// calls `microphoneRemovedByScript`.
std::optional<std::string> SystemVirtualDevices::microphoneRemovalScript() const {
  return MicrophoneInstall::removalScript(options_.microphoneLayout);
}

// The second half of `removeMicrophone`, for a script that was run elsewhere. It does not check
// that the script ran, so it must not be called after a failure.
void SystemVirtualDevices::microphoneRemovedByScript() {
  if (options_.unloadMicrophone)
    options_.unloadMicrophone();
  log().notice("virtual microphone removed");
}

} // namespace tamberlyn
