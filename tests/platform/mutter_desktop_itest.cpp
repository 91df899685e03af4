// The GNOME Wayland backends against a private headless compositor with one 1280 × 720 virtual
// monitor: the monitor list from its display configuration, a monitor streamed through PipeWire,
// the pointer moved by the event poster (seen in the stream, where the compositor draws it), and
// the compositor going away mid-run.
#include "kit/runtime/asio_executor.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_event_poster.h"
#include "platform/linux/mutter_pasteboard.h"
#include "platform/linux/mutter_screen_capture.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/support/ci.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// The frames a capture delivered, and how it ended.
struct Received {
  std::mutex lock;
  std::shared_ptr<const CapturedFrame> last;
  int frames = 0;
  std::optional<std::string> stopped;

  ScreenCaptureSource::Handlers handlers() {
    ScreenCaptureSource::Handlers h;
    h.frame = [this](std::shared_ptr<const CapturedFrame> frame) {
      std::lock_guard guard(lock);
      last = std::move(frame);
      ++frames;
    };
    h.stopped = [this](const std::string& reason) {
      std::lock_guard guard(lock);
      stopped = reason;
    };
    return h;
  }
  int count() {
    std::lock_guard guard(lock);
    return frames;
  }
  std::shared_ptr<const CapturedFrame> frame() {
    std::lock_guard guard(lock);
    return last;
  }
  std::optional<std::string> end() {
    std::lock_guard guard(lock);
    return stopped;
  }
};

class MutterDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    compositor = test::MutterCompositor::start(problem);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
  }

  std::unique_ptr<test::MutterCompositor> compositor;
  ThreadExecutor video{"test.mutter.video"};
};

TEST_F(MutterDesktopTest, TheMonitorListComesFromTheDisplayConfiguration) {
  auto displays = MutterDisplayConfig::open(compositor->busAddress());
  ASSERT_TRUE(displays);
  const auto monitors = displays->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].connector, "Meta-0");
  EXPECT_EQ(monitors[0].width, 1280);
  EXPECT_EQ(monitors[0].height, 720);
  const auto id = MutterDisplayConfig::displayID("Meta-0");
  EXPECT_EQ(displays->onlineDisplays(), std::vector<DisplayID>{id});
  EXPECT_EQ(displays->mainDisplay(), id);
  EXPECT_EQ(displays->bounds(id), (ScreenRect{0, 0, 1280, 720}));
  EXPECT_EQ(displays->currentMode(id)->pixelWidth, 1280);
  EXPECT_EQ(displays->name(id), "MetaVendor");
  EXPECT_EQ(displays->identifier(id), "0-0-" + std::to_string(id == 1 ? 0 : id));
  EXPECT_FALSE(displays->bounds(id + 1));
  // Nothing is mirrored here, and the monitors keep their modes.
  EXPECT_EQ(displays->configureMirroring({id}, 0), 0);
  EXPECT_NE(displays->configureMirroring({id}, id), 0);
}

TEST_F(MutterDesktopTest, AMonitorIsStreamedAtTheRequestedSizeAndThePointerShowsWhereItWasMoved) {
  auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                           compositor->busAddress());
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(std::nullopt);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pixelWidth, 1280);
  EXPECT_EQ(target->pixelHeight, 720);
  Received received;
  ASSERT_EQ(capture->start({target->displayID, 640, 360, 30, true}, received.handlers()),
            std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return received.count() > 0; }, 10s));
  auto frame = received.frame();
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 360);

  // Luma over a square around a point (in frame pixels).
  const auto around = [](const CapturedFrame& f, int cx, int cy) {
    int total = 0;
    for (int y = cy - 12; y < cy + 12; ++y)
      for (int x = cx - 12; x < cx + 12; ++x)
        total += f.planes[0][y * f.strides[0] + x];
    return total;
  };
  // No pointer yet; the desktop's background is a still gradient.
  const int whereBefore = around(*frame, 500 + 8, 300 + 8);
  const int elsewhere = around(*frame, 100, 100);

  // The pointer, drawn in by the compositor, moves where the poster sends it.
  auto poster = MutterEventPoster::create(compositor->busAddress());
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->bounds(0), (ScreenRect{0, 0, 1280, 720}));
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  move.x = 1000;
  move.y = 600;
  poster->post(move);
  const auto base = received.count();
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto f = received.frame();
        return received.count() > base && around(*f, 500 + 8, 300 + 8) != whereBefore;
      },
      10s))
      << "the pointer never showed at (1000, 600)";
  EXPECT_EQ(around(*received.frame(), 100, 100), elsewhere);
  capture->stop();
  EXPECT_EQ(received.end(), std::nullopt);
}

// The host's pasteboard and another program's clipboard (a second session of the compositor's,
// as a remote-desktop client would hold one): text and pictures both ways, each change counted
// once.
TEST_F(MutterDesktopTest, TheClipboardCarriesTextAndPicturesBothWays) {
  auto host = MutterPasteboard::open(1 << 20, compositor->busAddress());
  auto other = MutterPasteboard::open(1 << 20, compositor->busAddress());
  ASSERT_TRUE(host && other);
  const std::string text = "Grüße – 你好 🙂";
  const auto otherBefore = other->changeCount();
  const auto counted = host->write({text, std::nullopt, false});
  EXPECT_EQ(host->changeCount(), counted);
  ASSERT_TRUE(testing::eventually([&] { return other->changeCount() > otherBefore; }, 5s));
  EXPECT_EQ(other->read(), (PasteboardContents{text, std::nullopt, false}));
  EXPECT_EQ(host->read().text, text);
  EXPECT_EQ(host->changeCount(), counted) << "our own write was counted twice";

  const Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0};
  other->write({std::string("caption"), png, true});
  ASSERT_TRUE(testing::eventually([&] { return host->changeCount() > counted; }, 5s));
  EXPECT_EQ(host->read(), (PasteboardContents{std::string("caption"), png, true}));
}

TEST_F(MutterDesktopTest, TheCompositorGoingAwayEndsTheRunCleanly) {
  auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                           compositor->busAddress());
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(std::nullopt);
  ASSERT_TRUE(target);
  Received received;
  ASSERT_EQ(capture->start({target->displayID, 640, 360, 30, false}, received.handlers()),
            std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return received.count() > 0; }, 10s));
  compositor->killCompositor();
  ASSERT_TRUE(testing::eventually([&] { return received.end().has_value(); }, 10s));
  EXPECT_EQ(received.end(), std::string(MutterScreenCapture::compositorGone));
  // A new run answers an error, never hangs.
  EXPECT_NE(capture->start({target->displayID, 640, 360, 30, false}, received.handlers()),
            std::nullopt);
  capture->stop();
}

} // namespace
} // namespace tamberlyn
