// The device's own screen on GNOME's Wayland session, against a private headless compositor: a
// virtual monitor the compositor lists beside its own, streamed at its size, that the pointer
// enters; the display manager gives it to a "separate" request, and it goes with the display.
// Through GNOME's lock screen (a stand-in for the shell's screen saver says locked) it is asked of
// the compositor only after unlock, and one the lock ended is made again.
#include "host/display/display_manager.h"
#include "host/display/virtual_display.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_event_poster.h"
#include "platform/linux/mutter_screen_capture.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/stand_in_screen_saver.h"
#include "tests/platform/support/wayland_test_client.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"
#include "tests/support/waiting.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

class MutterVirtualDisplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    compositor = test::MutterCompositor::start(problem);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
  }

  // The display manager's queue runs on real time: the compositor answers in real time, so its
  // waits and retries must too.
  std::shared_ptr<Executor> mainQueue() {
    return {&main, [](Executor*) {}};
  }
  // Runs `task` on the manager's queue and waits for it.
  void onMain(std::function<void()> task) {
    std::promise<void> done;
    main.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  // A prepare as a session asks for it; nothing when no answer came within the deadline.
  std::optional<DisplayManager::PrepareResult> prepare(DisplayManager& manager, ScreenSize screen,
                                                       bool fill) {
    auto answer = std::make_shared<std::promise<DisplayManager::PrepareResult>>();
    auto future = answer->get_future();
    main.post([&manager, answer, screen, fill] {
      manager.prepareDisplay(
          SessionDisplayMode::separate, std::nullopt, screen, 60, fill,
          [answer](DisplayManager::PrepareResult r) { answer->set_value(std::move(r)); });
    });
    // Only a fault reaches it: the compositor answers within a second or two.
    if (future.wait_for(60s) != std::future_status::ready)
      return std::nullopt;
    return future.get();
  }

  std::unique_ptr<test::MutterCompositor> compositor;
  ThreadExecutor video{"test.mutter.video"};
  ThreadExecutor main{"test.mutter.main"};
};

TEST_F(MutterVirtualDisplayTest,
       TheDevicesScreenIsAMonitorOfTheCompositorThatIsStreamedAndEntered) {
  auto system = MutterDisplayConfig::open(compositor->busAddress());
  ASSERT_TRUE(system);
  const auto physical = HostDisplayManager::physicalDisplays(*system);
  ASSERT_EQ(physical.size(), 1u);

  auto manager = HostDisplayManager::create(mainQueue(), system, system);
  const auto result = prepare(*manager, ScreenSize{1024, 768, 1}, false);
  ASSERT_TRUE(result);
  const auto* choice = std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result);
  ASSERT_TRUE(choice && *choice && (*choice)->displayID);
  const DisplayID own = *(*choice)->displayID;
  EXPECT_NE(own, physical.front());
  EXPECT_TRUE(system->isOwnVirtualDisplay(own));
  EXPECT_EQ(system->identifier(own).rfind("21569-19778-", 0), 0u);
  // The compositor lists it beside its own monitor, right of it, at the device's size.
  const auto frame = system->bounds(own);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024);
  EXPECT_EQ(frame->height, 768);
  EXPECT_EQ(system->monitors().size(), 2u);
  EXPECT_EQ(HostDisplayManager::physicalDisplays(*system), physical);

  // Streamed at its size, with the pointer drawn where the poster puts it.
  auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                           compositor->busAddress(), system);
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(own);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pixelWidth, 1024);
  std::mutex lock;
  std::shared_ptr<const CapturedFrame> last;
  int frames = 0;
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame> f) {
    std::lock_guard guard(lock);
    last = std::move(f);
    ++frames;
  };
  handlers.stopped = [](const std::string&) {};
  ASSERT_EQ(capture->start({own, 512, 384, 30, true}, handlers), std::nullopt);
  auto poster = MutterEventPoster::create(compositor->busAddress(), system);
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->bounds(own), frame);
  // A client fullscreen on the device's screen, its window's corner the monitor's: the pointer
  // the poster puts at a point of that screen reaches it at that very pixel of its window.
  std::string problem;
  const auto client = test::WaylandTestClient::start(
      *compositor, 0x20C040, problem, false,
      std::pair{static_cast<int>(frame->x), static_cast<int>(frame->y)});
  ASSERT_TRUE(client) << problem;
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  const auto moveTo = [&](double x, double y) {
    move.x = x;
    move.y = y;
    poster->post(move);
  };
  const int left = static_cast<int>(frame->x), top = static_cast<int>(frame->y);
  ASSERT_TRUE(client->pointerSettlesAt(
      300, 200, [&](int x, int y) { moveTo(x, y); }, left, top))
      << client->said();
  // Corners and an odd point, each once: the window no longer moves.
  for (const auto& [x, y] : {std::pair{0, 0}, {1023, 767}, {17, 523}, {1023, 0}}) {
    moveTo(left + x, top + y);
    EXPECT_TRUE(client->waitForLine("pointer " + std::to_string(x) + " " + std::to_string(y), 5s))
        << "at " << x << ", " << y << ": " << client->said();
  }

  // The stream at the screen's own size shows the client's pointer, a white 16 × 16 square from
  // its hot spot, with its corner at that pixel: (300, 200), where the client's green is just
  // above and left of it and again past its far corner. The pointer goes to the host's own
  // monitor and back until a picture shows it there: the compositor tells a stream the
  // pointer's picture when its shape changes, and drops that news with an update it skips when
  // busy.
  capture->update(1024, 768);
  const auto lumaAt = [&](const CapturedFrame& f, int x, int y) {
    return static_cast<int>(f.planes[0][y * f.strides[0] + x]);
  };
  const auto squareAt = [&](int x, int y) {
    std::lock_guard guard(lock);
    if (!last || last->width != 1024)
      return false;
    const auto white = [&](int px, int py) { return lumaAt(*last, px, py) > 200; };
    return white(x, y) && white(x + 15, y) && white(x, y + 15) && white(x + 15, y + 15) &&
           !white(x - 1, y) && !white(x, y - 1) && !white(x + 16, y + 15) && !white(x + 15, y + 16);
  };
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    moveTo(640, 360);
    moveTo(left + 300, top + 200);
    shown = testing::eventually([&] { return squareAt(300, 200); }, 3s);
  }
  EXPECT_TRUE(shown) << "the pointer never showed at (300, 200) of the device's screen";
  capture->stop();

  onMain([&] { manager->releaseVirtualDisplay(); });
  EXPECT_FALSE(system->isOwnVirtualDisplay(own));
  EXPECT_TRUE(testing::eventually([&] { return system->monitors().size() == 1u; }, 5s));
  onMain([&] { manager.reset(); });
}

// Fill Screen: the compositor's own monitor offers one mode (1280 × 720). A device of that shape
// gets it mirrored onto the host's display, and the layout comes back when the display goes; a
// device of another shape finds no mode that fits, and the display manager falls back to the
// monitor with fill not applied.
TEST_F(MutterVirtualDisplayTest, FillScreenMirrorsTheMonitorWhereAModeFitsAndFallsBackElsewhere) {
  auto system = MutterDisplayConfig::open(compositor->busAddress());
  ASSERT_TRUE(system);
  const auto physical = HostDisplayManager::physicalDisplays(*system);
  ASSERT_EQ(physical.size(), 1u);
  const auto before = currentMonitorsConfig(*system->layout());

  auto manager = HostDisplayManager::create(mainQueue(), system, system);
  const auto prepareFilled = [&](ScreenSize screen) {
    const auto result = this->prepare(*manager, screen, true);
    std::optional<DisplayManager::PreparedDisplay> prepared;
    if (result)
      if (const auto* choice =
              std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result))
        prepared = *choice;
    return prepared;
  };

  const auto filled = prepareFilled(ScreenSize{1280, 720, 1});
  ASSERT_TRUE(filled && filled->displayID);
  EXPECT_TRUE(filled->fillsScreen);
  const DisplayID own = *filled->displayID;
  EXPECT_TRUE(system->isOwnVirtualDisplay(own));
  EXPECT_EQ(system->mirroredDisplay(physical.front()), own);
  // One logical monitor shows both, at the layout's origin.
  const auto mirrored = system->layout();
  ASSERT_TRUE(mirrored);
  ASSERT_EQ(mirrored->logical.size(), 1u);
  EXPECT_EQ(mirrored->logical[0].connectors.size(), 2u);
  EXPECT_EQ(system->bounds(own), (ScreenRect{0, 0, 1280, 720}));

  // Another shape: no mode of the monitor fits, so the monitor is shared as it is.
  const auto fallback = prepareFilled(ScreenSize{1024, 768, 1});
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->fillsScreen);
  EXPECT_EQ(fallback->displayID, physical.front());
  EXPECT_EQ(system->mirroredDisplay(physical.front()), 0u);
  EXPECT_TRUE(
      testing::eventually([&] { return currentMonitorsConfig(*system->layout()) == before; }, 5s));

  // Filled again, then released: the layout from before comes back.
  ASSERT_TRUE(prepareFilled(ScreenSize{1280, 720, 1})->fillsScreen);
  onMain([&] { manager->releaseVirtualDisplay(); });
  EXPECT_TRUE(
      testing::eventually([&] { return currentMonitorsConfig(*system->layout()) == before; }, 5s));
  onMain([&] { manager.reset(); });
}

// The shell ends remote-desktop sessions at its lock screen and refuses new ones (this private
// compositor has no shell and would grant them): the stand-in screen saver says locked, and the
// compositor's session count shows whether anything was asked of it meanwhile.
class MutterVirtualDisplayLockTest : public MutterVirtualDisplayTest {
protected:
  void SetUp() override {
    MutterVirtualDisplayTest::SetUp();
    if (!compositor)
      return;
    saver = std::make_unique<test::StandInScreenSaver>(compositor->busAddress());
    ASSERT_TRUE(saver->waitUntilServing());
    // The machine's own system bus is never asked: the session manager's word is absent here.
    lock = DesktopLockWatch::start(
        {compositor->busAddress(), "unix:path=" + compositor->runtimeFolder() + "/no-bus", {}});
    system = MutterDisplayConfig::open(compositor->busAddress(), lock, mainQueue());
    ASSERT_TRUE(system);
    physical = HostDisplayManager::physicalDisplays(*system);
    ASSERT_EQ(physical.size(), 1u);
    manager = HostDisplayManager::create(mainQueue(), system, system);
  }
  void TearDown() override {
    if (manager)
      onMain([&] { manager.reset(); });
  }

  void setLocked(bool locked) {
    saver->setActive(locked);
    ASSERT_TRUE(testing::eventually([&] { return lock->locked() == locked; }, 5s));
  }
  // The device's screen as a "separate" request gets it; nothing when another display came.
  std::optional<DisplayID> prepareOwn() {
    const auto result = prepare(*manager, ScreenSize{1024, 768, 1}, false);
    const auto* choice =
        result ? std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result) : nullptr;
    if (!choice || !*choice || !(*choice)->displayID || (*choice)->fillsScreen)
      return std::nullopt;
    const auto id = *(*choice)->displayID;
    if (std::find(physical.begin(), physical.end(), id) != physical.end())
      return std::nullopt;
    return id;
  }

  // A capture of `own` that counts its frames and keeps why it stopped.
  struct Counted {
    std::mutex mutex;
    int frames = 0;
    std::optional<std::string> stopped;
    int count() {
      std::lock_guard guard(mutex);
      return frames;
    }
  };
  std::shared_ptr<MutterScreenCapture> capture(DisplayID own, Counted& counted) {
    auto made = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                          compositor->busAddress(), system, lock);
    if (!made)
      return nullptr;
    ScreenCaptureSource::Handlers handlers;
    handlers.frame = [&counted](std::shared_ptr<const CapturedFrame>) {
      std::lock_guard guard(counted.mutex);
      ++counted.frames;
    };
    handlers.stopped = [&counted](const std::string& reason) {
      std::lock_guard guard(counted.mutex);
      counted.stopped = reason;
    };
    if (made->start({own, 512, 384, 30, true}, handlers))
      return nullptr;
    return made;
  }

  // Once `own` is made again after unlock, a window on it: the compositor sends a new monitor's
  // first picture only when the stream is ready for it, and a still screen sends no other.
  std::unique_ptr<test::WaylandTestClient> showOn(DisplayID own) {
    if (!testing::eventually([&] { return !system->waitsForUnlock(own); }, 10s))
      return nullptr;
    const auto frame = system->bounds(own);
    if (!frame)
      return nullptr;
    std::string problem;
    auto client = test::WaylandTestClient::start(
        *compositor, 0x20C040, problem, false,
        std::pair{static_cast<int>(frame->x), static_cast<int>(frame->y)});
    EXPECT_TRUE(client) << problem;
    return client;
  }

  std::unique_ptr<test::StandInScreenSaver> saver;
  std::shared_ptr<DesktopLockWatch> lock;
  std::shared_ptr<MutterDisplayConfig> system;
  std::vector<DisplayID> physical;
  std::shared_ptr<HostDisplayManager> manager;
};

// A device asking for a screen of its own while locked gets it, with no fallback to the monitor:
// nothing is asked of the compositor and nothing is logged as refused until unlock, when the
// monitor is made at the device's size and its pictures reach the capture started meanwhile.
TEST_F(MutterVirtualDisplayLockTest, ADisplayAskedForWhileLockedIsMadeAtUnlock) {
  ASSERT_NO_FATAL_FAILURE(setLocked(true));
  testing::LogLines lines("display");
  const auto own = prepareOwn();
  ASSERT_TRUE(own) << "the device was shown another screen";
  onMain([&] { EXPECT_TRUE(manager->hasVirtualDisplay()); });
  EXPECT_TRUE(system->waitsForUnlock(*own));
  EXPECT_TRUE(system->isOwnVirtualDisplay(*own));
  EXPECT_EQ(system->bounds(*own), (ScreenRect{1280, 0, 1024, 768}));
  Counted counted;
  const auto reading = capture(*own, counted);
  ASSERT_TRUE(reading);
  // An unlocked request makes its monitor within a second; a second more shows none is asked.
  EXPECT_FALSE(testing::eventually([&] { return compositor->remoteDesktopSessions() != 0; }, 1s))
      << "a virtual monitor was asked for while locked";
  EXPECT_EQ(system->monitors().size(), 1u);
  EXPECT_EQ(lines.count("refused"), 0u);
  EXPECT_EQ(lines.count("unavailable"), 0u);

  ASSERT_NO_FATAL_FAILURE(setLocked(false));
  const auto client = showOn(*own);
  ASSERT_TRUE(client) << "the device's screen was not made after unlock";
  EXPECT_TRUE(testing::eventually([&] { return counted.count() > 0; }, 10s))
      << compositor->log("mutter.log");
  EXPECT_EQ(system->monitors().size(), 2u);
  const auto frame = system->bounds(*own);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024);
  EXPECT_EQ(frame->height, 768);
  reading->stop();
  std::lock_guard guard(counted.mutex);
  EXPECT_EQ(counted.stopped, std::nullopt);
}

// A screen the device is shown when the lock comes: the shell's end of its stream (played here
// by the compositor going and coming back) leaves it waiting, with nothing asked of the
// compositor; after unlock its monitor is back, its pictures go on to the same capture without
// it stopping, and input lands on it.
TEST_F(MutterVirtualDisplayLockTest, ADisplayTheLockEndedIsMadeAgainAfterUnlock) {
  const auto own = prepareOwn();
  ASSERT_TRUE(own);
  Counted counted;
  const auto reading = capture(*own, counted);
  ASSERT_TRUE(reading);
  const auto first = showOn(*own);
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::eventually([&] { return counted.count() > 0; }, 10s));

  ASSERT_NO_FATAL_FAILURE(setLocked(true));
  compositor->killCompositor();
  EXPECT_TRUE(testing::eventually([&] { return system->waitsForUnlock(*own); }, 5s));
  std::string problem;
  ASSERT_TRUE(compositor->restartCompositor(problem)) << problem;
  EXPECT_FALSE(testing::eventually([&] { return compositor->remoteDesktopSessions() != 0; }, 1s))
      << "a virtual monitor was asked for while locked";
  EXPECT_TRUE(system->isOwnVirtualDisplay(*own));
  const int before = counted.count();

  ASSERT_NO_FATAL_FAILURE(setLocked(false));
  const auto client = showOn(*own);
  ASSERT_TRUE(client) << "the device's screen was not made after unlock";
  EXPECT_TRUE(testing::eventually([&] { return counted.count() > before; }, 10s))
      << compositor->log("mutter.log");
  EXPECT_EQ(system->monitors().size(), 2u);
  // The input session follows the monitor made again.
  auto poster = MutterEventPoster::create(compositor->busAddress(), system, lock);
  ASSERT_TRUE(poster);
  const auto frame = system->bounds(*own);
  ASSERT_TRUE(frame);
  EXPECT_EQ(poster->bounds(*own), frame);
  reading->stop();
  std::lock_guard guard(counted.mutex);
  EXPECT_EQ(counted.stopped, std::nullopt);
}

// The compositor paints a new monitor once, as it adds it; when that picture came before the
// stream could take it, a still desktop sends no other. Such a monitor is made again, and the
// capture, with nothing shown on the monitor, gets the new one's pictures without stopping.
TEST_F(MutterVirtualDisplayLockTest, AMonitorWhoseFirstPictureWasLostIsMadeAgain) {
  testing::LogLines lines("display");
  system->loseNextMonitorsPicturesForTesting();
  const auto own = prepareOwn();
  ASSERT_TRUE(own);
  Counted counted;
  const auto reading = capture(*own, counted);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(testing::eventually([&] { return counted.count() > 0; }, 10s))
      << compositor->log("mutter.log");
  EXPECT_EQ(lines.count("made again"), 1u);
  EXPECT_EQ(system->monitors().size(), 2u);
  const auto frame = system->bounds(*own);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024);
  reading->stop();
  std::lock_guard guard(counted.mutex);
  EXPECT_EQ(counted.stopped, std::nullopt);
}

// Fill Screen asked for while locked: the device gets its screen with the monitor mirroring it,
// not a fallback; the compositor's layout is left alone until unlock, when the monitor mirrors the
// device's screen made then, and the layout from before comes back when the display goes.
TEST_F(MutterVirtualDisplayLockTest, FillScreenAskedForWhileLockedMirrorsAfterUnlock) {
  const auto before = currentMonitorsConfig(*system->layout());
  ASSERT_NO_FATAL_FAILURE(setLocked(true));
  const auto result = prepare(*manager, ScreenSize{1280, 720, 1}, true);
  ASSERT_TRUE(result);
  const auto* choice = std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result);
  ASSERT_TRUE(choice && *choice && (*choice)->displayID);
  EXPECT_TRUE((*choice)->fillsScreen);
  const DisplayID own = *(*choice)->displayID;
  EXPECT_TRUE(system->waitsForUnlock(own));
  EXPECT_EQ(system->mirroredDisplay(physical.front()), own);
  EXPECT_EQ(compositor->remoteDesktopSessions(), 0);
  EXPECT_EQ(currentMonitorsConfig(*system->layout()), before);

  ASSERT_NO_FATAL_FAILURE(setLocked(false));
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto now = system->layout();
        return !system->waitsForUnlock(own) && now && now->logical.size() == 1 &&
               now->logical[0].connectors.size() == 2;
      },
      10s));
  EXPECT_EQ(system->mirroredDisplay(physical.front()), own);
  onMain([&] { manager->releaseVirtualDisplay(); });
  EXPECT_TRUE(
      testing::eventually([&] { return currentMonitorsConfig(*system->layout()) == before; }, 5s));
}

} // namespace
} // namespace tamberlyn
