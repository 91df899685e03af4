#pragma once
// What the host core uses of the privileged helper and login-window subsystem: the access file,
// the login-window agent's watchdog and diagnostics, power assertions, the disk-encryption state,
// restart and access-file sync through the helper, and (from kit/screensharing) the client of the
// computer's own screen sharing service. The real subsystem implements these later; tests use the
// recording fakes in tests/host/core/support.
#include "host/core/helper_call_result.h"
#include "host/core/login_access_file.h"
#include "kit/protocol/input_event.h"
#include "kit/runtime/bytes.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/screensharing/screen_sharing_client.h"
#include "platform/power_assertions.h"
#include "platform/system_restart.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamberlyn {

class HelperCallCancellation;

// The login-window agent's own diagnostics; every operation does nothing in the app role.
class LoginAccessService {
public:
  virtual ~LoginAccessService() = default;
  // The installed login-window copy's version text ("1.2 (34)", "?" for a missing build), absent
  // unless login-window access is installed.
  virtual std::optional<std::string> installedVersion() const = 0;
  // Probes `queue` every 2 s and ends the process with status 75 while it stays stuck. The
  // queue is held weakly: watching ends once it is gone.
  virtual void startWatchdog(std::weak_ptr<Executor> queue, std::string name) = 0;
  // Logs the first 40 input events of the process, without what was typed.
  virtual void logLoginWindowInput(const InputEvent& event) = 0;
  // The user name the login window last showed; absent when none is set or it is empty.
  virtual std::optional<std::string> lastUserName() const = 0;
};

// Reads the access file; nothing when it is missing, unprotected or undecodable.
using AccessFileReader = std::function<std::optional<LoginAccess::AccessFile>()>;

// Sets login-window access up and removes it with administrator rights. Both block until the
// administrator script has ended (the password prompt included): call them off the main queue.
class LoginAccessInstaller {
public:
  virtual ~LoginAccessInstaller() = default;
  // Nothing on success, else the sentence to show.
  virtual std::optional<std::string> install(const LoginAccess::AccessFile& access) = 0;
  virtual std::optional<std::string> remove() = 0;
  // The removal's administrator script, for the uninstall to run in one prompt with the other
  // system parts; nothing when this installer has none.
  virtual std::optional<std::string> uninstallScript() const { return std::nullopt; }
};

// Whether the boot disk is encrypted so that a restart needs an unlock; blocking.
class FileVaultState {
public:
  virtual ~FileVaultState() = default;
  // False when the answer cannot be had.
  virtual bool isOn() = 0;
};

// The privileged helper's operations the host core calls. Each call has its own 30 s time-out,
// asks `authorized` on the main queue just before it sends anything, and completes once, on the
// main queue, with how it ended; callers show `HelperCallResult::message()`.
class PrivilegedHelper {
public:
  using Completion = std::function<void(HelperCallResult result)>;
  // Runs on the main queue under the call's lock: it must not start or end a helper call.
  using Authorization = std::function<bool()>;
  // Builds what a sync sends, just before it is sent: the access file's bytes, or the sentence
  // the call answers itself with when there is nothing to send (it then ends unconfirmed).
  using AccessFileSource = std::function<std::variant<Bytes, std::string>()>;

  virtual ~PrivilegedHelper() = default;
  // Whether login-window access (the helper and its agent) is installed.
  virtual bool loginAccessInstalled() const = 0;
  // Whether the installed login-window copy's code differs from this app's.
  virtual bool installedCopyDiffers() const = 0;
  // Replaces the helper's access file with what `source` gives.
  virtual void replaceAccessFile(AccessFileSource source, Authorization authorized,
                                 Completion completion) = 0;
  // Replaces the installed login-window copy with this app.
  virtual void updateInstalledCopy(Authorization authorized, Completion completion) = 0;
  // Restarts the computer, unlocking the encrypted disk with `password` when one is given. The
  // call is bound to `cancellation`, so the end of the session that asked cancels it.
  virtual void restart(std::optional<SecretBytes> password,
                       std::shared_ptr<HelperCallCancellation> cancellation,
                       Authorization authorized, Completion completion) = 0;
};

} // namespace tamberlyn
