#pragma once
// Setting up and removing login-window access on this system: a root-owned copy of the app in the
// helper's support folder, the systemd units that start it as the privileged helper (on demand,
// through its socket) and as the login-window agent (with the display manager), and the access
// file. The work is done by administrator shell scripts built here; they take every path
// single-quoted through one helper, call tools by absolute path, and carry pairing secrets only
// inside the script text, which reaches the root shell on its standard input.
#include "host/core/login_access_file.h"
#include "host/core/services/login_window.h"
#include "platform/administrator_runner.h"
#include "platform/shell_quoting.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlyn::LoginAccess {

inline constexpr std::string_view helperLabel = "com.vellacourt.tamberlyn.helper";
inline constexpr std::string_view agentLabel = "com.vellacourt.tamberlyn.loginwindow";
inline constexpr std::string_view helperSocketUnit = "com.vellacourt.tamberlyn.helper.socket";
inline constexpr std::string_view helperServiceUnit = "com.vellacourt.tamberlyn.helper.service";
inline constexpr std::string_view agentServiceUnit = "com.vellacourt.tamberlyn.loginwindow.service";
// The system user the login-window agent runs as: it serves devices on the network before they
// have proved anything, so it holds no root and no capability.
inline constexpr std::string_view agentUserName = "tamberlyn-login";
// Why the script refused the staged copy; the runner shows the script's last error line.
inline constexpr std::string_view stagedCopyMismatchMessage =
    "That copy of Tamberlyn Host doesn't match its signature.";
inline constexpr std::string_view callerUnknownMessage =
    "Couldn't tell which user set up login-window access.";
inline constexpr std::string_view agentUserFailedMessage =
    "Couldn't set up the user the login window's agent runs as.";

// Where everything lives. `system()` is the real layout; tests move all of it under a root.
struct Layout {
  std::filesystem::path supportDirectory;
  std::filesystem::path unitDirectory;
  // The helper's socket, as the socket unit names it.
  std::filesystem::path helperSocket;
  // Where the service manager's file rules are (the helper socket's access list is one).
  std::filesystem::path tmpfilesDirectory;
  // Where polkit reads the actions of programs (the helper's own is one).
  std::filesystem::path polkitActionsDirectory;
  // The tools the scripts call, by absolute path.
  std::filesystem::path systemctl{"/usr/bin/systemctl"};
  // The system whose user and group files ("etc/passwd", "etc/group") hold the agent's user:
  // "/" is this one; any other is changed through the account tools' prefix.
  std::filesystem::path accountsRoot{"/"};

  static Layout system();
  static Layout under(const std::filesystem::path& root);

  std::filesystem::path installedCopy() const;
  std::filesystem::path installedExecutable() const;
  std::filesystem::path accessFile() const;
  std::filesystem::path callerUidFile() const;
  std::filesystem::path unit(std::string_view name) const;
  std::filesystem::path socketAccessRule() const;
  std::filesystem::path polkitPolicy() const;
};

// The helper's polkit action: changing the devices let in at the login window takes an
// administrator's password, kept for a few minutes.
std::string polkitPolicyText();

// The installed copy's executable inside a bundle.
inline constexpr std::string_view bundleExecutableName = "tamberlyn-host";

// A bundle that cannot be set up: unsigned, broken or with names a script cannot carry.
class InstallPreparationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The quoting every script and unit here uses.
using tamberlyn::shellQuoted;
using tamberlyn::systemdQuoted;

// The text of one of the three units.
std::string unitText(const Layout& layout, std::string_view unitName);
// The file rule that gives `callerUid`, besides root, access to the helper's root-owned socket
// (an access-list entry), applied each time the socket is made.
std::string socketAccessText(const Layout& layout, std::string_view callerUid);

// What the running app knows of its own signed bundle: each file's relative path and SHA-256
// (the manifest's entries and the signature's own files). Throws InstallPreparationError when the
// bundle has no valid signature or a name a script cannot carry.
std::map<std::string, std::string> verifiedBundleFiles(const std::filesystem::path& bundle);

// The install script for `bundle`, whose verified files are `files`; `callerUid` is recorded
// when the script runs without polkit naming the invoker.
std::string installScript(const Layout& layout, const AccessFile& access,
                          const std::filesystem::path& bundle,
                          const std::map<std::string, std::string>& files, uid_t callerUid);
std::string uninstallScript(const Layout& layout);

// Re-verifies `bundle`, builds the script and runs it; throws InstallPreparationError,
// AdministratorScriptFailed, or std::runtime_error when the access file has no JSON form.
void install(const Layout& layout, AdministratorRunner& runner, const AccessFile& access,
             const std::filesystem::path& bundle, uid_t callerUid);

// "2.1 (57)" of the installed copy; nothing without the helper's unit or a readable version.
std::optional<std::string> installedVersion(const Layout& layout);
// The SHA-256 of a validly signed bundle's manifest; nothing otherwise.
std::optional<std::string> codeIdentity(const std::filesystem::path& bundle);
// Whether the installed copy is the same signed build as `runningBundle`.
bool installedCopyIsCurrent(const Layout& layout, const std::filesystem::path& runningBundle);

// The app's set-up and removal: this layout, this runner, the running bundle and its user.
class ScriptInstaller final : public LoginAccessInstaller {
public:
  ScriptInstaller(Layout layout, std::shared_ptr<AdministratorRunner> runner,
                  std::filesystem::path bundle, uid_t callerUid);

  std::optional<std::string> install(const AccessFile& access) override;
  std::optional<std::string> remove() override;
  std::optional<std::string> uninstallScript() const override;

private:
  Layout layout_;
  std::shared_ptr<AdministratorRunner> runner_;
  std::filesystem::path bundle_;
  uid_t callerUid_;
};

} // namespace tamberlyn::LoginAccess
