// Screen capture from a private Xvfb through the real encoder and the kit's decoder: what an X
// client draws is what a device decodes, the run names the monitor it captures, and a monitor
// that goes away ends the run through its stop callback.
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_sample_builder.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen_capture.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/scoped_state.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "platform/linux/x11_monitors.h"
#include "tests/platform/support/x_desktop.h"

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

struct Colour {
  int red, green, blue;
};

// Fills a rectangle of the root window, as a desktop's background would.
void fill(X11Connection& x, int left, int top, int width, int height, Colour colour) {
  Display* d = x.display();
  GC gc = XCreateGC(d, x.rootWindow(), 0, nullptr);
  XSetForeground(d, gc,
                 (static_cast<unsigned long>(colour.red) << 16) |
                     (static_cast<unsigned long>(colour.green) << 8) |
                     static_cast<unsigned long>(colour.blue));
  XFillRectangle(d, x.rootWindow(), gc, left, top, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
}

// Decodes what a streamer sends, as the device does; thread-safe.
class Viewer {
public:
  void packet(const VideoPacket& packet) {
    std::lock_guard lock(mutex_);
    if (auto sample = samples_.sampleBuffer(packet))
      decoder_.decode(*sample);
  }
  std::optional<Picture> last() {
    std::lock_guard lock(mutex_);
    return picture_;
  }
  // The colour at (x, y) of the last picture (BT.709 limited range).
  std::optional<Colour> at(int x, int y) {
    std::lock_guard lock(mutex_);
    if (!picture_ || x >= picture_->width() || y >= picture_->height())
      return std::nullopt;
    const Picture& p = *picture_;
    const double luma = (p.plane(0)[y * p.stride(0) + x] - 16) * 255.0 / 219.0;
    const std::uint8_t* chroma = p.plane(1) + (y / 2) * p.stride(1) + (x / 2) * 2;
    const double cb = (chroma[0] - 128) * 255.0 / 224.0;
    const double cr = (chroma[1] - 128) * 255.0 / 224.0;
    auto clamp = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
    return Colour{clamp(luma + 1.5748 * cr), clamp(luma - 0.1873 * cb - 0.4681 * cr),
                  clamp(luma + 1.8556 * cb)};
  }

private:
  std::mutex mutex_;
  VideoSampleBuilder samples_;
  std::optional<Picture> picture_;
  VideoDecoder decoder_{[this](const Picture& picture, MediaTime) { picture_ = picture; }};
};

bool near(const std::optional<Colour>& got, Colour want) {
  constexpr int tolerance = 16;
  return got && std::abs(got->red - want.red) <= tolerance &&
         std::abs(got->green - want.green) <= tolerance &&
         std::abs(got->blue - want.blue) <= tolerance;
}

class X11CaptureTest : public test::XConnectedTest<X11CaptureTest> {
protected:
  // 640 × 480: captured at 320 × 240 with a longest side of 320.
  static void SetUpTestSuite() { startServer("640x480x24"); }

  void SetUp() override {
    XConnectedTest::SetUp();
    if (serverMissing())
      return;
    // Grabbing on a queue of its own, as the host does, beside the encoding on the video queue.
    capture = X11ScreenCapture::open(video, std::nullopt, grab);
    ASSERT_TRUE(capture);
  }

  // A streamer of `source`, or of the test's own capture.
  std::shared_ptr<CaptureScreenStreamer>
  makeStreamer(std::shared_ptr<ScreenCaptureSource> source = nullptr) {
    CaptureScreenStreamer::Dependencies deps;
    deps.videoQueue = video;
    deps.capture = source ? std::move(source) : capture;
    deps.makeEncoder = kitFrameEncoderFactory();
    deps.codec = VideoCodec::h264;
    auto streamer = CaptureScreenStreamer::create(std::move(deps));
    ScreenStreamer::Callbacks callbacks;
    callbacks.configuration = [this](const ScreenStreamer::Configuration& c) {
      std::lock_guard lock(mutex);
      configurations.push_back(c);
    };
    callbacks.video = [this](const VideoPacket& packet) { viewer.packet(packet); };
    callbacks.stopped = [this](const std::string& error) {
      std::lock_guard lock(mutex);
      stops.push_back(error);
    };
    streamer->setCallbacks(std::move(callbacks));
    return streamer;
  }

  std::optional<std::string> start(ScreenStreamer& streamer, std::optional<DisplayID> display) {
    std::mutex done;
    std::optional<std::optional<std::string>> result;
    streamer.start(320, display, 30, false, {}, [&](std::optional<std::string> error) {
      std::lock_guard lock(done);
      result = std::move(error);
    });
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard lock(done);
          return result.has_value();
        },
        10s));
    std::lock_guard lock(done);
    return result ? *result : std::optional<std::string>("did not start");
  }

  void stop(ScreenStreamer& streamer) {
    std::atomic<bool> stopped = false;
    streamer.stop([&] { stopped = true; });
    EXPECT_TRUE(test::eventually([&] { return stopped.load(); }, 10s));
  }

  ThreadExecutor videoQueue{"test.capture.video"};
  std::shared_ptr<Executor> video{&videoQueue, [](Executor*) {}};
  ThreadExecutor grabQueue{"test.capture.grab"};
  std::shared_ptr<Executor> grab{&grabQueue, [](Executor*) {}};
  std::shared_ptr<X11ScreenCapture> capture;
  Viewer viewer;
  std::mutex mutex;
  std::vector<ScreenStreamer::Configuration> configurations;
  std::vector<std::string> stops;
};

TEST_F(X11CaptureTest, WhatIsDrawnIsWhatTheDeviceDecodes) {
  if (serverMissing())
    return;
  fill(*x, 0, 0, 320, 240, {255, 0, 0});
  fill(*x, 320, 0, 320, 240, {0, 255, 0});
  fill(*x, 0, 240, 320, 240, {0, 0, 255});
  fill(*x, 320, 240, 320, 240, {255, 255, 255});
  auto streamer = makeStreamer();
  ASSERT_EQ(start(*streamer, std::nullopt), std::nullopt);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].width, 320);
    EXPECT_EQ(configurations[0].height, 240);
    // The screen's own monitor, by its output: never 0.
    const auto main = x11::chooseMonitor(x->display(), std::nullopt);
    ASSERT_TRUE(main);
    EXPECT_EQ(configurations[0].displayID, main->id);
    EXPECT_NE(main->id, 0u);
  }
  EXPECT_TRUE(test::eventually(
      [&] {
        return near(viewer.at(80, 60), {255, 0, 0}) && near(viewer.at(240, 60), {0, 255, 0}) &&
               near(viewer.at(80, 180), {0, 0, 255}) && near(viewer.at(240, 180), {255, 255, 255});
      },
      10s));

  // A change reaches the device too.
  fill(*x, 0, 0, 640, 480, {255, 128, 0});
  EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), {255, 128, 0}); }, 10s));
  stop(*streamer);
}

// A capture ended and the next one opened, as sessions follow each other: the next one shows
// the screen as it is now, not as the last one left it.
TEST_F(X11CaptureTest, TheNextCaptureShowsTheScreenAsItIsNow) {
  if (serverMissing())
    return;
  fill(*x, 0, 0, 640, 480, {255, 0, 0});
  auto streamer = makeStreamer();
  ASSERT_EQ(start(*streamer, std::nullopt), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), {255, 0, 0}); }, 10s));
  stop(*streamer);
  streamer.reset();
  capture.reset();
  testing::runOn(*grab, [] {}); // the ended capture has let go of its grab side on its queue

  fill(*x, 0, 0, 640, 480, {0, 0, 255});
  capture = X11ScreenCapture::open(video, std::nullopt, grab);
  ASSERT_TRUE(capture);
  streamer = makeStreamer();
  ASSERT_EQ(start(*streamer, std::nullopt), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), {0, 0, 255}); }, 10s));
  fill(*x, 0, 0, 640, 480, {0, 255, 0});
  EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), {0, 255, 0}); }, 10s));
  stop(*streamer);
}

// Devices reconnecting the moment their last session ended: each capture is opened on the
// session's queue while the one before still closes its connection on the grab queue. Each one
// shows the screen, and the process carries on (an X connection set up on one thread as the last
// other one using MIT-SHM closed on another corrupted the heap, in builds without sanitizers:
// within a few dozen captures).
TEST_F(X11CaptureTest, CapturesOpenedAsTheLastOneClosesEachShowTheScreen) {
  if (serverMissing())
    return;
  fill(*x, 0, 0, 640, 480, {0, 160, 255});
  capture.reset();
  ThreadExecutor sessionQueue("test.capture.session");
  constexpr int captures = 60;
  for (int round = 0; round < captures; ++round) {
    SCOPED_TRACE(round);
    auto next = testing::runOn(sessionQueue,
                               [&] { return X11ScreenCapture::open(video, std::nullopt, grab); });
    ASSERT_TRUE(next);
    std::mutex frameMutex;
    std::shared_ptr<const CapturedFrame> frame;
    ScreenCaptureSource::Handlers handlers;
    handlers.frame = [&](std::shared_ptr<const CapturedFrame> arrived) {
      std::lock_guard lock(frameMutex);
      frame = std::move(arrived);
    };
    ASSERT_EQ(
        testing::runOn(*video,
                       [&]() -> std::optional<std::string> {
                         const auto target = next->findDisplay(std::nullopt);
                         if (!target)
                           return std::string("no display");
                         return next->start({target->displayID, 320, 240, 60, false}, handlers);
                       }),
        std::nullopt);
    ASSERT_TRUE(test::eventually(
        [&] {
          std::lock_guard lock(frameMutex);
          return frame != nullptr;
        },
        10s));
    {
      std::lock_guard lock(frameMutex);
      EXPECT_EQ(frame->width, 320);
      EXPECT_EQ(frame->height, 240);
    }
    // Stopped and let go on the video queue, as a streamer does: its connection closes on the
    // grab queue while the next one opens.
    testing::runOn(*video, [&] { next->stop(); });
    video->post([ended = std::move(next)] {});
  }
  testing::runOn(*video, [] {});
}

// Streams one after another through a keeper, as the app's sessions follow each other: the next
// stream uses the capture the last one let go, and shows the screen as it is now and the changes
// after it (nothing of the last run's picture or damage is used again).
TEST_F(X11CaptureTest, AKeptCaptureShowsTheScreenAsItIsNowAndItsChanges) {
  if (serverMissing())
    return;
  const auto keeper = X11CaptureKeeper::create(video, std::nullopt, grab);
  const Colour colours[] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 0}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Colour before = colours[2 * run];
    const Colour after = colours[2 * run + 1];
    fill(*x, 0, 0, 640, 480, before);
    EXPECT_EQ(keeper->holdsOne(), run > 0);
    auto streamer = makeStreamer(keeper->take());
    EXPECT_FALSE(keeper->holdsOne());
    ASSERT_EQ(start(*streamer, std::nullopt), std::nullopt);
    EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), before); }, 10s));
    fill(*x, 0, 0, 640, 480, after);
    EXPECT_TRUE(test::eventually([&] { return near(viewer.at(160, 120), after); }, 10s));
    stop(*streamer);
    streamer.reset();
    EXPECT_TRUE(keeper->holdsOne());
  }
}

TEST_F(X11CaptureTest, AMonitorThatGoesAwayEndsTheRun) {
  if (serverMissing())
    return;
  const Atom name = test::setMonitor(*x, "CAPTURE-TEST-1", {0, 0, 320, 240, 80, 60});

  auto streamer = makeStreamer();
  ASSERT_EQ(start(*streamer, static_cast<DisplayID>(name)), std::nullopt);
  test::removeMonitor(*x, name);
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return stops.size() == 1;
      },
      10s));
  stop(*streamer);
}

// A capture's first picture is read in bands of rows, the frames after it through the shared
// segment: both give the same picture, scaled, with the pointer drawn across a band's edge.
TEST_F(X11CaptureTest, TheFirstPictureReadInBandsIsTheSameAsTheFramesAfterIt) {
  if (serverMissing())
    return;
  // A detailed picture, where a seam between bands would show.
  Display* d = x->display();
  std::vector<std::uint32_t> pixels(640 * 480);
  std::uint32_t noise = 7;
  for (auto& pixel : pixels) {
    noise = noise * 1664525u + 1013904223u;
    pixel = noise >> 8;
  }
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), 640, 480, 32, 640 * 4);
  ASSERT_TRUE(image);
  GC gc = XCreateGC(d, x->rootWindow(), 0, nullptr);
  XPutImage(d, x->rootWindow(), gc, image, 0, 0, 0, 0, 640, 480);
  XFreeGC(d, gc);
  image->data = nullptr; // the vector's
  XDestroyImage(image);
  // The pointer across row 64, an edge between bands.
  XWarpPointer(d, 0, x->rootWindow(), 0, 0, 0, 0, 300, 62);
  XSync(d, False);

  // Scaled to a stream's size, and at the monitor's own size (converted without scaling).
  for (const auto& size : {std::pair{480, 360}, std::pair{640, 480}}) {
    // Named copies: a structured binding cannot be captured by the lambdas below in clang 14.
    const int width = size.first;
    const int height = size.second;
    SCOPED_TRACE(width);
    if (width == 640) {
      capture = X11ScreenCapture::open(video, std::nullopt, grab);
      ASSERT_TRUE(capture);
    }
    std::mutex arrived;
    std::vector<std::shared_ptr<const CapturedFrame>> frames;
    ScreenCaptureSource::Handlers handlers;
    handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
      std::lock_guard lock(arrived);
      frames.push_back(std::move(frame));
    };
    auto count = [&] {
      std::lock_guard lock(arrived);
      return frames.size();
    };
    const auto target = capture->findDisplay(std::nullopt);
    ASSERT_TRUE(target);
    const auto started = testing::runOn(*video, [&] {
      return capture->start({target->displayID, width, height, 60, true}, handlers);
    });
    ASSERT_FALSE(started);
    ASSERT_TRUE(test::eventually([&] { return count() >= 1; }, 10s));
    // An unchanged size asks for the next frame, which comes through the segment.
    testing::runOn(*video, [&] { capture->update(width, height); });
    ASSERT_TRUE(test::eventually([&] { return count() >= 2; }, 10s));
    testing::runOn(*video, [&] { capture->stop(); });

    const CapturedFrame& first = *frames[0];
    const CapturedFrame& next = *frames[1];
    ASSERT_EQ(first.width, width);
    ASSERT_EQ(next.width, width);
    ASSERT_EQ(first.height, next.height);
    int differing = 0;
    for (std::size_t plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? first.height : first.height / 2;
      const int columns = plane == 0 ? first.width : first.width / 2;
      for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
          const int a = first.planes[plane][row * first.strides[plane] + column];
          const int b = next.planes[plane][row * next.strides[plane] + column];
          if (std::abs(a - b) > 1)
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST_F(X11CaptureTest, AnUnknownDisplayIsNoDisplay) {
  if (serverMissing())
    return;
  auto streamer = makeStreamer();
  EXPECT_EQ(start(*streamer, 0x7ffffff0u), std::string(ScreenStreamer::noDisplayMessage));
}

} // namespace
} // namespace tamberlyn

namespace tamberlyn {
namespace {

// A server of the test's own, which each test may take away, and the capture's queue.
class X11CaptureLossTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    if (auto started = test::XvfbServer::start(problem, "640x480x24"))
      server.emplace(std::move(*started));
    if (!server) {
      if (test::runningInCI())
        FAIL() << problem;
      GTEST_SKIP() << problem;
    }
  }

  // Starts `capture` of the server's screen on the queue, counting its frames in `frames`; why
  // it could not start.
  std::optional<std::string> startCounting(ScreenCaptureSource& capture) {
    counting.frame = [this](std::shared_ptr<const CapturedFrame>) { ++frames; };
    return testing::runOn(*video, [&] {
      auto target = capture.findDisplay(std::nullopt);
      return target ? capture.start({target->displayID, 320, 240, 30, true}, counting)
                    : std::optional<std::string>("no display");
    });
  }

  // The server's start points DISPLAY at it; the display before comes back when the test ends.
  const char* previous = std::getenv("DISPLAY");
  testing::ScopedEnvironmentVariable display{
      "DISPLAY", previous ? std::optional<std::string>(previous) : std::nullopt};
  std::optional<test::XvfbServer> server;
  ThreadExecutor queue{"test.capture.video"};
  std::shared_ptr<Executor> video{&queue, [](Executor*) {}};
  std::atomic<int> frames = 0;
  ScreenCaptureSource::Handlers counting;
};

TEST_F(X11CaptureLossTest, ALostServerEndsTheCaptureNotTheProcess) {
  auto capture = X11ScreenCapture::open(video, server->displayName());
  ASSERT_TRUE(capture);
  std::mutex mutex;
  std::vector<std::string> stops;
  std::atomic<int> frames = 0;
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame>) { ++frames; };
  handlers.stopped = [&](const std::string& reason) {
    std::lock_guard lock(mutex);
    stops.push_back(reason);
  };
  std::promise<std::optional<std::string>> started;
  video->post([&] {
    auto target = capture->findDisplay(std::nullopt);
    started.set_value(target ? capture->start({target->displayID, 320, 240, 30, true}, handlers)
                             : std::optional<std::string>("no display"));
  });
  ASSERT_EQ(started.get_future().get(), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return frames > 0; }, 10s));

  server.reset(); // the server goes away under the capture
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return stops.size() == 1;
      },
      10s));
  std::promise<void> released;
  video->post([&] {
    capture.reset();
    released.set_value();
  });
  released.get_future().get();
}

// Right after a capture of a display ended, its server goes away: the next capture of that
// display finds no server (nothing of the ended one's connection is used again).
TEST_F(X11CaptureLossTest, NothingKeptOutlivesItsServer) {
  const std::string name = server->displayName();
  auto capture = X11ScreenCapture::open(video, name);
  ASSERT_TRUE(capture);
  ASSERT_EQ(startCounting(*capture), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return frames > 0; }, 10s));
  testing::runOn(*video, [&] { capture.reset(); }); // ended

  server.reset();
  // No capture may come from a connection kept from before. A test running beside this one may
  // start its own server on the freed number at once: a capture is then one of that server.
  const auto again = X11ScreenCapture::open(video, name);
  if (again) {
    EXPECT_TRUE(X11Connection::open(name)) << "a capture outlived its server";
  }
}

// A capture kept for the next stream whose server then goes away is not lent again: the next
// stream gets none, or one of a server started since on that number that finds its display.
TEST_F(X11CaptureLossTest, AKeptCaptureOfALostServerIsNotLentAgain) {
  const auto keeper = X11CaptureKeeper::create(video, server->displayName(), video);
  auto capture = keeper->take();
  ASSERT_TRUE(capture);
  ASSERT_EQ(startCounting(*capture), std::nullopt);
  EXPECT_TRUE(test::eventually([&] { return frames > 0; }, 10s));
  testing::runOn(*video, [&] {
    capture->stop();
    capture.reset();
  });
  ASSERT_TRUE(keeper->holdsOne());

  server.reset();
  auto again = keeper->take();
  if (again) {
    EXPECT_TRUE(testing::runOn(*video, [&] { return again->findDisplay(std::nullopt); }))
        << "a kept capture outlived its server";
  }
  // The lost server's capture is let go on the queue, where Xlib keeps that connection's lock:
  // closing it on this thread once the queue has ended would wait for good.
  again.reset();
  testing::runOn(*video, [] {});
}

} // namespace
} // namespace tamberlyn
