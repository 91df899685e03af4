// GNOME's lock screen and the input path against a private headless compositor: a stand-in for
// the shell's screen saver on the private bus says locked and unlocked; capture and control then
// say they are unavailable, ask the compositor nothing, and come back by themselves. A burst of
// moves with clicks between them reaches a real client in its order.
#include "kit/runtime/asio_executor.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_event_poster.h"
#include "platform/linux/mutter_pasteboard.h"
#include "platform/linux/mutter_privacy_permissions.h"
#include "platform/linux/mutter_screen_capture.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/stand_in_screen_saver.h"
#include "tests/platform/support/wayland_test_client.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <thread>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

class MutterLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    compositor = test::MutterCompositor::start(problem);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
    saver = std::make_unique<test::StandInScreenSaver>(compositor->busAddress());
    ASSERT_TRUE(saver->waitUntilServing());
    // The machine's own system bus is never asked: the session manager's word is absent here.
    lock = DesktopLockWatch::start(
        {compositor->busAddress(), "unix:path=" + compositor->runtimeFolder() + "/no-bus", {}});
  }

  void showClient() {
    std::string problem;
    client = test::WaylandTestClient::start(*compositor, 0x20C040, problem);
    ASSERT_TRUE(client) << problem << "; the compositor's log: " << compositor->log("mutter.log");
  }

  static PostedEvent move(double x, double y) {
    PostedEvent event;
    event.type = PostedEventType::mouseMoved;
    event.x = x;
    event.y = y;
    return event;
  }

  ThreadExecutor video{"test.lock.video"};
  std::unique_ptr<test::MutterCompositor> compositor;
  std::unique_ptr<test::StandInScreenSaver> saver;
  std::shared_ptr<DesktopLockWatch> lock;
  std::unique_ptr<test::WaylandTestClient> client;
};

// Locked: the status says unavailable and why, and input and a capture started then ask the
// compositor nothing (no session, no error line per event). Unlocked: the next event reaches the
// client again and the capture's first picture comes by itself.
TEST_F(MutterLockTest, ControlIsUnavailableWhileLockedAndComesBackAfterUnlock) {
  showClient();
  MutterPrivacyPermissions permissions(lock, compositor->busAddress());
  using Service = PrivacyPermissions::Service;
  EXPECT_TRUE(permissions.available(Service::screenCapture));
  EXPECT_TRUE(permissions.allowed(Service::screenCapture));
  EXPECT_TRUE(permissions.allowed(Service::accessibility));
  EXPECT_EQ(permissions.unavailableReason(Service::screenCapture), std::nullopt);
  std::atomic<int> changes{0};
  const auto watching = permissions.observeAvailability([&] { ++changes; });

  auto poster = MutterEventPoster::create(compositor->busAddress(), nullptr, lock);
  ASSERT_TRUE(poster);
  saver->setActive(true);
  ASSERT_TRUE(testing::eventually([&] { return lock->locked(); }, 5s));
  EXPECT_FALSE(permissions.available(Service::screenCapture));
  EXPECT_FALSE(permissions.available(Service::accessibility));
  EXPECT_EQ(permissions.unavailableReason(Service::accessibility),
            std::string(DesktopLockWatch::lockedReason));
  EXPECT_TRUE(testing::eventually([&] { return changes.load() == 1; }, 5s));

  {
    testing::LogLines lines("input");
    for (int i = 0; i < 50; ++i)
      poster->post(move(100 + i, 100));
    EXPECT_EQ(compositor->remoteDesktopSessions(), 0) << "input while locked asked for a session";
    EXPECT_EQ(lines.lines().size(), 0u) << "input while locked was logged";
  }
  auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                           compositor->busAddress(), nullptr, lock);
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(std::nullopt);
  ASSERT_TRUE(target);
  std::atomic<int> frames{0};
  std::atomic<bool> stopped{false};
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame>) { ++frames; };
  handlers.stopped = [&](const std::string&) { stopped = true; };
  EXPECT_EQ(capture->start({target->displayID, 640, 360, 30, false}, handlers), std::nullopt);
  EXPECT_EQ(compositor->remoteDesktopSessions(), 0) << "a capture while locked asked for a session";

  saver->setActive(false);
  ASSERT_TRUE(testing::eventually([&] { return !lock->locked(); }, 5s));
  EXPECT_TRUE(permissions.available(Service::screenCapture));
  EXPECT_TRUE(testing::eventually([&] { return changes.load() == 2; }, 5s));
  poster->post(move(640, 360));
  EXPECT_TRUE(client->waitForLine("pointer 640 360", 5s)) << client->said();
  EXPECT_TRUE(testing::eventually([&] { return frames.load() > 0; }, 10s))
      << compositor->log("mutter.log");
  capture->stop();
  EXPECT_FALSE(stopped.load());
  // Every question went over the one connection made at the first.
  EXPECT_EQ(permissions.connections(), 1);
}

// A picture running when the screen locks waits while the shell has ended its session (played
// here by the compositor going and coming back) and goes on after unlock without ending.
TEST_F(MutterLockTest, APictureWaitsThroughTheLockAndGoesOnAfterUnlock) {
  auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                           compositor->busAddress(), nullptr, lock);
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(std::nullopt);
  ASSERT_TRUE(target);
  std::mutex mutex;
  int frames = 0;
  std::optional<std::string> stopped;
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame>) {
    std::lock_guard guard(mutex);
    ++frames;
  };
  handlers.stopped = [&](const std::string& reason) {
    std::lock_guard guard(mutex);
    stopped = reason;
  };
  const auto count = [&] {
    std::lock_guard guard(mutex);
    return frames;
  };
  ASSERT_EQ(capture->start({target->displayID, 640, 360, 30, false}, handlers), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return count() > 0; }, 10s));

  saver->setActive(true);
  ASSERT_TRUE(testing::eventually([&] { return lock->locked(); }, 5s));
  compositor->killCompositor();
  std::string problem;
  ASSERT_TRUE(compositor->restartCompositor(problem)) << problem;
  const int before = count();
  saver->setActive(false);
  // A client's picture makes the compositor send frames.
  showClient();
  EXPECT_TRUE(testing::eventually([&] { return count() > before; }, 10s))
      << compositor->log("mutter.log");
  capture->stop();
  std::lock_guard guard(mutex);
  EXPECT_EQ(stopped, std::nullopt);
}

// A burst of 1,000 moves with a click after every hundredth reaches the client in order: each
// press and release comes with the pointer where the move before it put it, however many moves
// the way there were folded together.
TEST_F(MutterLockTest, ABurstOfMovesAndClicksArrivesInOrder) {
  showClient();
  auto poster = MutterEventPoster::create(compositor->busAddress());
  ASSERT_TRUE(poster);
  // A window just shown may still be growing into place, which shifts what it is told: the
  // burst starts once a move lands where it was sent.
  bool settled = false;
  for (int attempt = 0; attempt < 20 && !settled; ++attempt) {
    poster->post(move(640 + attempt, 360));
    settled =
        client->waitForLine("pointer " + std::to_string(640 + attempt) + " 360", 500ms).has_value();
  }
  ASSERT_TRUE(settled) << client->said();
  PostedEvent down;
  down.type = PostedEventType::leftMouseDown;
  PostedEvent up;
  up.type = PostedEventType::leftMouseUp;
  std::vector<std::pair<int, int>> clicked;
  for (int i = 1; i <= 1000; ++i) {
    const int x = 100 + (i * 7) % 1000;
    const int y = 100 + (i * 3) % 500;
    poster->post(move(x, y));
    if (i % 100 == 0) {
      down.x = up.x = x;
      down.y = up.y = y;
      poster->post(down);
      poster->post(up);
      clicked.emplace_back(x, y);
    }
  }
  int ups = 0;
  ASSERT_TRUE(client->waitFor(
      [&](const std::string& line) { return line == "button 272 up" && ++ups == 10; }, 20s))
      << client->said();
  std::size_t click = 0;
  std::string pointer;
  for (const auto& line : client->lines()) {
    if (line.starts_with("pointer "))
      pointer = line;
    if (line == "button 272 down" || line == "button 272 up") {
      ASSERT_LT(click / 2, clicked.size());
      const auto& [x, y] = clicked[click / 2];
      EXPECT_EQ(pointer, "pointer " + std::to_string(x) + " " + std::to_string(y))
          << "click " << click / 2 << " came before its move";
      ++click;
    }
  }
  EXPECT_EQ(click, 20u);
}

// The shell ends and refuses remote-desktop sessions at its lock screen (this private compositor
// has no shell and would grant one): a device's clipboard asks for none while locked, a write
// places nothing at once, and a session opens by itself at unlock.
TEST_F(MutterLockTest, TheClipboardAsksForNoSessionWhileLockedAndOpensOneAtUnlock) {
  saver->setActive(true);
  ASSERT_TRUE(testing::eventually([&] { return lock->locked(); }, 5s));
  MutterPasteboard::Options options;
  options.sizeLimit = 1 << 20;
  options.busAddress = compositor->busAddress();
  options.lock = lock;
  MutterPasteboard host(options);
  host.setInUse(true);
  EXPECT_FALSE(host.write({std::string("while locked"), std::nullopt, false}));
  // An unlocked pasteboard opens its session within milliseconds; a second shows none is asked.
  EXPECT_FALSE(testing::eventually([&] { return compositor->remoteDesktopSessions() > 0; }, 1s))
      << "the clipboard asked for a session while locked";

  saver->setActive(false);
  ASSERT_TRUE(testing::eventually([&] { return host.isOpen(); }, 10s));
  EXPECT_EQ(compositor->remoteDesktopSessions(), 1);
  EXPECT_TRUE(host.write({std::string("after unlock"), std::nullopt, false}));
}

} // namespace
} // namespace tamberlyn
