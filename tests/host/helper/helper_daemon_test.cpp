// The daemon as a separate root process on a test layout, called over its real socket by a
// separate client program that runs from a signed test bundle as an unprivileged user.
#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/helper/caller_check.h"
#include "host/helper/helper_daemon.h"
#include "kit/protocol/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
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
    // The system's authority as a stand-in: it answers as `authorityAnswer` says and notes what
    // it was asked.
    writeScript("authority", "echo \"$@\" >> '" + (temp.path() / "asked").string() +
                                 "'\nexit \"$(cat '" + authorityAnswer().string() + "')\"\n");
    TempFolder::writeFile(authorityAnswer(), asBytes("0"));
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
  fs::path authorityAnswer() const { return temp.path() / "authority-answer"; }

  void writeScript(const std::string& name, const std::string& body) {
    TempFolder::writeFile(temp.path() / name, asBytes("#!/bin/sh\n" + body));
    ::chmod((temp.path() / name).c_str(), 0755);
  }

  std::string fileText(const fs::path& file) const {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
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
                                       team,
                                       "--restart-authority",
                                       (temp.path() / "authority").string(),
                                       "--namespace-reference",
                                       std::to_string(::getpid()),
                                       "--loginctl",
                                       "/nonexistent/loginctl",
                                       "--busctl",
                                       "/nonexistent/busctl"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto started =
        testing::startSocketActivated(std::move(arguments), socket(), temp.path() / "daemon.log");
    ASSERT_TRUE(started);
    daemon = *started;
  }

  // How the client program is started: as the app is, with a library of its user preloaded,
  // or traced from its start by another process.
  // `namespaced`: in a mount namespace of its own where the user's library is bound over a
  // root-owned one, which it preloads by that root path. `detached`: traced from its start by a
  // process that lets go before it connects.
  enum class Launch { plain, preloaded, traced, namespaced, detached };

  // What `preloaded` preloads; empty: a library the user owns.
  fs::path preload;

  // A library the calling user owns, as someone injecting code would preload it.
  fs::path usersLibrary() {
    const auto folder = temp.path() / "users-own";
    fs::create_directories(folder);
    const auto library = folder / "libinjected.so";
    fs::copy_file(fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1"), library,
                  fs::copy_options::overwrite_existing);
    for (const auto& path : {folder, library}) {
      EXPECT_EQ(::chown(path.c_str(), recordedUid, recordedUid), 0);
      ::chmod(path.c_str(), 0755);
    }
    return library;
  }

  // Runs the client program of `bundle` as `uid`; how its call ended.
  std::string call(uid_t uid, const fs::path& bundle, std::vector<std::string> extra = {},
                   Launch launch = Launch::plain) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
      return "pipe failed";
    std::vector<std::string> arguments{(bundle / "tamberlyn-host").string(), "--socket",
                                       socket().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const fs::path rootsLibrary = fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1");
    const std::string preloaded = launch == Launch::preloaded
                                      ? (preload.empty() ? usersLibrary() : preload).string()
                                  : launch == Launch::namespaced ? rootsLibrary.string()
                                                                 : "";
    const std::string bound = launch == Launch::namespaced ? usersLibrary().string() : "";
    const auto run = [&] {
      ::close(pipeFds[0]);
      ::dup2(pipeFds[1], STDOUT_FILENO);
      if (!bound.empty() &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(bound.c_str(), rootsLibrary.c_str(), nullptr, MS_BIND, nullptr) != 0))
        return 123;
      if (!preloaded.empty())
        ::setenv("LD_PRELOAD", preloaded.c_str(), 1);
      // The sanitizers' runtime would otherwise refuse to start after another library, and its
      // leak check cannot run in a process that is traced already.
      if (launch != Launch::plain)
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
      if (!testing::dropTo(uid))
        return 126;
      return testing::execArguments(arguments);
    };
    const pid_t client = testing::forkChild([&] {
      if (launch != Launch::traced && launch != Launch::detached)
        return run();
      // A tracer of the user's own from the first instruction on: it lets the client run and
      // passes its signals on, and ends with the client's status.
      const pid_t traced = testing::forkChild([&] {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
          return 125;
        return run();
      });
      for (;;) {
        int status = 0;
        if (::waitpid(traced, &status, 0) != traced)
          return 124;
        if (WIFEXITED(status))
          return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
          return 128 + WTERMSIG(status);
        const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        // At its first stop (the program started) a detaching tracer has had its chance.
        ::ptrace(launch == Launch::detached ? PTRACE_DETACH : PTRACE_CONT, traced, nullptr,
                 reinterpret_cast<void*>(std::intptr_t{signal}));
      }
    });
    ::close(pipeFds[1]);
    const auto outcome = testing::readAll(pipeFds[0], 60s);
    ::close(pipeFds[0]);
    const auto status = testing::waitForExit(client, 30s);
    if (status != 0)
      return "client exited " + (status ? std::to_string(*status) : std::string("late"));
    return outcome.value_or("no answer");
  }

  // A caller that goes quiet after the status exchange (the client program's "hold"), run as
  // `uid` from `bundle`; its lines are read with `nextLine`.
  struct QuietCaller {
    pid_t pid = -1;
    UniqueFd output;
    std::string buffer;

    // The next line it printed, without the newline; nothing once `within` passed or it ended.
    std::optional<std::string> nextLine(std::chrono::milliseconds within) {
      const auto until = std::chrono::steady_clock::now() + within;
      for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
          std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd entry{output.get(), POLLIN, 0};
        if (left.count() < 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
          return std::nullopt;
        char chunk[256];
        const auto count = ::read(output.get(), chunk, sizeof chunk);
        if (count <= 0)
          return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
      }
    }
  };

  QuietCaller startQuietCaller(uid_t uid, const fs::path& bundle) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
      return {};
    const std::vector<std::string> arguments{(bundle / "tamberlyn-host").string(), "--socket",
                                             socket().string(), "--method", "hold"};
    QuietCaller caller;
    caller.pid = testing::forkChild([&] {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      if (!testing::dropTo(uid))
        return 126;
      return testing::execArguments(arguments);
    });
    ::close(pipeFds[1]);
    caller.output.reset(pipeFds[0]);
    return caller;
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

TEST_F(HelperDaemonTest, RefusesTracedCallersAndCallersRunningInjectedCode) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon();
  EXPECT_EQ(call(recordedUid, signedBundle), "acknowledged");
  EXPECT_EQ(call(recordedUid, signedBundle, {}, Launch::preloaded), "notSent(invalidated)");
  EXPECT_EQ(call(recordedUid, signedBundle, {}, Launch::traced), "notSent(invalidated)");
  EXPECT_NE(daemonLog().find("traced or foreign code loaded"), std::string::npos) << daemonLog();
}

// Code of the user's own, loaded at a root path in a mount namespace of the caller's own: in the
// helper's namespace the path names root's genuine library.
TEST_F(HelperDaemonTest, RefusesCallersInNamespacesOfTheirOwn) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon();
  EXPECT_EQ(call(recordedUid, signedBundle, {}, Launch::namespaced), "notSent(invalidated)");
  EXPECT_NE(daemonLog().find("refused a caller: own namespaces"), std::string::npos) << daemonLog();
}

// A caller whose code passed every check may still have been changed by a tracer that let go
// before it connected: changing the login window's devices takes the system authority's yes,
// asked for the caller's own process with a password prompt allowed.
TEST_F(HelperDaemonTest, AccessChangesNeedTheSystemAuthority) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon();
  TempFolder::writeFile(authorityAnswer(), asBytes("1"));
  EXPECT_EQ(call(recordedUid, signedBundle, {}, Launch::detached), "unconfirmed(reportedFailure)");
  EXPECT_FALSE(fs::exists(support() / "access.json"));
  const auto asked = fileText(temp.path() / "asked");
  EXPECT_TRUE(asked.starts_with("--action-id com.vellacourt.tamberlyn.helper.sync-access "
                                "--process "))
      << asked;
  EXPECT_TRUE(asked.ends_with("," + std::to_string(recordedUid) + " --allow-user-interaction\n"))
      << asked;
  TempFolder::writeFile(authorityAnswer(), asBytes("0"));
  EXPECT_EQ(call(recordedUid, signedBundle, {}, Launch::detached), "acknowledged");
  EXPECT_TRUE(fs::exists(support() / "access.json"));
}

// A library inside the bundle counts only as the very file its signature names: one swapped in
// for the walk of the bundle (here between the read of the caller's mappings and the walk) is
// not the file that was checked.
TEST_F(HelperDaemonTest, ABundleLibrarySwappedDuringTheCheckIsRefused) {
  const auto bundle = callerBundle("signed", nullptr);
  const auto library = bundle / "libextra.so";
  const auto genuine = fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1");
  fs::copy_file(genuine, library);
  signBundle(bundle, temp.path() / "key.pem", hostCodeIdentifier);
  for (const auto& entry : fs::recursive_directory_iterator(bundle))
    ::chmod(entry.path().c_str(), 0755);
  // The user's version: the same library with a byte more, to be mapped under the signed name.
  const auto aside = temp.path() / "callers" / "genuine.so";
  const auto usersVersion = temp.path() / "callers" / "users-version.so";
  fs::copy_file(genuine, usersVersion);
  std::ofstream(usersVersion, std::ios::app) << '\0';
  ::chmod(usersVersion.c_str(), 0755);
  // Preloaded by a name without spaces (the loader splits its list at them); the kernel names
  // the file the link leads to.
  preload = temp.path() / "callers" / "extra.so";
  fs::create_symlink(library, preload);

  struct Case {
    const char* name;
    bool swap;
    CallerVerdict expected;
  };
  for (const auto& c : {Case{"signed file in place", false, CallerVerdict::accepted},
                        Case{"swapped during the walk", true, CallerVerdict::foreignCode}}) {
    SCOPED_TRACE(c.name);
    if (c.swap) {
      fs::rename(library, aside);
      fs::rename(usersVersion, library);
    }
    fs::remove(socket());
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(socket().c_str(), 0666);
    ASSERT_EQ(::listen(listening.get(), 1), 0);
    std::string outcome;
    std::thread caller([&] { outcome = call(recordedUid, bundle, {}, Launch::preloaded); });
    UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    CallerPolicy policy;
    policy.recordedUid = recordedUid;
    policy.teams.own = team;
    policy.namespaceReference = ::getpid();
    if (c.swap)
      policy.afterMappingsRead = [&] {
        fs::rename(library, usersVersion);
        fs::rename(aside, library);
      };
    EXPECT_EQ(checkCaller(connection.get(), policy), c.expected);
    connection.reset();
    caller.join();
    (void)outcome;
  }
}

// A connecting process that exited is never confused with a later process given its number.
TEST(CallerPin, HoldsTheConnectingProcessAndNoOtherWithItsNumber) {
  TAMBERLYN_REQUIRE_ROOT("choosing the next process number");
  TempFolder temp;
  const auto path = temp.path() / "pin.socket";
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  int hold[2] = {-1, -1};
  // A child holds on until the test closes its end of `hold`.
  const auto waitForTheTest = [&] {
    ::close(hold[1]);
    char byte = 0;
    (void)!::read(hold[0], &byte, 1);
  };
  const auto connectAndWait = [&](bool wait) {
    return testing::forkChild([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 1;
      if (wait)
        waitForTheTest();
      return 0;
    });
  };

  // A live peer is pinned, as itself.
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t live = connectAndWait(true);
  UniqueFd liveConnection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const UniqueFd livePin = pinPeerProcess(liveConnection.get(), live);
  ASSERT_TRUE(livePin);
  EXPECT_EQ(pidfdProcess(livePin.get()), live);
  ::close(hold[1]);
  ::close(hold[0]);
  EXPECT_EQ(testing::waitForExit(live, 30s), 0);

  // A peer that connected and is gone; then another process with its number.
  const pid_t gone = connectAndWait(false);
  ASSERT_EQ(testing::waitForExit(gone, 30s), 0);
  UniqueFd goneConnection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(goneConnection);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t reused = -1;
  for (int attempt = 0; attempt < 200 && reused != gone; ++attempt) {
    if (reused > 0)
      testing::waitForExit(reused, 30s);
    reused = -1;
    // Where /proc/sys is read-only the number cannot be chosen: the gone peer alone is checked.
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    next << gone - 1;
    next.close();
    if (next.fail())
      break;
    reused = testing::forkChild([&] {
      waitForTheTest();
      return 0;
    });
    if (reused != gone)
      ::kill(reused, SIGKILL);
  }
  ::close(hold[0]);
  EXPECT_FALSE(pinPeerProcess(goneConnection.get(), gone))
      << (reused == gone ? "number reused" : "");
  ::close(hold[1]);
  if (reused > 0) {
    EXPECT_EQ(testing::waitForExit(reused, 30s), reused == gone ? 0 : 128 + SIGKILL);
  }
}

TEST(RefusalLog, OneLinePerUserAndVerdictAMinuteWithACount) {
  RefusalLogLimit limit;
  const RefusalLogLimit::Clock::time_point start{};
  std::size_t suppressed = 99;
  const auto at = [&](std::chrono::seconds offset) { return start + offset; };
  EXPECT_TRUE(limit.admit(1000, CallerVerdict::unsignedCode, at(0s), suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(limit.admit(1000, CallerVerdict::unsignedCode, at(1s), suppressed));
  EXPECT_FALSE(limit.admit(1000, CallerVerdict::unsignedCode, at(59s), suppressed));
  // Another verdict or another user has a line of its own.
  EXPECT_TRUE(limit.admit(1000, CallerVerdict::foreignCode, at(2s), suppressed));
  EXPECT_TRUE(limit.admit(1001, CallerVerdict::unsignedCode, at(2s), suppressed));
  EXPECT_TRUE(limit.admit(1000, CallerVerdict::unsignedCode, at(60s), suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_FALSE(limit.admit(1000, CallerVerdict::unsignedCode, at(61s), suppressed));
}

TEST_F(HelperDaemonTest, ItsOwnSocketOpensOnlyToRootAndTheRecordedUser) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  // Started by hand, it makes its socket itself.
  daemon = testing::forkChild([&] {
    return testing::execArguments({TAMBERLYN_HELPER_DAEMON_PROGRAM, "--support", support().string(),
                                   "--socket", socket().string(), "--bundle",
                                   (temp.path() / "daemon").string(), "--own-team", team,
                                   "--namespace-reference", std::to_string(::getpid()),
                                   "--restart-authority", (temp.path() / "authority").string()});
  });
  struct stat info {};
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (::lstat(socket().c_str(), &info) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, 0u);
  // Readable and writable by root and, through the access list, the recorded user alone.
  EXPECT_EQ(info.st_mode & 0707, 0600u);
  EXPECT_GT(::getxattr(socket().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(call(recordedUid, signedBundle), "acknowledged");
  // Another user cannot even connect.
  EXPECT_EQ(call(otherUid, signedBundle), "notSent(unavailable)");
}

TEST_F(HelperDaemonTest, RefusalsOfOneUserFillNoLog) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(call(otherUid, signedBundle), "notSent(invalidated)");
  const auto log = daemonLog();
  const auto first = log.find("refused a caller: another user");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("refused a caller", first + 1), std::string::npos) << log;
}

TEST(CallerMappings, OnlyTheBundleAndRootsOwnFilesAreVouchedFor) {
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 42   /opt/Tamberlyn Host/tamberlyn-host\n"
      "55d0c0001000-55d0c0002000 r-xp 00001000 08:01 42   /opt/Tamberlyn Host/tamberlyn-host\n"
      "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 \n"
      "7f0000001000-7f0000002000 r-xp 00000000 08:01 7    /home/ada/libinjected.so\n"
      "7f0000002000-7f0000003000 r-xp 00000000 08:01 8    /home/ada/gone.so (deleted)\n"
      "7ffd00000000-7ffd00001000 r-xp 00000000 00:00 0    [vdso]\n"
      "7f0000003000-7f0000004000 rw-p 00000000 08:01 9    /home/ada/data\n";
  EXPECT_EQ(executableMappings(maps),
            (std::vector<std::string>{"/opt/Tamberlyn Host/tamberlyn-host",
                                      "/home/ada/libinjected.so", "/home/ada/gone.so (deleted)"}));
  EXPECT_EQ(executableFileMappings(maps).front(),
            (FileMapping{"/opt/Tamberlyn Host/tamberlyn-host", makedev(8, 1), 42}));
  // Here and now the file at a path is the one mapped only with the same inode and device.
  const auto library = fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1");
  struct stat info {};
  ASSERT_EQ(::stat(library.c_str(), &info), 0);
  EXPECT_TRUE(mappingIsThere({library.string(), info.st_dev, info.st_ino}));
  EXPECT_FALSE(mappingIsThere({library.string(), info.st_dev, info.st_ino + 1}));
  EXPECT_FALSE(mappingIsThere({library.string(), makedev(major(info.st_dev) + 1, 0), info.st_ino}));
  const fs::path bundle = "/opt/Tamberlyn Host";
  EXPECT_TRUE(mappingIsTrusted("/opt/Tamberlyn Host/tamberlyn-host", bundle));
  EXPECT_TRUE(
      mappingIsTrusted(fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1").string(), bundle));
  EXPECT_FALSE(mappingIsTrusted("/opt/Tamberlyn Host/tamberlyn-host (deleted)", bundle));
  EXPECT_FALSE(mappingIsTrusted("/opt/Tamberlyn Host/../elsewhere.so", bundle));
  EXPECT_FALSE(mappingIsTrusted("/tmp/nothing-here.so", bundle));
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

TEST_F(HelperDaemonTest, RestartsOnlyForCallersTheSystemLetsRestart) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  const auto restarted = temp.path() / "restarted";
  writeScript("shutdown", "echo \"$@\" > '" + restarted.string() + "'\n");
  startDaemon({"--shutdown", (temp.path() / "shutdown").string()});

  TempFolder::writeFile(authorityAnswer(), asBytes("1"));
  EXPECT_EQ(call(recordedUid, signedBundle, {"--method", "restart"}),
            "unconfirmed(reportedFailure)");
  EXPECT_FALSE(fs::exists(restarted));
  // The caller itself is the subject: its own process, start time and user.
  const auto asked = fileText(temp.path() / "asked");
  EXPECT_TRUE(asked.starts_with("--action-id org.freedesktop.login1.reboot --process ")) << asked;
  EXPECT_TRUE(asked.ends_with("," + std::to_string(recordedUid) + "\n")) << asked;

  TempFolder::writeFile(authorityAnswer(), asBytes("0"));
  EXPECT_EQ(call(recordedUid, signedBundle, {"--method", "restart"}), "acknowledged");
  EXPECT_EQ(fileText(restarted), "-r now\n");
}

// Where the session manager runs, the restart goes through it (its inhibitors hold), and while
// another user is signed in the caller needs its rule for that case.
TEST_F(HelperDaemonTest, RestartFollowsTheSessionManagersRuleForOtherUsers) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  const auto sessions = temp.path() / "sessions";
  // Sessions as "ID UID" lines; session 7 is the login screen's.
  writeScript("loginctl",
              "case \"$1\" in\n"
              "list-sessions) cat '" +
                  sessions.string() +
                  "';;\n"
                  "show-session) if [ \"$2\" = 7 ]; then echo greeter; else echo user; fi;;\n"
                  "*) exit 1;;\nesac\n");
  writeScript("busctl", "echo \"$@\" >> '" + (temp.path() / "bus-calls").string() + "'\n");
  writeScript("shutdown", "echo \"$@\" >> '" + (temp.path() / "shutdown-calls").string() + "'\n");
  startDaemon({"--loginctl", (temp.path() / "loginctl").string(), "--busctl",
               (temp.path() / "busctl").string(), "--shutdown",
               (temp.path() / "shutdown").string()});
  const std::string own = std::to_string(recordedUid);
  struct Case {
    const char* name;
    std::string list;
    std::string_view action;
  };
  for (const auto& c :
       {Case{"only the caller and the login screen",
             "  2 " + own + " ada seat0 tty2\n  7 117 greeter seat0 tty1\n", restartActionId},
        Case{"another user signed in", "  2 " + own + " ada seat0 tty2\n  5 4242 bob seat0 tty3\n",
             restartOthersActionId},
        Case{"root signed in elsewhere", "  9 0 root - pts/1\n", restartOthersActionId}}) {
    SCOPED_TRACE(c.name);
    TempFolder::writeFile(sessions, asBytes(c.list));
    fs::remove(temp.path() / "asked");
    fs::remove(temp.path() / "bus-calls");
    EXPECT_EQ(call(recordedUid, signedBundle, {"--method", "restart"}), "acknowledged");
    EXPECT_TRUE(fileText(temp.path() / "asked")
                    .starts_with("--action-id " + std::string(c.action) + " --process "))
        << fileText(temp.path() / "asked");
    EXPECT_EQ(fileText(temp.path() / "bus-calls"),
              "call org.freedesktop.login1 /org/freedesktop/login1 "
              "org.freedesktop.login1.Manager Reboot b false\n");
  }
  EXPECT_FALSE(fs::exists(temp.path() / "shutdown-calls"));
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

// Sixteen calls are served at once: while sixteen callers hold their connections (here quiet ones,
// under a frame timeout far longer than the test), a seventeenth is closed unanswered; once they
// are gone, calls are served again.
TEST_F(HelperDaemonTest, TurnsAwayTheSeventeenthCallerWhileSixteenAreServed) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon({"--frame-timeout", "600000"});
  std::vector<QuietCaller> quiet(16);
  const testing::OnScopeExit reap([&] {
    for (auto& caller : quiet)
      if (caller.pid > 0) {
        ::kill(caller.pid, SIGKILL);
        testing::waitForExit(caller.pid, 30s);
      }
  });
  for (auto& caller : quiet)
    caller = startQuietCaller(recordedUid, signedBundle);
  // The daemon takes connections in the order they came: once these sixteen are connected, the
  // next caller is taken after them.
  for (auto& caller : quiet)
    ASSERT_EQ(caller.nextLine(60s), "connected");
  EXPECT_EQ(call(recordedUid, signedBundle), "notSent(invalidated)");
  // Each of the sixteen passed the caller check and was answered, and still holds its slot.
  for (auto& caller : quiet)
    EXPECT_EQ(caller.nextLine(60s), "served");
  EXPECT_EQ(call(recordedUid, signedBundle), "notSent(invalidated)");
  for (auto& caller : quiet) {
    ::kill(caller.pid, SIGKILL);
    EXPECT_EQ(testing::waitForExit(std::exchange(caller.pid, -1), 30s), 128 + SIGKILL);
  }
  EXPECT_EQ(call(recordedUid, signedBundle), "acknowledged") << daemonLog();
}

// A caller that goes quiet keeps its slot only until the frame timeout: the daemon closes each of
// sixteen quiet connections, and their slots serve the next caller.
TEST_F(HelperDaemonTest, QuietCallersLeaveTheirSlotsAfterTheFrameTimeout) {
  const auto signedBundle = callerBundle("signed", "key.pem");
  startDaemon({"--frame-timeout", "2000"});
  std::vector<QuietCaller> quiet(16);
  const testing::OnScopeExit reap([&] {
    for (auto& caller : quiet)
      if (caller.pid > 0)
        testing::waitForExit(caller.pid, 30s);
  });
  for (auto& caller : quiet)
    caller = startQuietCaller(recordedUid, signedBundle);
  for (auto& caller : quiet) {
    EXPECT_EQ(caller.nextLine(60s), "connected");
    EXPECT_EQ(caller.nextLine(60s), "served");
    EXPECT_EQ(caller.nextLine(60s), "closed");
    EXPECT_EQ(testing::waitForExit(std::exchange(caller.pid, -1), 30s), 0);
  }
  EXPECT_EQ(call(recordedUid, signedBundle), "acknowledged") << daemonLog();
}

} // namespace
} // namespace tamberlyn
