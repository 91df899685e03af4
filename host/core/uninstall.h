#pragma once
// What the uninstall removes beyond the host controller's own services, as the set-up hands it
// over: the trash, the keychain, the files and folders the app wrote, the app's install folder
// and the two Activity hooks. Tests fill it with sims and temporary folders.
#include "platform/keychain.h"
#include "platform/trash.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

struct UninstallParts {
  // Where the data folder and the app go; absent: neither can go (each leaves its note).
  std::shared_ptr<Trash> trash;
  // The keychain whose items of paired devices and journal key are deleted; a missing `remove`
  // primitive means there is no keychain to clean.
  KeychainOperations keychain;
  // "<XDG_DATA_HOME>/Tamberlyn Host": the clear-text file of paired devices, the journal's
  // folder, the screen set-up.
  std::optional<std::filesystem::path> dataFolder;
  // The app's settings file (a link goes, its target stays). The folder holding it stays.
  std::optional<std::filesystem::path> settingsFile;
  // The launcher entries the app wrote for itself.
  std::vector<std::filesystem::path> launcherEntries;
  // The app's install folder; it goes only when it holds our own "Info.json".
  std::optional<std::filesystem::path> bundle;
  // Forgets what the Activity panel shows (main queue).
  std::function<void()> resetActivity;
  // Stops the journal for good; `done` runs on the main queue once it has.
  std::function<void(std::function<void()> done)> stopJournal;
};

// The sentences of the uninstall.
namespace UninstallText {
inline constexpr std::string_view sessionMessage =
    "Tamberlyn Host is being removed from this computer.";
inline constexpr std::string_view cameraPrefix = "Tamberlyn Camera: ";
inline constexpr std::string_view cameraRestart =
    "Tamberlyn Camera has stopped and is deleted when you restart this computer. Restart before "
    "installing Tamberlyn Host again.";
// The system never answered the deactivation: the sequence goes on rather than wait forever.
inline constexpr std::string_view cameraNoAnswer = "The system didn’t answer.";
inline constexpr std::string_view systemPartsPrefix =
    "Tamberlyn Microphone and login window access stay: ";
inline constexpr std::string_view startupPrefix = "Open at login couldn’t be removed: ";
inline constexpr std::string_view permissions =
    "Some permissions stay listed in this desktop's settings; remove Tamberlyn Host there.";
inline constexpr std::string_view localData =
    "Local data couldn’t be cleared. Reopen Tamberlyn Host and retry Uninstall.";
inline constexpr std::string_view settings =
    "Settings couldn’t be cleared. Reopen Tamberlyn Host and retry Uninstall.";
inline constexpr std::string_view dragToTrash =
    "Move the Tamberlyn Host folder to the Trash in Files to finish.";
} // namespace UninstallText

// One administrator script running each part in a subshell of its own, every part even after
// one failed, and failing when any part failed: a later part's success never hides an earlier
// failure. Never ends with status 127 (the runner's "refused").
std::string systemPartsScript(const std::vector<std::string>& parts);

} // namespace tamberlyn
