// The meeting detector over the real services: a GTK window of a configured conference app, read
// through AT-SPI on a private session bus and Xvfb, and a recording on a private PulseAudio
// server, found through /proc and the server's recording streams. Under CI=true a missing piece
// fails the test.
#include "host/meeting/meeting_detector.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_running_apps.h"
#include "platform/linux/pulse_audio_process_list.h"
#include "tests/platform/support/accessibility_bus.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

// libatspi keeps one process-wide connection to the accessibility bus. When the test's private
// bus goes away while a call of the library's own is still waiting for its answer (a loaded
// machine), libdbus leaves that call, its timeout and the library's main-loop hook behind at exit.
// That state is the libraries', not ours: only it is let go.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dbus_pending_call_new_unlocked\nleak:_dbus_timeout_new\nleak:libdbus-1.so\n"
         "leak:g_malloc0\n";
}

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr const char* conferenceApp = "meetwave";

void skipOrFail(const std::string& problem) {
  if (test::runningInCI())
    FAIL() << problem;
  GTEST_SKIP() << problem;
}

// One poll's signal, taken on the detector's own queue.
std::optional<MeetingSignal>
observe(ThreadExecutor& queue, const std::shared_ptr<AccessibilityMeetingDetector>& detector) {
  std::promise<std::optional<MeetingSignal>> signal;
  queue.post([&] { signal.set_value(detector->observe()); });
  return signal.get_future().get();
}

class MeetingWindowTest : public test::XvfbTest<MeetingWindowTest> {};

TEST_F(MeetingWindowTest, AConferenceAppWindowWithEnabledLeaveAndMuteIsACall) {
  if (serverMissing())
    return;
  std::string problem;
  const auto bus = test::startAccessibilityBus(problem);
  if (!bus)
    return skipOrFail(problem);

  const char* source = std::getenv("TAMBERLYN_SOURCE_DIR");
  ASSERT_TRUE(source) << "run under ctest, which names the source folder";
  // The window runs as the conference app's launcher would start it.
  auto window = [&] {
    testing::ScopedEnvironmentVariable launcher("GIO_LAUNCHED_DESKTOP_FILE",
                                                "/usr/share/applications/meetwave.desktop");
    return testing::PipedChild::start(
        {"/usr/bin/python3", std::string(source) + "/tests/host/meeting/support/call_window.py"});
  }();
  ASSERT_TRUE(window);
  const auto ready = window->readLine(20s);
  if (!ready || *ready != "ready")
    return skipOrFail("the GTK test window did not start (python3-gi, gir1.2-gtk-3.0)");

  ThreadExecutor queue{std::string(AccessibilityMeetingDetector::queueLabel)};
  std::shared_ptr<Accessibility> accessibility;
  std::promise<void> made;
  queue.post([&] {
    accessibility = AtspiAccessibility::create();
    made.set_value();
  });
  made.get_future().wait();
  ASSERT_TRUE(accessibility) << "libatspi did not start on the private bus";

  AccessibilityMeetingDetector::Setup setup;
  setup.queue = std::shared_ptr<Executor>(&queue, [](Executor*) {});
  setup.accessibility = accessibility;
  setup.configuration.apps = {{conferenceApp, MeetingAppKind::conferenceApp}};
  setup.runningApps = std::make_shared<ProcRunningApps>(std::set<std::string>{conferenceApp});
  setup.ownProcessID = ::getpid();
  auto detector = AccessibilityMeetingDetector::create(std::move(setup));

  // The window's tree reaches the accessibility bus a little after it is shown.
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == MeetingSignal::call; }, 10s));
  window->write("disable\n");
  ASSERT_TRUE(window->readLine(10s));
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == std::nullopt; }, 10s));

  std::promise<void> released;
  queue.post([&] {
    detector.reset();
    accessibility.reset();
    released.set_value();
  });
  released.get_future().wait();
}

class MeetingRecordingTest : public test::PulseTest<MeetingRecordingTest> {
protected:
  // A detector on `queue` for the candidates of `configuration`, asking the private server.
  std::shared_ptr<AccessibilityMeetingDetector> detector(ThreadExecutor& queue,
                                                         MeetingConfiguration configuration) {
    AccessibilityMeetingDetector::Setup setup;
    setup.queue = std::shared_ptr<Executor>(&queue, [](Executor*) {});
    std::set<std::string> names;
    for (const auto& [name, kind] : configuration.apps)
      names.insert(name);
    setup.configuration = std::move(configuration);
    setup.runningApps = std::make_shared<ProcRunningApps>(std::move(names));
    PulseAudioClient::Options options;
    options.server = server_->address();
    options.deadline = 2s;
    setup.audioProcesses = std::make_shared<PulseAudioProcessList>(options);
    setup.ownProcessID = ::getpid();
    return AccessibilityMeetingDetector::create(std::move(setup));
  }
};

TEST_F(MeetingRecordingTest, ARecordingConfiguredAppIsACallThroughTheSoundServer) {
  // parec runs as "pacat", the name both /proc and the sound server know it by.
  constexpr const char* recorder = "pacat";
  ThreadExecutor queue{std::string(AccessibilityMeetingDetector::queueLabel)};
  MeetingConfiguration configuration;
  configuration.apps = {{recorder, MeetingAppKind::conferenceApp}};
  auto detector = this->detector(queue, std::move(configuration));
  EXPECT_EQ(observe(queue, detector), std::nullopt);

  auto recording = testing::PipedChild::start({"parec", "--server=" + server_->address(), "-d",
                                               test::PulseServer::sourceName, "/dev/null"});
  ASSERT_TRUE(recording);
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == MeetingSignal::call; }, 10s));
  // A server that stops answering is no call, and is asked again once it answers.
  server_->freeze(true);
  EXPECT_EQ(observe(queue, detector), std::nullopt);
  server_->freeze(false);
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == MeetingSignal::call; }, 10s));
  recording.reset();
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == std::nullopt; }, 10s));
}

TEST_F(MeetingRecordingTest, WithNoConfigurationARecordingConferenceAppIsACall) {
  // The sound server's recorder under a conference app's name, as /proc and the server see it.
  testing::TempFolder folder;
  const auto zoom = folder.path() / "zoom";
  std::filesystem::copy_file("/usr/bin/pacat", zoom);
  std::filesystem::permissions(zoom, std::filesystem::perms::owner_all);
  ThreadExecutor queue{std::string(AccessibilityMeetingDetector::queueLabel)};
  auto detector = this->detector(queue, MeetingConfiguration::builtIn());
  EXPECT_EQ(observe(queue, detector), std::nullopt);

  auto recording =
      testing::PipedChild::start({zoom.string(), "--record", "--server=" + server_->address(), "-d",
                                  test::PulseServer::sourceName, "/dev/null"});
  ASSERT_TRUE(recording);
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == MeetingSignal::call; }, 10s));
  recording.reset();
  EXPECT_TRUE(eventually([&] { return observe(queue, detector) == std::nullopt; }, 10s));
}

} // namespace
} // namespace tamberlyn
