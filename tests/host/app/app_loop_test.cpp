// Which loop the app runs on, and the termination signals on Qt's loop.
#include "host/app/app_loop.h"
#include "host/app/qt_main_queue.h"
#include "host/app/termination_signals.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <QProcess>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {
namespace {

// Checks the choice of event loop first as a table, then against real sockets, and last the
// delivery of signals once a loop runs. The table feeds chooseAppLoop made-up arguments,
// environment and probe answers, so those rows need no display server. The socket test makes a
// Unix socket of its own and probes it by bare name and by full path. The signal test sends both
// signals before its queue runs and lets the second one end the run.
struct LoopCase {
  const char* name;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  // What the fake probe answers for whatever display name it is asked about. "nothing set" has
  // both true and still expects mainLoop: a server that would answer counts for nothing unless the
  // environment names it.
  bool x11Up;
  bool waylandUp;
  AppLoop loop;
  // Empty when the main loop is expected, and also on Qt's loop when QT_QPA_PLATFORM is already
  // set. With both displays up it is the list "wayland;xcb", Wayland first.
  std::optional<std::string> platform;
};

TEST(AppLoopChoice, FollowsTheDisplaysThatAnswerAndTheHeadlessFlag) {
  const std::vector<std::string> plain{"tamberlyn-host"};
  const std::vector<LoopCase> cases = {
      {"nothing set", plain, {}, true, true, AppLoop::mainLoop, std::nullopt},
      {"empty names",
       plain,
       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       true,
       true,
       AppLoop::mainLoop,
       std::nullopt},
      {"dead DISPLAY", plain, {{"DISPLAY", ":99"}}, false, false, AppLoop::mainLoop, std::nullopt},
      {"live DISPLAY", plain, {{"DISPLAY", ":7"}}, true, false, AppLoop::qt, "xcb"},
      {"--headless",
       {"tamberlyn-host", "--headless"},
       {{"DISPLAY", ":7"}},
       true,
       false,
       AppLoop::mainLoop,
       std::nullopt},
      {"--headless=no is not the flag",
       {"tamberlyn-host", "--headless=no"},
       {{"DISPLAY", ":7"}},
       true,
       false,
       AppLoop::qt,
       "xcb"},
      {"WAYLAND_DISPLAY alone",
       plain,
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       false,
       true,
       AppLoop::qt,
       "wayland"},
      {"both answer",
       plain,
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       true,
       true,
       AppLoop::qt,
       "wayland;xcb"},
      {"dead compositor, live X",
       plain,
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       true,
       false,
       AppLoop::qt,
       "xcb"},
      {"platform named already",
       plain,
       {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "xcb"}},
       true,
       false,
       AppLoop::qt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    DisplayProbes probes;
    // An unset variable gives nullopt and a set but empty one gives "", which keeps "nothing set"
    // and "empty names" distinct cases.
    probes.environment = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.environment.find(std::string(name));
      if (it == c.environment.end())
        return std::nullopt;
      return it->second;
    };
    probes.x11Answers = [&](std::string_view) { return c.x11Up; };
    probes.waylandAnswers = [&](std::string_view) { return c.waylandUp; };
    const auto choice = chooseAppLoop(c.arguments, probes);
    EXPECT_EQ(choice.loop, c.loop) << c.name;
    EXPECT_EQ(choice.qtPlatform, c.platform) << c.name;
  }
}

TEST(AppLoopChoice, ProbesAskTheRealServers) {
  const testing::TempFolder runtime;
  // The bare name "wayland-test" is looked up in this folder, so a compositor of the user's
  // session cannot affect the result.
  const testing::ScopedEnvironmentVariable runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_FALSE(waylandDisplayAnswers("wayland-test"));
  // A compositor is a listening socket in the runtime folder.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (runtime.path() / "wayland-test").string();
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Binding alone is not enough: a stream socket refuses connections until it listens. Nothing
  // here accepts, so a connection just waits in the backlog.
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_TRUE(waylandDisplayAnswers("wayland-test"));
  EXPECT_TRUE(waylandDisplayAnswers(path));
  ::close(listener);
  // An X display nobody serves.
  EXPECT_FALSE(x11DisplayAnswers(":987"));
}

TEST(TerminationSignals, ReachQtsLoopFromAnyThreadAndBlockNothingInChildren) {
  testing::qtApplication();
  QtMainQueue queue;
  std::vector<int> taken;
  bool onQueue = true;
  // Must exist before the signals are sent, as their default action would end the test process.
  TerminationSignals termination([&](int number) {
    taken.push_back(number);
    onQueue = onQueue && queue.isCurrent();
    if (taken.size() == 2)
      queue.quit();
  });
  QTimer bound;
  QObject::connect(&bound, &QTimer::timeout, [&] { queue.quit(); });
  // If a signal is lost, the loop still ends after 5 s and the comparison of taken fails instead
  // of the test hanging.
  bound.start(5000);
  ::raise(SIGTERM);
  // kill addresses the whole process, not one thread. The join makes sure SIGINT is sent before
  // the loop starts, so both signals have to wait for run().
  std::thread([] { ::kill(::getpid(), SIGINT); }).join();
  queue.run();
  EXPECT_EQ(taken, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_TRUE(onQueue);

  // A child started by Qt inherits the signal mask: it must be empty.
  QProcess child;
  // /proc/self is grep itself here, so the line shows the child's mask, read while termination is
  // still alive.
  child.start("/bin/grep", {"SigBlk", "/proc/self/status"});
  ASSERT_TRUE(child.waitForFinished(5000));
  const auto line = child.readAllStandardOutput().trimmed().toStdString();
  // The mask is hexadecimal with bit n-1 for signal n: SIGINT (2) and SIGTERM (15) left blocked
  // would read 0000000000004002.
  EXPECT_EQ(line, "SigBlk:\t0000000000000000");
}

} // namespace
} // namespace tamberlyn
