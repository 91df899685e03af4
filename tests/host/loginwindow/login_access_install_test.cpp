#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/loginwindow/login_access_install.h"
#include "kit/protocol/unique_fd.h"
#include "platform/bundle_signature.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/host/loginwindow/account_files.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn::LoginAccess {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

constexpr uid_t recordedCaller = 4321;

// The lines of a user or group file that name the agent's user.
std::vector<std::string> agentEntries(const fs::path& file) {
  std::vector<std::string> found;
  std::istringstream lines(readText(file));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(std::string(agentUserName) + ":"))
      found.push_back(line);
  return found;
}

// The number in the third field of a user or group line.
std::optional<unsigned> thirdField(const std::string& line) {
  std::istringstream fields(line);
  std::string name, password, number;
  if (!std::getline(fields, name, ':') || !std::getline(fields, password, ':') ||
      !std::getline(fields, number, ':') || number.empty())
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(number));
}

class LoginAccessScripts : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("running the login-window access scripts");
    // A root whose path needs quoting: a single quote and a space.
    root = temp.path() / "it's the root";
    layout = Layout::under(root);
    testing::makeAccountFiles(root);
    fs::create_directories(layout.systemctl.parent_path());
    writeText(layout.systemctl, "#!/bin/sh\necho \"$*\" >> '" + systemctlLog().string() + "'\n");
    fs::permissions(layout.systemctl, fs::perms::owner_all);

    key = temp.path() / "key.pem";
    generateBundleSigningKey(key);
    bundle = temp.path() / "Team's Apps" / "Tamberlyn Host";
    fs::create_directories(bundle / "resources");
    writeText(bundle / "tamberlyn-host", "#!/bin/sh\nexit 0\n");
    fs::permissions(bundle / "tamberlyn-host", fs::perms::owner_all);
    writeText(bundle / std::string(bundleInfoFileName),
              R"({"CFBundleShortVersionString":"2.1","CFBundleVersion":"57"})");
    writeText(bundle / "resources" / "note.txt", "first resource\n");
    signBundle(bundle, key, hostCodeIdentifier);

    access.hostID = "HOST-1";
    access.hostName = "Ada's computer";
    TrustedDevice device;
    device.id = "DEVICE-1";
    device.name = "Phone";
    device.model = "phone";
    device.secret = SecretBytes(Bytes(32, 7));
    device.pairedAt = SystemTime{} + std::chrono::seconds(800'000'000);
    access.devices.push_back(device);
  }

  fs::path systemctlLog() const { return temp.path() / "systemctl.log"; }

  std::optional<std::string> run(const std::string& script) {
    PkexecAdministratorRunner runner({"/nonexistent/pkexec", "/bin/sh", true});
    try {
      runner.runAsAdministrator(script);
    } catch (const AdministratorScriptFailed& failure) {
      return std::string(failure.what());
    }
    return std::nullopt;
  }

  std::optional<std::string> install() {
    return run(installScript(layout, access, bundle, verifiedBundleFiles(bundle), recordedCaller));
  }

  // Every path below the root, with its type, mode and contents, to show that nothing changed.
  std::string snapshot() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto info = statOf(entry.path());
      out += entry.path().string() + " " + std::to_string(info.st_mode) + " ";
      if (S_ISREG(info.st_mode))
        out += readText(entry.path());
      out += "\n";
    }
    return out;
  }

  std::vector<std::string> stagingLeft() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(layout.supportDirectory))
      if (entry.path().filename().string().starts_with(".stage-"))
        left.push_back(entry.path().filename());
    return left;
  }

  // Root's socket where the helper's would be, 0600 as the socket unit makes it, with every
  // folder above it open to other users.
  UniqueFd listenAtHelperSocket() {
    fs::create_directories(layout.helperSocket.parent_path());
    for (auto folder = layout.helperSocket.parent_path(); folder != temp.path().parent_path();
         folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = helperAddress();
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(layout.helperSocket.c_str(), 0600) != 0 || ::listen(listening.get(), 4) != 0)
      return UniqueFd();
    return listening;
  }

  sockaddr_un helperAddress() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, layout.helperSocket.c_str(), sizeof address.sun_path - 1);
    return address;
  }

  // 0 when a process of `uid` can connect to the helper's socket, 1 when it is refused.
  std::optional<int> connectsAs(uid_t uid) const {
    const auto address = helperAddress();
    return testing::waitForExit(testing::forkChild([&] {
                                  if (!testing::dropTo(uid))
                                    return 2;
                                  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                                   sizeof address) == 0
                                             ? 0
                                             : 1;
                                }),
                                std::chrono::seconds(30));
  }

  TempFolder temp;
  fs::path root;
  Layout layout;
  fs::path key;
  fs::path bundle;
  AccessFile access;
};

TEST_F(LoginAccessScripts, InstallGivesTheTreeOwnersModesAndUnits) {
  ASSERT_EQ(install(), std::nullopt);

  const auto expectMode = [](const fs::path& path, mode_t mode, gid_t group = 0) {
    const auto info = statOf(path);
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, group) << path;
  };
  expectMode(layout.supportDirectory, 0755);
  expectMode(layout.installedCopy(), 0755);
  // The agent reads the paired devices as its own user, through its group.
  const auto agentGroup = agentEntries(root / "etc" / "group");
  ASSERT_EQ(agentGroup.size(), 1u);
  ASSERT_TRUE(thirdField(agentGroup[0]));
  expectMode(layout.accessFile(), 0640, *thirdField(agentGroup[0]));
  expectMode(layout.callerUidFile(), 0600);
  for (auto unit : {helperSocketUnit, helperServiceUnit, agentServiceUnit}) {
    expectMode(layout.unit(unit), 0644);
    EXPECT_EQ(readText(layout.unit(unit)), unitText(layout, unit));
  }
  for (const auto& entry : fs::recursive_directory_iterator(layout.installedCopy())) {
    const auto info = statOf(entry.path());
    EXPECT_EQ(info.st_mode & 022, 0u) << entry.path();
    EXPECT_EQ(info.st_uid, 0u) << entry.path();
  }
  EXPECT_EQ(checkBundleSignature(layout.installedCopy()).signing, BundleSigning::valid);
  EXPECT_EQ(readText(layout.installedCopy() / "resources" / "note.txt"), "first resource\n");

  const auto decoded = decodeAccessFile(readText(layout.accessFile()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hostID, access.hostID);
  EXPECT_EQ(decoded->hostName, access.hostName);
  EXPECT_EQ(decoded->devices, access.devices);
  EXPECT_EQ(readText(layout.callerUidFile()), "4321\n");
  expectMode(layout.socketAccessRule(), 0644);
  expectMode(layout.polkitPolicy(), 0644);
  EXPECT_EQ(readText(layout.polkitPolicy()), polkitPolicyText());
  EXPECT_EQ(readText(layout.socketAccessRule()), socketAccessText(layout, "4321"));

  EXPECT_EQ(readText(systemctlLog()), "daemon-reload\n"
                                      "stop com.vellacourt.tamberlyn.helper.service\n"
                                      "enable --now com.vellacourt.tamberlyn.helper.socket\n"
                                      "enable com.vellacourt.tamberlyn.loginwindow.service\n"
                                      "try-restart com.vellacourt.tamberlyn.loginwindow.service\n");
  EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
  EXPECT_EQ(installedVersion(layout), "2.1 (57)");
  EXPECT_TRUE(installedCopyIsCurrent(layout, bundle));
}

// What each unit must say for its service to be contained: the agent, which parses traffic from
// the network before any device has proved anything, runs as its own user with no capability; the
// helper keeps root for its few jobs and no more.
TEST_F(LoginAccessScripts, TheUnitsHoldTheSettingsThatMatter) {
  const std::string quoted = systemdQuoted(layout.installedExecutable().string());
  struct Setting {
    std::string_view unit;
    std::string line;
    bool present;
  };
  const Setting settings[] = {
      {helperServiceUnit, "ExecStart=" + quoted + " --helper", true},
      {helperServiceUnit, "User=", false},
      {helperServiceUnit,
       "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_CHOWN "
       "CAP_FOWNER",
       true},
      {helperServiceUnit, "RestrictAddressFamilies=AF_UNIX", true},
      {helperServiceUnit, "PrivateNetwork=yes", true},
      {helperServiceUnit, "ProtectProc=invisible", true},
      {helperServiceUnit, "ReadWritePaths=" + systemdQuoted(layout.supportDirectory.string()),
       true},
      {agentServiceUnit, "User=tamberlyn-login", true},
      {agentServiceUnit, "ExecStartPre=+" + quoted + " --login-window --prepare-login-screen",
       true},
      {agentServiceUnit, "ExecStart=" + quoted + " --login-window", true},
      {agentServiceUnit, "ExecStopPost=+" + quoted + " --login-window --release-login-screen",
       true},
      {agentServiceUnit, "Restart=always", true},
      {agentServiceUnit, "RuntimeDirectory=tamberlyn-login", true},
      {agentServiceUnit, "RuntimeDirectoryMode=0700", true},
      {agentServiceUnit, "CapabilityBoundingSet=", true},
      {agentServiceUnit, "AmbientCapabilities=", true},
      {agentServiceUnit, "SystemCallFilter=~@privileged", true},
      {agentServiceUnit, "PrivateUsers=yes", true},
      {agentServiceUnit, "ProtectHome=yes", true},
      {agentServiceUnit, "PrivateTmp=yes", true},
      {agentServiceUnit, "BindReadOnlyPaths=-/tmp/.X11-unix", true},
      {agentServiceUnit, "DevicePolicy=closed", true},
      {agentServiceUnit, "DeviceAllow=/dev/uinput rw", true},
      // The agent writes nothing of the helper's, and nothing of root's at all.
      {agentServiceUnit, "ReadWritePaths=", false},
      {agentServiceUnit, "CAP_", false},
  };
  for (const auto& [unit, line, present] : settings) {
    const std::string text = "\n" + unitText(layout, unit);
    const bool found = present ? text.find("\n" + line + "\n") != std::string::npos
                               : text.find(line) == std::string::npos;
    EXPECT_TRUE(found) << unit << (present ? " lacks " : " has ") << line;
  }
  for (auto unit : {helperServiceUnit, agentServiceUnit})
    for (const char* line : {"NoNewPrivileges=yes", "ProtectSystem=strict",
                             "SystemCallFilter=@system-service", "LimitCORE=0"})
      EXPECT_NE(unitText(layout, unit).find(std::string("\n") + line + "\n"), std::string::npos)
          << unit << " lacks " << line;
  EXPECT_EQ(systemdQuoted(R"(/a b/"c"\d%e)"), R"("/a b/\"c\"\\d%%e")");
}

// The agent's user is made once, however often login-window access is set up, as a system user
// that cannot log in; removal takes it and its group away, and removing twice is no failure.
TEST_F(LoginAccessScripts, TheAgentsUserIsMadeOnceAndRemovedWithAccess) {
  const auto passwd = root / "etc" / "passwd";
  const auto group = root / "etc" / "group";
  ASSERT_EQ(install(), std::nullopt);
  const auto users = agentEntries(passwd);
  ASSERT_EQ(users.size(), 1u);
  ASSERT_EQ(install(), std::nullopt);
  EXPECT_EQ(agentEntries(passwd), users);
  EXPECT_EQ(agentEntries(group).size(), 1u);
  const auto uid = thirdField(users[0]);
  ASSERT_TRUE(uid);
  EXPECT_GT(*uid, 0u);
  EXPECT_LT(*uid, 1000u);
  EXPECT_TRUE(users[0].ends_with(":/nonexistent:/usr/sbin/nologin")) << users[0];

  // That user, and no other, reads the paired devices there.
  const auto gid = thirdField(agentEntries(group).at(0));
  ASSERT_TRUE(gid);
  for (auto folder = layout.accessFile().parent_path(); folder != temp.path().parent_path();
       folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
  const auto readsAccessAs = [&](uid_t reader, gid_t readerGroup) {
    return testing::waitForExit(testing::forkChild([&] {
                                  if (::setgroups(0, nullptr) != 0 || ::setgid(readerGroup) != 0 ||
                                      ::setuid(reader) != 0)
                                    return 2;
                                  const auto file = readAccessFile(layout.accessFile(), 0);
                                  return file && file->devices == access.devices ? 0 : 1;
                                }),
                                std::chrono::seconds(30));
  };
  EXPECT_EQ(readsAccessAs(*uid, *gid), 0);
  EXPECT_EQ(readsAccessAs(*uid + 1, *gid + 1), 1);

  ASSERT_EQ(run(uninstallScript(layout)), std::nullopt);
  EXPECT_EQ(agentEntries(passwd), std::vector<std::string>{});
  EXPECT_EQ(agentEntries(group), std::vector<std::string>{});
  EXPECT_NE(readText(passwd).find("root:x:0:0:"), std::string::npos);
  ASSERT_EQ(run(uninstallScript(layout)), std::nullopt);
  // The agent stops before its user goes.
  EXPECT_NE(readText(systemctlLog()).find("disable --now " + std::string(agentServiceUnit)),
            std::string::npos);
}

struct Tampering {
  std::string name;
  std::function<void(const fs::path& bundle)> change;
};

void PrintTo(const Tampering& t, std::ostream* out) {
  *out << t.name;
}

class LoginAccessTampering : public LoginAccessScripts,
                             public ::testing::WithParamInterface<Tampering> {};

TEST_P(LoginAccessTampering, AChangedCopyFailsBeforeAnythingInstalledChanges) {
  ASSERT_EQ(install(), std::nullopt);
  const std::string before = snapshot();
  // The app verified its bundle; the copy the script stages is then changed underneath it.
  const auto files = verifiedBundleFiles(bundle);
  GetParam().change(bundle);
  access.hostName = "changed";
  EXPECT_EQ(run(installScript(layout, access, bundle, files, recordedCaller)),
            std::string(stagedCopyMismatchMessage));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginAccessTampering,
    ::testing::Values(
        Tampering{
            "oneByteChanged",
            [](const fs::path& b) { writeText(b / "resources" / "note.txt", "First resource\n"); }},
        Tampering{"extraFile",
                  [](const fs::path& b) { writeText(b / "resources" / "extra", "x"); }},
        Tampering{"fileReplacedByLink",
                  [](const fs::path& b) {
                    const auto note = b / "resources" / "note.txt";
                    const std::string text = readText(note);
                    writeText(b / "elsewhere.txt", text);
                    fs::remove(note);
                    fs::create_symlink("../elsewhere.txt", note);
                  }},
        Tampering{"extraLink",
                  [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "link"); }},
        Tampering{"fileMissing",
                  [](const fs::path& b) { fs::remove(b / "resources" / "note.txt"); }}),
    [](const ::testing::TestParamInfo<Tampering>& param) { return param.param.name; });

TEST_F(LoginAccessScripts, ABundleSwappedForALinkNeverBecomesRootsCopy) {
  const auto files = verifiedBundleFiles(bundle);
  // While the password prompt is open the user puts a link to a folder of theirs, holding the
  // same files, where the checked bundle was.
  const auto own = temp.path() / "mine";
  fs::copy(bundle, own, fs::copy_options::recursive);
  fs::rename(bundle, temp.path() / "checked");
  fs::create_directory_symlink(own, bundle);
  ASSERT_EQ(run(installScript(layout, access, bundle, files, recordedCaller)), std::nullopt);

  const auto info = statOf(layout.installedCopy());
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, 0u);
  // What the user changes afterwards in their folder never reaches root's copy.
  writeText(own / "tamberlyn-host", "#!/bin/sh\nid > /tmp/owned\n");
  EXPECT_EQ(readText(layout.installedExecutable()), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(checkBundleSignature(layout.installedCopy()).signing, BundleSigning::valid);
}

// Runs `arguments` (the program first) with its output and errors captured: its exit status
// (nothing when it did not end in time) and what it printed.
std::pair<std::optional<int>, std::string> runCommand(std::vector<std::string> arguments) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {std::nullopt, "pipe failed"};
  const pid_t child = testing::forkChild([&] {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    return testing::execArguments(arguments);
  });
  ::close(pipeFds[1]);
  auto output = testing::readAll(pipeFds[0], std::chrono::seconds(60));
  ::close(pipeFds[0]);
  return {testing::waitForExit(child, std::chrono::seconds(30)), output.value_or("")};
}

// The units as installed: the service manager's own checks find nothing wrong with them, and both
// services stay within the exposure they have now by its measure of their sandboxing (1.7 for
// the root helper, 1.4 for the agent).
TEST_F(LoginAccessScripts, TheUnitsPassTheServiceManagersChecks) {
  constexpr const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0)
    TAMBERLYN_SKIP_OR_FAIL("systemd-analyze is not installed");
  // The service manager takes no quote in an executable's path: a root with only a space.
  root = temp.path() / "units root";
  const auto stub = layout.systemctl;
  layout = Layout::under(root);
  testing::makeAccountFiles(root);
  fs::create_directories(layout.systemctl.parent_path());
  fs::copy_file(stub, layout.systemctl);
  ASSERT_EQ(install(), std::nullopt);
  std::vector<std::string> verify{analyze, "verify"};
  for (auto unit : {helperSocketUnit, helperServiceUnit, agentServiceUnit})
    verify.push_back(layout.unit(unit).string());
  const auto [verified, verifyOutput] = runCommand(verify);
  EXPECT_EQ(verified, 0) << verifyOutput;
  EXPECT_EQ(verifyOutput, "");

  // The socket's access rule, as the socket unit applies it: root's socket, which the recorded
  // user may use and nobody else.
  const UniqueFd listening = listenAtHelperSocket();
  ASSERT_TRUE(listening);
  const auto [applied, appliedOutput] =
      runCommand({"/usr/bin/systemd-tmpfiles", "--create", layout.socketAccessRule().string()});
  EXPECT_EQ(applied, 0) << appliedOutput;
  EXPECT_EQ(connectsAs(recordedCaller), 0);
  EXPECT_EQ(connectsAs(recordedCaller + 1), 1);
  EXPECT_EQ(statOf(layout.helperSocket).st_uid, 0u);

  struct Limit {
    std::string_view unit;
    const char* threshold;
  };
  for (const auto& limit : {Limit{helperServiceUnit, "17"}, Limit{agentServiceUnit, "14"}}) {
    const auto [secure, securityOutput] = runCommand(
        {analyze, "security", "--offline=true", "--no-pager",
         std::string("--threshold=") + limit.threshold, layout.unit(limit.unit).string()});
    EXPECT_EQ(secure, 0) << limit.unit << "\n" << securityOutput;
  }
}

// The user set up the bundle under umask 077 and the script runs under it too: root's copy is
// still readable by the user, so the app sees login-window access as set up.
TEST_F(LoginAccessScripts, RootsCopyIsReadableWhateverTheUmask) {
  fs::permissions(bundle / "resources", fs::perms::owner_all);
  fs::permissions(bundle / "resources" / "note.txt",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(bundle / "tamberlyn-host", fs::perms::owner_all);
  const mode_t previous = ::umask(077);
  const auto outcome = install();
  ::umask(previous);
  ASSERT_EQ(outcome, std::nullopt);
  struct Expected {
    fs::path path;
    mode_t mode;
  };
  for (const auto& [path, mode] :
       {Expected{layout.installedCopy(), 0755},
        Expected{layout.installedCopy() / "resources", 0755},
        Expected{layout.installedCopy() / "resources" / "note.txt", 0644},
        Expected{layout.installedExecutable(), 0755},
        Expected{layout.installedCopy() / std::string(bundleInfoFileName), 0644},
        Expected{layout.installedCopy() / std::string(bundleSignatureFolder), 0755}})
    EXPECT_EQ(statOf(path).st_mode & 07777, mode) << path;
}

// A re-install for another user takes the socket from the first user at once, although the
// socket keeps listening (the service manager does not apply its rule again then).
TEST_F(LoginAccessScripts, ReinstallForAnotherUserReplacesTheSocketsAccess) {
  const UniqueFd listening = listenAtHelperSocket();
  ASSERT_TRUE(listening);
  ASSERT_EQ(install(), std::nullopt);
  EXPECT_EQ(connectsAs(recordedCaller), 0);
  const uid_t nextUser = recordedCaller + 7;
  ASSERT_EQ(run(installScript(layout, access, bundle, verifiedBundleFiles(bundle), nextUser)),
            std::nullopt);
  EXPECT_EQ(connectsAs(nextUser), 0);
  EXPECT_EQ(connectsAs(recordedCaller), 1);
  EXPECT_EQ(connectsAs(recordedCaller + 1), 1);
}

TEST_F(LoginAccessScripts, RemovalLeavesNothing) {
  ASSERT_EQ(install(), std::nullopt);
  ASSERT_EQ(run(uninstallScript(layout)), std::nullopt);
  EXPECT_FALSE(fs::exists(layout.supportDirectory));
  EXPECT_FALSE(fs::exists(layout.polkitPolicy()));
  for (auto unit : {helperSocketUnit, helperServiceUnit, agentServiceUnit})
    EXPECT_FALSE(fs::exists(layout.unit(unit)));
  EXPECT_EQ(installedVersion(layout), std::nullopt);
  // Removing what is not there succeeds.
  EXPECT_EQ(run(uninstallScript(layout)), std::nullopt);
}

TEST_F(LoginAccessScripts, InstalledVersionNeedsTheHelperUnit) {
  ASSERT_EQ(install(), std::nullopt);
  fs::remove(layout.unit(helperServiceUnit));
  EXPECT_EQ(installedVersion(layout), std::nullopt);
  writeText(layout.unit(helperServiceUnit), "");
  writeText(layout.installedCopy() / std::string(bundleInfoFileName),
            R"({"CFBundleShortVersionString":"2.1"})");
  EXPECT_EQ(installedVersion(layout), "2.1 (?)");
  writeText(layout.installedCopy() / std::string(bundleInfoFileName),
            R"({"CFBundleVersion":"57"})");
  EXPECT_EQ(installedVersion(layout), std::nullopt);
  // A changed copy is no longer the running build.
  EXPECT_FALSE(installedCopyIsCurrent(layout, bundle));
}

TEST_F(LoginAccessScripts, AnUnsignedBundleIsNeverSetUp) {
  fs::remove_all(bundle / std::string(bundleSignatureFolder));
  EXPECT_THROW(verifiedBundleFiles(bundle), InstallPreparationError);
  PkexecAdministratorRunner runner({"/nonexistent/pkexec", "/bin/sh", true});
  EXPECT_THROW(LoginAccess::install(layout, runner, access, bundle, recordedCaller),
               InstallPreparationError);
  EXPECT_FALSE(fs::exists(layout.supportDirectory));
  EXPECT_EQ(codeIdentity(bundle), std::nullopt);
}

TEST(LoginAccessQuoting, EveryTextStaysOneShellWord) {
  for (const std::string text :
       {"plain", "it's", "'", "''", "a b\tc", "$(id) `id` \"x\" \\n", "new\nline", ""}) {
    TempFolder temp;
    const auto out = temp.path() / "out";
    PkexecAdministratorRunner runner({"/nonexistent/pkexec", "/bin/sh", true});
    runner.runAsAdministrator("printf '%s|' " + shellQuoted(text) + " > " +
                              shellQuoted(out.string()));
    EXPECT_EQ(readText(out), text + "|");
  }
}

} // namespace
} // namespace tamberlyn::LoginAccess
