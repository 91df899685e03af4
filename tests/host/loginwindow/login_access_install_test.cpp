#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/loginwindow/login_access_install.h"
#include "platform/bundle_signature.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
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

class LoginAccessScripts : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("running the login-window access scripts");
    // A root whose path needs quoting: a single quote and a space.
    root = temp.path() / "it's the root";
    layout = Layout::under(root);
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

  TempFolder temp;
  fs::path root;
  Layout layout;
  fs::path key;
  fs::path bundle;
  AccessFile access;
};

TEST_F(LoginAccessScripts, InstallGivesTheTreeOwnersModesAndUnits) {
  ASSERT_EQ(install(), std::nullopt);

  const auto expectMode = [](const fs::path& path, mode_t mode) {
    const auto info = statOf(path);
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
    EXPECT_EQ(info.st_gid, 0u) << path;
  };
  expectMode(layout.supportDirectory, 0755);
  expectMode(layout.installedCopy(), 0755);
  expectMode(layout.accessFile(), 0600);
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

  EXPECT_EQ(readText(systemctlLog()), "daemon-reload\n"
                                      "stop com.vellacourt.tamberlyn.helper.service\n"
                                      "enable --now com.vellacourt.tamberlyn.helper.socket\n"
                                      "enable com.vellacourt.tamberlyn.loginwindow.service\n");
  EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
  EXPECT_EQ(installedVersion(layout), "2.1 (57)");
  EXPECT_TRUE(installedCopyIsCurrent(layout, bundle));
}

TEST_F(LoginAccessScripts, TheUnitsNameTheInstalledCopyQuoted) {
  const std::string quoted = systemdQuoted(layout.installedExecutable().string());
  EXPECT_NE(unitText(layout, helperServiceUnit).find("ExecStart=" + quoted + " --helper\n"),
            std::string::npos);
  EXPECT_NE(unitText(layout, agentServiceUnit).find("ExecStart=" + quoted + " --login-window\n"),
            std::string::npos);
  EXPECT_NE(unitText(layout, agentServiceUnit).find("Restart=always\n"), std::string::npos);
  for (auto unit : {helperServiceUnit, agentServiceUnit})
    EXPECT_NE(unitText(layout, unit).find("\nLimitCORE=0\n"), std::string::npos) << unit;
  EXPECT_EQ(systemdQuoted(R"(/a b/"c"\d%e)"), R"("/a b/\"c\"\\d%%e")");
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

TEST_F(LoginAccessScripts, RemovalLeavesNothing) {
  ASSERT_EQ(install(), std::nullopt);
  ASSERT_EQ(run(uninstallScript(layout)), std::nullopt);
  EXPECT_FALSE(fs::exists(layout.supportDirectory));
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
