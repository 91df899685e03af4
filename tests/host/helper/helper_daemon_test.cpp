// The daemon as a separate root process on a test layout, called over its real socket by a
// separate client program that runs from a signed test bundle as an unprivileged user.
#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/helper/caller_check.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

constexpr uid_t recordedUid = 65534;
constexpr uid_t otherUid = 65533;

class HelperDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("the helper daemon");
    ::chmod(temp.path().c_str(), 0755);
    for (const auto* folder : {"support", "run", "daemon", "callers"}) {
      fs::create_directory(temp.path() / folder);
      ::chmod((temp.path() / folder).c_str(), 0755);
    }
    TempFolder::writeFile(temp.path() / "daemon" / bundleInfoFileName,
                          asBytes(R"({"CFBundleVersion":"7"})"));
    TempFolder::writeFile(support() / callerUidFileName, asBytes("65534\n"));
    ::chmod((support() / callerUidFileName).c_str(), 0600);
    team = generateBundleSigningKey(temp.path() / "key.pem");
    otherTeam = generateBundleSigningKey(temp.path() / "other.pem");
  }

  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      testing::waitForExit(daemon, 30s);
    }
  }

  fs::path support() const { return temp.path() / "support"; }
  fs::path socket() const { return temp.path() / "run" / "helper.socket"; }

  // A caller bundle holding the client program, signed with `key` (none: unsigned).
  fs::path callerBundle(const std::string& name, const char* key, int build = 7) {
    const auto folder = temp.path() / "callers" / name;
    const auto bundle = folder / "Tamberlyn Host";
    fs::create_directories(bundle);
    fs::copy_file(TAMBERLYN_HELPER_CLIENT_PROGRAM, bundle / "tamberlyn-host");
    TempFolder::writeFile(bundle / bundleInfoFileName,
                          asBytes("{\"CFBundleVersion\":\"" + std::to_string(build) + "\"}"));
    if (key)
      signBundle(bundle, temp.path() / key, hostCodeIdentifier);
    for (const auto& path : {folder, bundle, bundle / "tamberlyn-host"})
      ::chmod(path.c_str(), 0755);
    if (key)
      for (const auto& entry : fs::recursive_directory_iterator(bundle))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0755);
    return bundle;
  }

  // Starts the daemon on a socket handed over as the service manager would.
  void startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{TAMBERLYN_HELPER_DAEMON_PROGRAM,
                                       "--support",
                                       support().string(),
                                       "--socket",
                                       socket().string(),
                                       "--bundle",
                                       (temp.path() / "daemon").string(),
                                       "--shutdown",
                                       "/nonexistent/shutdown",
                                       "--own-team",
                                       team};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto started =
        testing::startSocketActivated(std::move(arguments), socket(), temp.path() / "daemon.log");
    ASSERT_TRUE(started);
    daemon = *started;
  }

  // Runs the client program of `bundle` as `uid`; how its call ended.
  std::string call(uid_t uid, const fs::path& bundle, std::vector<std::string> extra = {}) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
      return "pipe failed";
    std::vector<std::string> arguments{(bundle / "tamberlyn-host").string(), "--socket",
                                       socket().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const pid_t client = testing::forkChild([&] {
      ::close(pipeFds[0]);
      ::dup2(pipeFds[1], STDOUT_FILENO);
      if (!testing::dropTo(uid))
        return 126;
      return testing::execArguments(arguments);
    });
    ::close(pipeFds[1]);
    const auto outcome = testing::readAll(pipeFds[0], 60s);
    ::close(pipeFds[0]);
    const auto status = testing::waitForExit(client, 30s);
    if (status != 0)
      return "client exited " + (status ? std::to_string(*status) : std::string("late"));
    return outcome.value_or("no answer");
  }

  std::string daemonLog() const {
    std::ifstream in(temp.path() / "daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempFolder temp;
  std::string team, otherTeam;
  pid_t daemon = -1;
};

TEST_F(HelperDaemonTest, ServesOnlySignedCallersOfTheRecordedUser) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  const auto unsignedBundle = callerBundle("unsigned", nullptr);
  const auto foreign = callerBundle("foreign", "other.pem");
  startDaemon();
  struct Case {
    const char* name;
    uid_t uid;
    fs::path bundle;
    std::string expected;
  };
  const Case cases[] = {
      {"recorded user, signed", recordedUid, signedBundle, "acknowledged"},
      {"root, signed", 0, signedBundle, "acknowledged"},
      {"another user", otherUid, signedBundle, "notSent(invalidated)"},
      {"unsigned", recordedUid, unsignedBundle, "notSent(invalidated)"},
      {"another team", recordedUid, foreign, "notSent(invalidated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.uid, c.bundle), c.expected);
  }
  // What the served calls stored.
  struct stat info {};
  ASSERT_EQ(::stat((support() / "access.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(daemonLog().find("helper running (development install)"), std::string::npos);
}

TEST_F(HelperDaemonTest, ReleaseInstallRefusesDumpableCallers) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon({"--release", "--release-team", team});
  EXPECT_EQ(call(recordedUid, signedBundle), "notSent(invalidated)");
  EXPECT_NE(daemonLog().find(std::string(refusedUnhardenedCallerMessage)), std::string::npos);
  EXPECT_EQ(call(recordedUid, signedBundle, {"--non-dumpable"}), "acknowledged") << daemonLog();
  EXPECT_NE(daemonLog().find("helper running (release install)"), std::string::npos);
}

TEST_F(HelperDaemonTest, RestartRefusalReachesTheCallerUnconfirmed) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon();
  // The shutdown tool named for the test does not exist: nothing can restart this machine.
  EXPECT_EQ(call(recordedUid, signedBundle, {"--method", "restart"}),
            "unconfirmed(reportedFailure)");
  EXPECT_EQ(
      call(recordedUid, signedBundle, {"--method", "restart", "--user", "ada", "--password", "pw"}),
      "unconfirmed(reportedFailure)");
  EXPECT_FALSE(fs::exists(support() / ".restart-attempts"));
  EXPECT_EQ(daemonLog().find("pw\n"), std::string::npos);
}

TEST_F(HelperDaemonTest, UpdateInstallsTheCallersBundleThenExits) {
  const auto older = callerBundle("older", "key.pem", 6);
  const auto current = callerBundle("current", "key.pem", 7);
  startDaemon();
  // Another path than the caller's own bundle is refused, and the daemon stays.
  EXPECT_EQ(call(recordedUid, older, {"--method", "update", "--path", current.string()}),
            "unconfirmed(reportedFailure)");
  EXPECT_EQ(call(recordedUid, current, {"--method", "update", "--path", current.string()}),
            "acknowledged");
  EXPECT_EQ(bundleBuild(support() / "Tamberlyn Host"), 7);
  // It stops on its own about a second after its reply.
  EXPECT_EQ(testing::waitForExit(daemon, 20s), 0);
  daemon = -1;
  for (const auto& name : TempFolder::entries(support()))
    EXPECT_FALSE(name.starts_with(".update-")) << name;
}

} // namespace
} // namespace tamberlyn
