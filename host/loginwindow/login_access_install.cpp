#include "host/loginwindow/login_access_install.h"

#include "host/core/bundle_info.h"
#include "host/core/roles.h"
#include "host/core/small_file.h"
#include "host/helper/app_update.h"
#include "host/helper/caller_check.h"
#include "host/helper/helper_daemon.h"
#include "host/helper/helper_protocol.h"
#include "host/loginwindow/login_screen_display.h"
#include "kit/crypto/hash.h"
#include "kit/protocol/json.h"
#include "platform/bundle_manifest.h"
#include "platform/paths.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace tamberlyn::LoginAccess {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view unsignedBundleMessage =
    "This copy of Tamberlyn Host isn't signed, so it can't be set up for the login window.";
constexpr std::string_view unusableNameMessage =
    "This copy of Tamberlyn Host holds a file name the installer can't handle.";
// Stands for the recorded user's uid in the socket's access rule until the script knows it.
constexpr std::string_view callerPlaceholder = "@CALLER_UID@";
// Bundle files larger than this are not read back for hashing.
constexpr std::size_t maximumSignatureFileSize = 1024 * 1024;

std::string base64(std::string_view text) {
  const Bytes bytes(text.begin(), text.end());
  return JsonCoding<Bytes>::encode(bytes).get<std::string>();
}

std::string hashText(std::string_view text) {
  return hexString(
      sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// sha256sum escapes names with these, and find prints one name per line.
bool scriptCanCarry(std::string_view name) {
  return !name.empty() && name.find_first_of("\n\r\\") == std::string_view::npos;
}

// The account tools' prefix option for a layout whose accounts are not this system's.
std::string accountsPrefix(const Layout& layout) {
  if (layout.accountsRoot == "/")
    return "";
  return " --prefix " + shellQuoted(layout.accountsRoot.string());
}

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty())
      text += '\n';
    text += line;
  }
  return text;
}

} // namespace

Layout Layout::system() {
  Layout layout;
  layout.supportDirectory = helperSupportDirectory();
  layout.unitDirectory = "/etc/systemd/system";
  layout.helperSocket = std::string(helperSocketPath);
  layout.tmpfilesDirectory = "/etc/tmpfiles.d";
  layout.polkitActionsDirectory = "/usr/share/polkit-1/actions";
  layout.accountsRoot = "/";
  return layout;
}

Layout Layout::under(const fs::path& root) {
  const Layout real = system();
  Layout layout;
  layout.supportDirectory = root / real.supportDirectory.relative_path();
  layout.unitDirectory = root / real.unitDirectory.relative_path();
  layout.helperSocket = root / real.helperSocket.relative_path();
  layout.tmpfilesDirectory = root / real.tmpfilesDirectory.relative_path();
  layout.systemctl = root / real.systemctl.relative_path();
  layout.polkitActionsDirectory = root / real.polkitActionsDirectory.relative_path();
  layout.accountsRoot = root;
  return layout;
}

fs::path Layout::installedCopy() const {
  return supportDirectory / std::string(installedCopyName);
}
fs::path Layout::installedExecutable() const {
  return installedCopy() / std::string(bundleExecutableName);
}
fs::path Layout::accessFile() const {
  return supportDirectory / std::string(accessFileName);
}
fs::path Layout::callerUidFile() const {
  return supportDirectory / std::string(callerUidFileName);
}
fs::path Layout::unit(std::string_view name) const {
  return unitDirectory / std::string(name);
}
fs::path Layout::socketAccessRule() const {
  return tmpfilesDirectory / (std::string(helperLabel) + ".conf");
}

fs::path Layout::polkitPolicy() const {
  return polkitActionsDirectory / (std::string(helperLabel) + ".policy");
}

std::string polkitPolicyText() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Tamberlyn Host</vendor>
  <action id=")" +
         std::string(syncAccessActionId) +
         R"(">
    <description>Change the devices that can connect at the login window</description>
    <message>Tamberlyn Host wants to change which devices can connect at the login window.</message>
    <defaults>
      <allow_any>auth_admin_keep</allow_any>
      <allow_inactive>auth_admin_keep</allow_inactive>
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
  </action>
</policyconfig>
)";
}

std::string socketAccessText(const Layout& layout, std::string_view callerUid) {
  // The whole access list, not an entry added to it: a re-install for another user leaves
  // the earlier user no way in.
  return "a " + systemdQuoted(layout.helperSocket.string()) +
         " - - - - u::rw,g::-,o::-,u:" + std::string(callerUid) + ":rw\n";
}

std::string unitText(const Layout& layout, std::string_view unitName) {
  const std::string executable = systemdQuoted(layout.installedExecutable().string());
  const std::string support = systemdQuoted(layout.supportDirectory.string());
  // What both services give up: they keep only the system calls of an ordinary service, cannot
  // gain privileges, load modules, change the kernel's settings or the clock, and see the system
  // read-only.
  const std::string common = "NoNewPrivileges=yes\n"
                             "ProtectSystem=strict\n"
                             "PrivateMounts=yes\n"
                             "ProtectKernelTunables=yes\n"
                             "ProtectKernelModules=yes\n"
                             "ProtectKernelLogs=yes\n"
                             "ProtectControlGroups=yes\n"
                             "ProtectClock=yes\n"
                             "ProtectHostname=yes\n"
                             "RestrictNamespaces=yes\n"
                             "RestrictRealtime=yes\n"
                             "RestrictSUIDSGID=yes\n"
                             "LockPersonality=yes\n"
                             "SystemCallArchitectures=native\n"
                             "SystemCallFilter=@system-service\n"
                             "SystemCallErrorNumber=EPERM\n"
                             "UMask=0077\n"
                             // Memory (passwords on their way, keys) never ends up in a core file.
                             "LimitCORE=0\n";
  if (unitName == helperSocketUnit)
    return "[Unit]\n"
           "Description=Tamberlyn Host privileged helper socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=" +
           layout.helperSocket.string() +
           "\n"
           // Only root and the user who set up login-window access may connect; the helper
           // itself then checks the calling program.
           "SocketUser=root\n"
           "SocketGroup=root\n"
           "SocketMode=0600\n"
           "ExecStartPost=/usr/bin/systemd-tmpfiles --create " +
           systemdQuoted(layout.socketAccessRule().string()) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
  if (unitName == helperServiceUnit)
    return "[Unit]\n"
           "Description=Tamberlyn Host privileged helper\n"
           "Requires=" +
           std::string(helperSocketUnit) +
           "\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           executable + " " + std::string(helperArgument) + "\n" + common +
           // It writes only its own root-only files and reads its callers' bundles (in their
           // homes), processes and namespaces; it talks only over its socket and, through
           // polkit's and logind's tools, the system bus (the caller's authority, a restart).
           "ReadWritePaths=" + support +
           "\n"
           "ProtectHome=read-only\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "PrivateNetwork=yes\n"
           "IPAddressDeny=any\n"
           "RestrictAddressFamilies=AF_UNIX\n"
           "MemoryDenyWriteExecute=yes\n"
           // It sees only the processes it may trace, which its ptrace capability makes every
           // caller's.
           "ProtectProc=invisible\n"
           "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_CHOWN CAP_FOWNER\n";
  if (unitName == agentServiceUnit)
    return "[Unit]\n"
           "Description=Tamberlyn Host login-window agent\n"
           "After=display-manager.service\n"
           "\n"
           "[Service]\n"
           // It parses network traffic before any device has proved anything: it runs as a
           // user of its own, with no capability. Root does two small steps around it: before,
           // it copies the login screen's authority file for that user and, while the login
           // screen shows, opens the pen device to it; after, it closes the device again.
           "User=" +
           std::string(agentUserName) +
           "\n"
           "ExecStartPre=+" +
           executable + " " + std::string(loginWindowArgument) + " " +
           std::string(prepareLoginScreenArgument) +
           "\n"
           "ExecStart=" +
           executable + " " + std::string(loginWindowArgument) +
           "\n"
           "ExecStopPost=+" +
           executable + " " + std::string(loginWindowArgument) + " " +
           std::string(releaseLoginScreenArgument) +
           "\n"
           "Restart=always\n"
           "RuntimeDirectory=" +
           std::string(agentUserName) +
           "\n"
           "RuntimeDirectoryMode=0700\n" +
           common +
           // It serves devices on the network, reads the access file through its group, talks
           // to the login screen's X server (whose socket it keeps from the real /tmp), types
           // through /dev/uinput and writes its log folder; it reads no home.
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "BindReadOnlyPaths=-/tmp/.X11-unix\n"
           "ProtectProc=invisible\n"
           "PrivateUsers=yes\n"
           "RemoveIPC=yes\n"
           "LogsDirectory=Tamberlyn\n"
           "DevicePolicy=closed\n"
           "DeviceAllow=/dev/uinput rw\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           // Without a capability these calls could only fail or change nothing.
           "SystemCallFilter=~@privileged\n"
           "CapabilityBoundingSet=\n"
           "AmbientCapabilities=\n"
           "\n"
           "[Install]\n"
           "WantedBy=display-manager.service\n";
  throw std::invalid_argument("unknown unit");
}

std::map<std::string, std::string> verifiedBundleFiles(const fs::path& bundle) {
  SignedBundle signedBundle = checkSignedBundle(bundle);
  if (signedBundle.check.signing != BundleSigning::valid)
    throw InstallPreparationError(std::string(unsignedBundleMessage));
  std::map<std::string, std::string> files = std::move(signedBundle.fileHashes);
  // The signature's own files travel with the copy; the helper checks them again later.
  for (std::string_view name : {bundleManifestFile, bundleSignatureFile, bundlePublicKeyFile}) {
    const std::string relative = std::string(bundleSignatureFolder) + "/" + std::string(name);
    const auto text = readSmallRegularFile(bundle / relative, maximumSignatureFileSize);
    if (!text)
      throw InstallPreparationError(std::string(unsignedBundleMessage));
    files[relative] = hashText(*text);
  }
  for (const auto& [name, hash] : files) {
    (void)hash;
    if (!scriptCanCarry(name))
      throw InstallPreparationError(std::string(unusableNameMessage));
  }
  return files;
}

std::string installScript(const Layout& layout, const AccessFile& access, const fs::path& bundle,
                          const std::map<std::string, std::string>& files, uid_t callerUid) {
  const auto encoded = encodeAccessFile(access);
  if (!encoded)
    throw std::runtime_error("The paired devices couldn't be written.");
  const std::string accessBase64 =
      base64(std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()));

  std::string expectedList;
  std::string sums;
  for (const auto& [name, hash] : files) {
    expectedList += "f " + name + "\n";
    sums += hash + "  " + name + "\n";
  }
  const fs::path& S = layout.supportDirectory;
  const std::string Q_S = shellQuoted(S.string());
  const std::string Q_C = shellQuoted(layout.installedCopy().string());
  const std::string systemctl = shellQuoted(layout.systemctl.string());
  const std::string failMismatch =
      " || { echo " + shellQuoted(stagedCopyMismatchMessage) + " >&2; exit 1; }";

  std::vector<std::string> lines = {
      "set -e",
      "umask 077",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "export LC_ALL=C",
      // polkit names the invoking user; a root caller without it records the uid it was given.
      "CALLER=\"${PKEXEC_UID:-" + std::to_string(callerUid) + "}\"",
      "case \"$CALLER\" in ''|*[!0-9]*) echo " + shellQuoted(callerUnknownMessage) +
          " >&2; exit 1;; esac",
      "/usr/bin/mkdir -p " + Q_S,
      "/usr/bin/chown 0:0 " + Q_S,
      "/usr/bin/chmod 755 " + Q_S,
      "STAGE=$(/usr/bin/mktemp -d " + shellQuoted((S / ".stage-XXXXXX").string()) + ")",
      "trap '/usr/bin/rm -rf \"$STAGE\"' EXIT",
      // Root makes the copy's folder itself and copies the bundle's contents into it: a bundle
      // swapped for a link while the password prompt is open can change what is copied (which
      // the checks below then refuse), never make root's copy a link to the user's files.
      "/usr/bin/mkdir -m 700 \"$STAGE/app\"",
      "/usr/bin/cp -R -P -T " + shellQuoted((bundle / ".").string()) + " \"$STAGE/app\"",
      "[ -d \"$STAGE/app\" ] && [ ! -L \"$STAGE/app\" ]" + failMismatch,
      // Only folders and regular files are owned and changed: a link is refused before it is
      // ever followed.
      "[ -z \"$(/usr/bin/find \"$STAGE/app\" -mindepth 1 ! -type d ! -type f -print -quit)\" ]" +
          failMismatch,
      "/usr/bin/chown -R -P 0:0 \"$STAGE/app\"",
      // The user must be able to read root's copy (its version, its signature) whatever umask
      // was in force while it was copied: folders and programs 0755, every other file 0644.
      // Only the root-made copy is walked, never following a link.
      "/usr/bin/find -P \"$STAGE/app\" -type d -exec /usr/bin/chmod 0755 {} +",
      "/usr/bin/find -P \"$STAGE/app\" -type f -perm /111 -exec /usr/bin/chmod 0755 {} +",
      "/usr/bin/find -P \"$STAGE/app\" -type f ! -perm /111 -exec /usr/bin/chmod 0644 {} +",
      // Nothing copied runs before the copy is exactly the signed file list with the signed
      // contents: no file more or less, no link, no changed byte.
      "echo " + base64(expectedList) +
          " | /usr/bin/base64 -d | /usr/bin/sort > \"$STAGE/expected\"",
      "(cd \"$STAGE/app\" && /usr/bin/find . -mindepth 1 ! -type d -printf '%y %P\\n') | "
      "/usr/bin/sort > \"$STAGE/found\"",
      "/usr/bin/cmp -s \"$STAGE/expected\" \"$STAGE/found\"" + failMismatch,
      "echo " + base64(sums) + " | /usr/bin/base64 -d > \"$STAGE/sums\"",
      "(cd \"$STAGE/app\" && /usr/bin/sha256sum -c --strict --quiet \"$STAGE/sums\" >/dev/null "
      "2>&1)" +
          failMismatch,
      "echo " + accessBase64 + " | /usr/bin/base64 -d > \"$STAGE/access.json\"",
      "echo " + base64(unitText(layout, helperSocketUnit)) +
          " | /usr/bin/base64 -d > \"$STAGE/helper.socket\"",
      "echo " + base64(unitText(layout, helperServiceUnit)) +
          " | /usr/bin/base64 -d > \"$STAGE/helper.service\"",
      "echo " + base64(unitText(layout, agentServiceUnit)) +
          " | /usr/bin/base64 -d > \"$STAGE/agent.service\"",
      "echo " + base64(socketAccessText(layout, callerPlaceholder)) +
          " | /usr/bin/base64 -d | /usr/bin/sed \"s/" + std::string(callerPlaceholder) +
          "/$CALLER/g\" > \"$STAGE/socket-access.conf\"",
      "echo \"$CALLER\" > \"$STAGE/caller-uid\"",
      // The agent's own user, made once: a later install keeps it (9: it exists already).
      "/usr/sbin/useradd" + accountsPrefix(layout) +
          " --system --user-group --no-create-home --home-dir /nonexistent"
          " --shell /usr/sbin/nologin --comment " +
          shellQuoted("Tamberlyn Host login window") + " " + std::string(agentUserName) +
          " || [ $? -eq 9 ] || { echo " + shellQuoted(agentUserFailedMessage) + " >&2; exit 1; }",
      "AGENT_GID=$(/usr/bin/awk -F: -v name=" + std::string(agentUserName) +
          " '$1 == name { print $3 }' " +
          shellQuoted((layout.accountsRoot / "etc" / "group").string()) + " 2>/dev/null || true)",
      "case \"$AGENT_GID\" in ''|*[!0-9]*) echo " + shellQuoted(agentUserFailedMessage) +
          " >&2; exit 1;; esac",
      "/usr/bin/rm -rf " + Q_C,
      "[ -d \"$STAGE/app\" ] && [ ! -L \"$STAGE/app\" ]" + failMismatch,
      "/usr/bin/mv -T \"$STAGE/app\" " + Q_C,
      "/usr/bin/chmod 755 " + Q_C,
      // The agent reads the paired devices through its group; nobody else can.
      "/usr/bin/install -o 0 -g \"$AGENT_GID\" -m 640 \"$STAGE/access.json\" " +
          shellQuoted(layout.accessFile().string()),
      "/usr/bin/install -o 0 -g 0 -m 600 \"$STAGE/caller-uid\" " +
          shellQuoted(layout.callerUidFile().string()),
      "/usr/bin/mkdir -p " + shellQuoted(layout.tmpfilesDirectory.string()),
      "/usr/bin/install -o 0 -g 0 -m 644 \"$STAGE/socket-access.conf\" " +
          shellQuoted(layout.socketAccessRule().string()),
      // A socket already listening keeps the access list it was made with until it restarts:
      // the rule is applied to it now, so a re-install for another user takes effect at once.
      "if [ -S " + shellQuoted(layout.helperSocket.string()) +
          " ]; then /usr/bin/systemd-tmpfiles --create " +
          shellQuoted(layout.socketAccessRule().string()) + "; fi",
      "echo " + base64(polkitPolicyText()) + " | /usr/bin/base64 -d > \"$STAGE/helper.policy\"",
      "/usr/bin/mkdir -p " + shellQuoted(layout.polkitActionsDirectory.string()),
      "/usr/bin/install -o 0 -g 0 -m 644 \"$STAGE/helper.policy\" " +
          shellQuoted(layout.polkitPolicy().string()),
      "/usr/bin/mkdir -p " + shellQuoted(layout.unitDirectory.string()),
      "/usr/bin/install -o 0 -g 0 -m 644 \"$STAGE/helper.socket\" " +
          shellQuoted(layout.unit(helperSocketUnit).string()),
      "/usr/bin/install -o 0 -g 0 -m 644 \"$STAGE/helper.service\" " +
          shellQuoted(layout.unit(helperServiceUnit).string()),
      "/usr/bin/install -o 0 -g 0 -m 644 \"$STAGE/agent.service\" " +
          shellQuoted(layout.unit(agentServiceUnit).string()),
      systemctl + " daemon-reload",
      // The old helper, if any, ends; the socket starts the new one on the next call.
      systemctl + " stop " + std::string(helperServiceUnit) + " 2>/dev/null || true",
      systemctl + " enable --now " + std::string(helperSocketUnit),
      systemctl + " enable " + std::string(agentServiceUnit),
      // An agent already running (waiting, while a user is logged in) takes its new unit, and
      // with it its own user, at once rather than after the next login.
      systemctl + " try-restart " + std::string(agentServiceUnit),
  };
  return join(lines);
}

std::string uninstallScript(const Layout& layout) {
  const std::string systemctl = shellQuoted(layout.systemctl.string());
  return join({
      systemctl + " disable --now " + std::string(helperSocketUnit) + " 2>/dev/null || true",
      systemctl + " stop " + std::string(helperServiceUnit) + " 2>/dev/null || true",
      // The agent stops too: its user goes, and its stop step closes the pen device to it.
      systemctl + " disable --now " + std::string(agentServiceUnit) + " 2>/dev/null || true",
      "/usr/bin/rm -f " + shellQuoted(layout.unit(helperSocketUnit).string()) + " " +
          shellQuoted(layout.unit(helperServiceUnit).string()) + " " +
          shellQuoted(layout.unit(agentServiceUnit).string()) + " " +
          shellQuoted(layout.socketAccessRule().string()) + " " +
          shellQuoted(layout.polkitPolicy().string()),
      "/usr/bin/rm -rf " + shellQuoted(layout.supportDirectory.string()),
      "/usr/sbin/userdel" + accountsPrefix(layout) + " " + std::string(agentUserName) +
          " 2>/dev/null || true",
      // Where removing the user does not remove its group with it.
      "/usr/sbin/groupdel" + accountsPrefix(layout) + " " + std::string(agentUserName) +
          " 2>/dev/null || true",
      systemctl + " daemon-reload 2>/dev/null || true",
  });
}

void install(const Layout& layout, AdministratorRunner& runner, const AccessFile& access,
             const fs::path& bundle, uid_t callerUid) {
  // Verified just before the script is built, so the script checks the copy against what this
  // process itself found valid.
  const auto files = verifiedBundleFiles(bundle);
  runner.runAsAdministrator(installScript(layout, access, bundle, files, callerUid));
}

std::optional<std::string> installedVersion(const Layout& layout) {
  std::error_code error;
  if (!fs::exists(layout.unit(helperServiceUnit), error))
    return std::nullopt;
  const auto info = readBundleInfo(layout.installedCopy());
  if (!info || !info->shortVersion)
    return std::nullopt;
  return *info->shortVersion + " (" + info->version.value_or("?") + ")";
}

std::optional<std::string> codeIdentity(const fs::path& bundle) {
  if (checkBundleSignature(bundle).signing != BundleSigning::valid)
    return std::nullopt;
  const auto manifest = readSmallRegularFile(bundle / std::string(bundleSignatureFolder) /
                                                 std::string(bundleManifestFile),
                                             maximumSignatureFileSize);
  if (!manifest)
    return std::nullopt;
  return hashText(*manifest);
}

bool installedCopyIsCurrent(const Layout& layout, const fs::path& runningBundle) {
  const auto installed = codeIdentity(layout.installedCopy());
  const auto running = codeIdentity(runningBundle);
  return installed && running && *installed == *running;
}

ScriptInstaller::ScriptInstaller(Layout layout, std::shared_ptr<AdministratorRunner> runner,
                                 std::filesystem::path bundle, uid_t callerUid)
    : layout_(std::move(layout)), runner_(std::move(runner)), bundle_(std::move(bundle)),
      callerUid_(callerUid) {}

std::optional<std::string> ScriptInstaller::install(const AccessFile& access) {
  try {
    LoginAccess::install(layout_, *runner_, access, bundle_, callerUid_);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::optional<std::string> ScriptInstaller::remove() {
  try {
    runner_->runAsAdministrator(LoginAccess::uninstallScript(layout_));
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::optional<std::string> ScriptInstaller::uninstallScript() const {
  return LoginAccess::uninstallScript(layout_);
}

} // namespace tamberlyn::LoginAccess
