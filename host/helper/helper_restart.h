#pragma once
// The helper daemon's restarts: a plain restart through the system's shutdown tool, or a restart
// that unlocks the encrypted disk for a user with a password, through a disk-unlock tool that
// reads an XML property list on its standard input. Password restarts are throttled by
// `RestartAttempts`; the wait check, the tool and the count run under one lock (a daemon mutex
// plus flock), so concurrent wrong passwords are each counted and none skips the wait.
#include "host/helper/restart_attempts.h"
#include "host/helper/run_tool.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Restarts through the disk unlock.
class DiskUnlockRestart {
public:
  virtual ~DiskUnlockRestart() = default;
  // Why this system cannot restart through the disk unlock at all; nothing when it can. Asked
  // before anything is counted.
  virtual std::optional<std::string> unsupportedReason() const = 0;
  // Runs the unlocking restart with `propertyList` on the tool's standard input.
  virtual ToolResult authRestart(const SecretBytes& propertyList) = 0;
};

// Linux has no restart that unlocks the disk: this one always refuses.
class UnsupportedDiskUnlockRestart final : public DiskUnlockRestart {
public:
  static constexpr std::string_view refusal =
      "This computer can't unlock its disk during a restart.";
  std::optional<std::string> unsupportedReason() const override { return std::string(refusal); }
  ToolResult authRestart(const SecretBytes&) override { return {-1, std::string(refusal)}; }
};

// A disk-unlock tool at `tool`, run as `tool authrestart -inputplist`.
class ToolDiskUnlockRestart final : public DiskUnlockRestart {
public:
  explicit ToolDiskUnlockRestart(std::filesystem::path tool) : tool_(std::move(tool)) {}
  std::optional<std::string> unsupportedReason() const override { return std::nullopt; }
  ToolResult authRestart(const SecretBytes& propertyList) override;

private:
  std::filesystem::path tool_;
};

// The input property list: one dictionary with "Username" and "Password"; nothing when a value
// holds a character XML cannot carry.
std::optional<SecretBytes> restartPropertyList(std::string_view user, const SecretBytes& password);

// Where the session manager is: its list tool and the bus tool that calls its Reboot.
struct RestartSessionManagerTools {
  std::filesystem::path loginctl{"/usr/bin/loginctl"};
  std::filesystem::path busctl{"/usr/bin/busctl"};
};

class HelperRestarter {
public:
  static constexpr std::string_view defaultShutdownTool = "/sbin/shutdown";
  static constexpr std::string_view notRestartedPrefix = "The computer didn't restart: ";
  static constexpr std::string_view preparationFailedMessage = "Couldn't prepare the restart.";
  static constexpr std::string_view wrongPasswordMessage =
      "The computer didn't restart. Check the password and try again.";
  static constexpr std::string_view unlockFinishedFormat =
      "fdesetup authrestart finished: status={}";

  using SessionManagerTools = RestartSessionManagerTools;

  HelperRestarter(std::filesystem::path shutdownTool, std::shared_ptr<DiskUnlockRestart> diskUnlock,
                  RestartAttempts::Store attempts, SessionManagerTools sessionManager = {});

  // Whether anyone but `uid` has a user session, as the session manager lists them: true also
  // when the list could not be read whole. Nothing when there is no session manager.
  std::optional<bool> otherUsersSessions(uid_t uid) const;

  // Nothing when the restart was started, else the sentence naming the failure. Both values
  // present: the disk-unlocking restart; otherwise a plain one.
  std::optional<std::string> restart(const std::optional<std::string>& user,
                                     const std::optional<SecretBytes>& password);

private:
  std::optional<std::string> plainRestart();

  std::filesystem::path shutdownTool_;
  SessionManagerTools sessionManager_;
  std::shared_ptr<DiskUnlockRestart> diskUnlock_;
  RestartAttempts::Store attempts_;
  std::mutex mutex_;
};

} // namespace tamberlyn
