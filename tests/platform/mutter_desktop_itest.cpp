// The GNOME Wayland backends against a private headless compositor with one 1280 × 720 virtual
// monitor: the monitor list from its display configuration, a monitor streamed through PipeWire
// with a real Wayland client's colour in it, the pointer moved by the event poster (seen in the
// stream, where the compositor draws it, and by the client), keys and typed text reaching the
// client, and the compositor going away mid-run.
#include "kit/runtime/asio_executor.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_event_poster.h"
#include "platform/linux/mutter_pasteboard.h"
#include "platform/linux/mutter_remote_session.h"
#include "platform/linux/mutter_screen_capture.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/wayland_test_client.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>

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

// The colour the test client fills its window with, and its BT.709 limited-range Y, Cb and Cr
// (as the capture converts full-range RGB).
constexpr std::uint32_t clientColour = 0x20C040;
std::array<double, 3> limitedRangeYCbCr(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * y / 255, 128 + 224 * ((b - y) / 1.8556) / 255,
          128 + 224 * ((r - y) / 1.5748) / 255};
}

class MutterDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    compositor = test::MutterCompositor::start(problem);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
  }

  // The test client, shown fullscreen on the monitor.
  void showClient() {
    std::string problem;
    client = test::WaylandTestClient::start(*compositor, clientColour, problem);
    ASSERT_TRUE(client) << problem << "; the compositor's log: " << compositor->log("mutter.log");
  }

  // A capture of the compositor's monitor, started at `width` × `height` into `received`;
  // nothing (with the failure recorded) when it could not be.
  std::shared_ptr<MutterScreenCapture>
  startCapture(Received& received, std::int64_t width, std::int64_t height, std::int64_t rate,
               bool showsCursor, std::shared_ptr<MutterDisplayConfig> displays = nullptr) {
    auto capture = MutterScreenCapture::open(std::shared_ptr<Executor>(&video, [](Executor*) {}),
                                             compositor->busAddress(), std::move(displays));
    const auto target = capture ? capture->findDisplay(std::nullopt) : std::nullopt;
    if (!target) {
      ADD_FAILURE() << "no capture of the compositor's monitor";
      return nullptr;
    }
    const auto problem =
        capture->start({target->displayID, width, height, rate, showsCursor}, received.handlers());
    if (problem) {
      ADD_FAILURE() << *problem;
      return nullptr;
    }
    if (!testing::eventually([&] { return received.count() > 0; }, 10s)) {
      ADD_FAILURE() << "no frame came";
      return nullptr;
    }
    return capture;
  }

  std::unique_ptr<test::MutterCompositor> compositor;
  std::unique_ptr<test::WaylandTestClient> client;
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
  showClient();
  ASSERT_TRUE(client->saw("shown 1280x720")) << client->said();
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
  // When the compositor's picture came, when its conversion began and when it ended, in order:
  // what a picture's delay is made of.
  EXPECT_NE(frame->times.grabStarted, std::chrono::steady_clock::time_point{});
  EXPECT_LE(frame->times.grabStarted, frame->times.grabbed);
  EXPECT_LE(frame->times.grabbed, frame->times.converted);

  // Luma over a square around a point (in frame pixels).
  const auto around = [](const CapturedFrame& f, int cx, int cy) {
    int total = 0;
    for (int y = cy - 12; y < cy + 12; ++y)
      for (int x = cx - 12; x < cx + 12; ++x)
        total += f.planes[0][y * f.strides[0] + x];
    return total;
  };
  // The client's colour fills the monitor, as the capture converts it, once the compositor's
  // animation of the new window has ended.
  const auto expected = limitedRangeYCbCr(clientColour);
  const std::pair<int, int> points[] = {{320, 180}, {20, 20}, {620, 340}};
  const auto colourAt = [&](const CapturedFrame& f, int x, int y) {
    return std::array<int, 3>{f.planes[0][y * f.strides[0] + x],
                              f.planes[1][y / 2 * f.strides[1] + x / 2],
                              f.planes[2][y / 2 * f.strides[2] + x / 2]};
  };
  const auto showsTheClient = [&](const CapturedFrame& f) {
    return std::all_of(std::begin(points), std::end(points), [&](const auto& point) {
      const auto colour = colourAt(f, point.first, point.second);
      for (int plane = 0; plane < 3; ++plane)
        if (std::abs(colour[plane] - expected[plane]) > 3)
          return false;
      return true;
    });
  };
  bool shown = testing::eventually([&] { return showsTheClient(*received.frame()); }, 5s);
  // Under load the compositor can send one picture from the middle of the window's opening and,
  // having nothing more to redraw, no other; a stream started afresh begins with the screen as
  // it stands.
  for (int restart = 0; !shown && restart < 2; ++restart) {
    ASSERT_EQ(capture->start({target->displayID, 640, 360, 30, true}, received.handlers()),
              std::nullopt);
    shown = testing::eventually([&] { return showsTheClient(*received.frame()); }, 5s);
  }
  frame = received.frame();
  for (const auto& [x, y] : points) {
    SCOPED_TRACE(::testing::Message() << "at " << x << ", " << y);
    const auto colour = colourAt(*frame, x, y);
    EXPECT_NEAR(colour[0], expected[0], 3);
    EXPECT_NEAR(colour[1], expected[1], 3);
    EXPECT_NEAR(colour[2], expected[2], 3);
  }
  ASSERT_TRUE(shown);

  // No pointer yet. The places below are compared with the client's own colour, not with an
  // earlier frame: under load that frame can still be part of the window's opening fade.
  const int clientColourAround = static_cast<int>(24 * 24 * expected[0]);
  const auto showsClientColour = [&](int total) {
    return std::abs(total - clientColourAround) <= 24 * 24 * 3;
  };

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
        return received.count() > base && !showsClientColour(around(*f, 500 + 8, 300 + 8));
      },
      10s))
      << "the pointer never showed at (1000, 600)";
  EXPECT_TRUE(showsClientColour(around(*received.frame(), 100, 100)));
  // The client under it was told so, at the same point.
  EXPECT_TRUE(client->waitForLine("pointer 1000 600", 5s)) << client->said();

  // At the monitor's own size, converted without scaling, from the next change on.
  capture->update(1280, 720);
  move.x = 200;
  move.y = 100;
  poster->post(move);
  ASSERT_TRUE(testing::eventually([&] { return received.frame()->width == 1280; }, 10s));
  frame = received.frame();
  EXPECT_EQ(frame->height, 720);
  for (const auto& [x, y] : points) {
    SCOPED_TRACE(::testing::Message() << "at " << 2 * x << ", " << 2 * y);
    const auto colour = colourAt(*frame, 2 * x, 2 * y);
    EXPECT_NEAR(colour[0], expected[0], 3);
    EXPECT_NEAR(colour[1], expected[1], 3);
    EXPECT_NEAR(colour[2], expected[2], 3);
  }
  capture->stop();
  EXPECT_EQ(received.end(), std::nullopt);
}

// When the device draws the pointer itself, the stream leaves it out and the host tells the
// device where it is and what it looks like: both from the stream's cursor metadata, and the
// place at once from the host's own input.
TEST_F(MutterDesktopTest, ThePointersPlaceAndPictureComeFromTheStreamWhenTheDeviceDrawsIt) {
  showClient();
  auto displays = MutterDisplayConfig::open(compositor->busAddress());
  ASSERT_TRUE(displays);
  Received received;
  const auto capture = startCapture(received, 640, 360, 30, false, displays);
  ASSERT_TRUE(capture);
  const auto pointer = displays->pointer();

  // Another program's input (a poster of its own): only the stream can tell.
  auto other = MutterEventPoster::create(compositor->busAddress());
  ASSERT_TRUE(other);
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  move.x = 1000;
  move.y = 600;
  other->post(move);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return pointer->pointerLocation() == ScreenPoint{1000, 600};
      },
      10s))
      << "the stream never told the pointer at (1000, 600)";
  // Its picture may come with a later update than its place.
  ASSERT_TRUE(testing::eventually([&] { return pointer->currentCursor().has_value(); }, 5s));
  const auto cursor = pointer->currentCursor();
  EXPECT_GT(cursor->png.size(), 8u);
  EXPECT_GT(cursor->width, 0);
  EXPECT_GT(cursor->height, 0);
  EXPECT_GE(cursor->hotSpotX, 0);
  EXPECT_LE(cursor->hotSpotX, cursor->width);
  EXPECT_LE(cursor->hotSpotY, cursor->height);
  // Nothing is drawn in: the client's colour stays under the pointer.
  ASSERT_TRUE(client->waitForLine("pointer 1000 600", 5s)) << client->said();
  const auto expected = limitedRangeYCbCr(clientColour);
  // The newest frame can still be part of the window's opening fade: wait for the client's
  // colour, which never comes where a pointer is drawn.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto frame = received.frame();
        for (int dy = 0; dy < 16; dy += 3)
          for (int dx = 0; dx < 12; dx += 3)
            if (std::abs(frame->planes[0][(300 + dy) * frame->strides[0] + 500 + dx] -
                         expected[0]) > 3)
              return false;
        return true;
      },
      5s))
      << "a pointer was drawn at (1000, 600)";

  // The host's own input is told at once, before any stream says so.
  auto own = MutterEventPoster::create(compositor->busAddress(), displays);
  ASSERT_TRUE(own);
  move.x = 200;
  move.y = 100;
  own->post(move);
  EXPECT_EQ(pointer->pointerLocation(), (ScreenPoint{200, 100}));
  capture->stop();
}

// A change that comes sooner than the stream's frame interval after the last frame is held
// back, and goes out once the interval has passed, though the compositor sends nothing more.
TEST_F(MutterDesktopTest, AChangeHeldBackByTheFrameIntervalGoesOutWhenItIsDue) {
  showClient();
  Received received;
  // One frame a second. The compositor paces its stream at that rate too, a little slower than
  // the capture, so a change is held back where the frame before it reached the capture late:
  // the stream's first frame mostly does, and so does a frame the capture held back itself.
  const auto capture = startCapture(received, 640, 360, 1, true);
  ASSERT_TRUE(capture);
  // Luma over a small square from a point (in frame pixels), and the client's own colour there
  // as the capture converts it. That colour is the baseline, never an early frame: those can
  // still be part of the window's opening fade, which shows one colour over both places too.
  const auto lumaAt = [](const CapturedFrame& f, int cx, int cy) {
    int total = 0;
    for (int y = cy; y < cy + 8; ++y)
      for (int x = cx; x < cx + 6; ++x)
        total += f.planes[0][y * f.strides[0] + x];
    return total;
  };
  const int plain = static_cast<int>(std::lround(6 * 8 * limitedRangeYCbCr(clientColour)[0]));
  const auto pointerAt = [&](const CapturedFrame& f, int cx, int cy) {
    return std::abs(lumaAt(f, cx, cy) - plain) > 6 * 8 * 3;
  };
  // Whether the newest frame shows the pointer at (100, 100) and at (300, 100); what it shows.
  const auto shows = [&](bool at100, bool at300) {
    const auto f = received.frame();
    return pointerAt(*f, 100, 100) == at100 && pointerAt(*f, 300, 100) == at300;
  };
  const auto said = [&] {
    const auto f = received.frame();
    return ::testing::Message() << "luma " << lumaAt(*f, 100, 100) << " and "
                                << lumaAt(*f, 300, 100) << ", the client's " << plain;
  };
  ASSERT_TRUE(testing::eventually([&] { return shows(false, false); }, 10s))
      << "the client's colour never covered the screen: " << said();
  auto poster = MutterEventPoster::create(compositor->busAddress());
  ASSERT_TRUE(poster);
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  move.x = 600;
  move.y = 200;
  poster->post(move);
  ASSERT_TRUE(testing::eventually([&] { return shows(false, true); }, 10s))
      << "the pointer never showed at (600, 200): " << said();
  move.x = 200;
  move.y = 200;
  poster->post(move);
  EXPECT_TRUE(testing::eventually([&] { return shows(true, false); }, 5s))
      << "the pointer's last place never went out: " << said();
  capture->stop();
}

PostedEvent key(PostedEventType type, std::uint16_t code, std::uint64_t flags = 0,
                std::u16string text = {}) {
  PostedEvent event;
  event.type = type;
  event.keyCode = code;
  event.keyDown = type == PostedEventType::keyDown || (flags & EventFlags::shift);
  event.flags = flags;
  event.unicode = std::move(text);
  return event;
}

// The client's "key down" lines from its line `from` on, as keysym and text.
std::vector<std::string> keysDown(const test::WaylandTestClient& client, std::size_t from) {
  std::vector<std::string> down;
  const auto& lines = client.lines();
  for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size()));
       line != lines.end(); ++line)
    if (line->starts_with("key down "))
      down.push_back(line->substr(9));
  return down;
}
// What those keys typed, as the client's keymap reads them.
std::string typed(const test::WaylandTestClient& client, std::size_t from) {
  std::string text;
  for (const auto& key : keysDown(client, from))
    if (const auto space = key.find(' '); space != std::string::npos)
      text += key.substr(space + 1);
  return text;
}

constexpr std::uint16_t keyA = 0, keyC = 8, keyZ = 6, keyShift = 56, keyOption = 58;

// A poster on `compositor` whose session has made the seat's keyboard, which `client` was then
// given: the headless seat has none until a session's first key (Shift here, down and up). The
// client hears that Shift only where the compositor gave it the focus first, which a loaded
// machine changes: an Option (Alt) press after the focus ends what the test set up, and `from`
// is the client's first line after it.
std::unique_ptr<MutterEventPoster> keyboardFor(test::MutterCompositor& compositor,
                                               test::WaylandTestClient& client, std::size_t& from) {
  auto poster = MutterEventPoster::create(compositor.busAddress());
  if (!poster)
    return nullptr;
  poster->post(key(PostedEventType::flagsChanged, keyShift, EventFlags::shift));
  poster->post(key(PostedEventType::flagsChanged, keyShift));
  if (!client.waitForLine("keyboard-focus", 10s))
    return nullptr;
  poster->post(key(PostedEventType::keyDown, keyOption));
  poster->post(key(PostedEventType::keyUp, keyOption));
  if (!client.waitForLine("key up ffe9", 10s))
    return nullptr;
  from = client.lines().size();
  return poster;
}

// What a device types reaches the focused client as its own keymap reads it: keys with the
// modifiers of the event, and text by its characters.
TEST_F(MutterDesktopTest, KeysWithModifiersAndTypedTextReachTheFocusedClient) {
  showClient();
  std::size_t from = 0;
  const auto poster = keyboardFor(*compositor, *client, from);
  ASSERT_TRUE(poster) << client->said();
  using T = PostedEventType;
  for (const auto& event :
       {key(T::keyDown, keyA, EventFlags::shift), key(T::keyUp, keyA, EventFlags::shift),
        key(T::keyDown, keyC, EventFlags::control), key(T::keyUp, keyC, EventFlags::control),
        key(T::keyDown, keyA), key(T::keyUp, keyA), key(T::keyDown, 0, 0, u"Hi!"),
        key(T::keyUp, 0, 0, u"Hi!"), key(T::keyDown, keyZ), key(T::keyUp, keyZ)})
    poster->post(event);
  // The last key is seen once everything before it was.
  ASSERT_TRUE(client->waitForLine("key up 7a z", 10s)) << client->said();
  // Shift (ffe1) and Control (ffe3) are pressed around the keys their flags name.
  const auto down = keysDown(*client, from);
  ASSERT_GE(down.size(), 5u) << client->said();
  EXPECT_EQ(std::vector<std::string>(down.begin(), down.begin() + 5),
            (std::vector<std::string>{"ffe1", "41 A", "ffe3", "63", "61 a"}))
      << client->said();
  EXPECT_TRUE(client->saw("modifiers 4")) << client->said();
  EXPECT_EQ(typed(*client, from), "AaHi!z") << client->said();
  // No modifier stays held.
  const auto& lines = client->lines();
  const auto lastModifiers = std::find_if(lines.rbegin(), lines.rend(), [](const auto& line) {
    return line.starts_with("modifiers ");
  });
  ASSERT_NE(lastModifiers, lines.rend());
  EXPECT_EQ(*lastModifiers, "modifiers 0");
}

// Text beyond Latin letters arrives where the desktop's keyboard layout has its characters, on
// whichever level (AltGr for the euro sign in French, Shift for a capital Cyrillic letter). The
// compositor types only keysyms of its layout: a character no layout key makes (é on a US
// keyboard) is dropped there, with "No keycode found for keyval" in its log.
TEST(MutterKeyboardLayouts, TextIsTypedWithTheCharactersOfTheDesktopsLayout) {
  struct Case {
    const char* layout;
    const char* keymap; // as the client names it
    std::u16string text;
    std::string expected;
  };
  const Case cases[] = {
      {"fr", "keymap French", u"\u00e9\u20ac\u00e0", "\u00e9\u20ac\u00e0"},
      {"ru", "keymap Russian", u"\u0436\u0416\u044f", "\u0436\u0416\u044f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    std::string problem;
    const auto compositor = test::MutterCompositor::start(problem, c.layout);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
    const auto client = test::WaylandTestClient::start(*compositor, clientColour, problem);
    ASSERT_TRUE(client) << problem;
    std::size_t from = 0;
    const auto poster = keyboardFor(*compositor, *client, from);
    ASSERT_TRUE(poster) << client->said();
    EXPECT_TRUE(client->saw(c.keymap)) << client->said();
    using T = PostedEventType;
    poster->post(key(T::keyDown, 0, 0, c.text));
    poster->post(key(T::keyUp, 0, 0, c.text));
    // Escape marks the end: every layout has it.
    constexpr std::uint16_t keyEscape = 53;
    poster->post(key(T::keyDown, keyEscape));
    poster->post(key(T::keyUp, keyEscape));
    ASSERT_TRUE(client->waitForLine("key up ff1b", 10s)) << client->said();
    EXPECT_EQ(typed(*client, from), c.expected)
        << client->said() << "\nthe compositor's log: " << compositor->log("mutter.log");
  }
}

// The client's lines from its line `from` on that tell of buttons and scrolling, without the
// scrolling's source (which the compositor may repeat within a step).
std::vector<std::string> pressesAndScrolling(const test::WaylandTestClient& client,
                                             std::size_t from) {
  std::vector<std::string> found;
  const auto& lines = client.lines();
  for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size()));
       line != lines.end(); ++line)
    if (line->starts_with("button ") ||
        (line->starts_with("axis") && !line->starts_with("axis-source ")))
      found.push_back(*line);
  return found;
}

PostedEvent press(PostedEventType type, std::int64_t button) {
  PostedEvent event;
  event.type = type;
  event.mouseButton = button;
  return event;
}
PostedEvent wheel(std::int32_t vertical, std::int32_t horizontal) {
  PostedEvent event;
  event.type = PostedEventType::scrollWheel;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  return event;
}

// Buttons reach the client under their kernel codes, and the wheel in the direction the device
// scrolled (a positive amount is up or left, a negative Wayland axis value), one click for each
// 20 pixels, each click the compositor's step: pixels short of a click wait for the next scroll,
// neither dropped nor rounded up.
TEST_F(MutterDesktopTest, ButtonsAndTheWheelReachTheClientWithTheirCodesAndDirections) {
  showClient();
  auto poster = MutterEventPoster::create(compositor->busAddress());
  ASSERT_TRUE(poster);
  // The pointer over the client, which then hears the buttons and the wheel, once the window
  // has settled. Each case ends with a move, alternately to two places: every line before the
  // client's line for that place is the case's own.
  PostedEvent move;
  move.type = PostedEventType::mouseMoved;
  const auto moveTo = [&](int x, int y) {
    move.x = x;
    move.y = y;
    poster->post(move);
  };
  ASSERT_TRUE(client->pointerSettlesAt(700, 400, moveTo)) << client->said();
  bool there = true;
  const auto moved = [&] {
    there = !there;
    moveTo(there ? 700 : 600, 400);
    return client->waitForLine(there ? "pointer 700 400" : "pointer 600 400", 10s);
  };
  ASSERT_TRUE(moved()) << client->said();

  using T = PostedEventType;
  // One click: the steps, then the distance, which is the compositor's 10 pixels a click.
  const std::vector<std::string> up = {"axis-steps vertical -1", "axis vertical -10"};
  const std::vector<std::string> down = {"axis-steps vertical 1", "axis vertical 10"};
  const std::vector<std::string> left = {"axis-steps horizontal -1", "axis horizontal -10"};
  const std::vector<std::string> right = {"axis-steps horizontal 1", "axis horizontal 10"};
  const auto times = [](int count, const std::vector<std::string>& lines) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i)
      all.insert(all.end(), lines.begin(), lines.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<PostedEvent> events;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"left button",
       {press(T::leftMouseDown, 0), press(T::leftMouseUp, 0)},
       {"button 272 down", "button 272 up"}},
      {"right button",
       {press(T::rightMouseDown, 1), press(T::rightMouseUp, 1)},
       {"button 273 down", "button 273 up"}},
      {"middle button",
       {press(T::otherMouseDown, 2), press(T::otherMouseUp, 2)},
       {"button 274 down", "button 274 up"}},
      {"right held over a left click",
       {press(T::rightMouseDown, 1), press(T::leftMouseDown, 0), press(T::leftMouseUp, 0),
        press(T::rightMouseUp, 1)},
       {"button 273 down", "button 272 down", "button 272 up", "button 273 up"}},
      {"one click up", {wheel(20, 0)}, up},
      {"three clicks down", {wheel(-60, 0)}, times(3, down)},
      {"one click left", {wheel(0, 20)}, left},
      {"two clicks right", {wheel(0, -40)}, times(2, right)},
      {"a diagonal scroll",
       {wheel(-20, 20)},
       [&] {
         auto both = down;
         both.insert(both.end(), left.begin(), left.end());
         return both;
       }()},
      // Smooth scrolling: 7 pixels, twice, are short of a click; 7 more make one, 1 left over.
      {"14 pixels up", {wheel(7, 0), wheel(7, 0)}, {}},
      {"7 pixels more", {wheel(7, 0)}, up},
      // The pixel left over up counts against a scroll down: 21 down is one click, none left.
      {"21 pixels down", {wheel(-21, 0)}, down},
      {"19 pixels down", {wheel(-19, 0)}, {}},
      {"1 pixel down", {wheel(-1, 0)}, down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = client->lines().size();
    for (const auto& event : c.events)
      poster->post(event);
    ASSERT_TRUE(moved()) << client->said();
    EXPECT_EQ(pressesAndScrolling(*client, from), c.expected) << client->said();
  }
  // Every click came as a wheel's, never as a finger's or a continuous scroll.
  const auto& lines = client->lines();
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return !line.starts_with("axis-source ") || line == "axis-source wheel";
  })) << client->said();
  EXPECT_TRUE(client->saw("axis-source wheel")) << client->said();
}

// A pasteboard on the private compositor, held open as while a device shares the clipboard.
std::unique_ptr<MutterPasteboard> openPasteboard(const test::MutterCompositor& compositor,
                                                 std::chrono::milliseconds transferDeadline = 2s) {
  MutterPasteboard::Options options;
  options.sizeLimit = 8 << 20;
  options.transferDeadline = transferDeadline;
  options.busAddress = compositor.busAddress();
  auto pasteboard = std::make_unique<MutterPasteboard>(std::move(options));
  pasteboard->setInUse(true);
  if (!testing::eventually([&] { return pasteboard->isOpen(); }, 10s)) {
    ADD_FAILURE() << "no clipboard session; the compositor's log: " << compositor.log("mutter.log");
    return nullptr;
  }
  return pasteboard;
}

// The host's pasteboard and another program's clipboard (a second session of the compositor's,
// as a remote-desktop client would hold one): text and pictures both ways, each change counted
// once.
TEST_F(MutterDesktopTest, TheClipboardCarriesTextAndPicturesBothWays) {
  auto host = openPasteboard(*compositor);
  auto other = openPasteboard(*compositor);
  ASSERT_TRUE(host && other);
  const std::string text = "Grüße – 你好 🙂";
  const auto otherBefore = other->changeCount();
  const auto counted = host->write({text, std::nullopt, false});
  ASSERT_TRUE(counted);
  EXPECT_EQ(host->changeCount(), *counted);
  ASSERT_TRUE(testing::eventually([&] { return other->changeCount() > otherBefore; }, 5s));
  EXPECT_EQ(other->read(), (PasteboardContents{text, std::nullopt, false}));
  EXPECT_EQ(host->read().text, text);
  EXPECT_EQ(host->changeCount(), *counted) << "our own write was counted twice";

  const Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0};
  ASSERT_TRUE(other->write({std::string("caption"), png, true}));
  ASSERT_TRUE(testing::eventually([&] { return host->changeCount() > *counted; }, 5s));
  EXPECT_EQ(host->read(), (PasteboardContents{std::string("caption"), png, true}));
}

// The shell's indicator counts the compositor's sessions: none while no device shares the
// clipboard, one while a device does, none once it is done. The host's own copy with no device
// (an Activity report) holds one only until another program's copy replaces it.
TEST_F(MutterDesktopTest, TheClipboardHoldsASessionOnlyWhileNeeded) {
  MutterPasteboard::Options options;
  options.sizeLimit = 1 << 20;
  options.busAddress = compositor->busAddress();
  MutterPasteboard host(options);
  EXPECT_EQ(compositor->remoteDesktopSessions(), 0);

  host.setInUse(true);
  ASSERT_TRUE(testing::eventually([&] { return host.isOpen(); }, 10s));
  EXPECT_EQ(compositor->remoteDesktopSessions(), 1);
  EXPECT_TRUE(host.write({std::string("while connected"), std::nullopt, false}));
  host.setInUse(false);
  EXPECT_TRUE(testing::eventually([&] { return compositor->remoteDesktopSessions() == 0; }, 10s));
  EXPECT_FALSE(host.isOpen());

  ASSERT_TRUE(host.write({std::string("a report"), std::nullopt, true}));
  EXPECT_EQ(compositor->remoteDesktopSessions(), 1);
  auto other = openPasteboard(*compositor);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->read(), (PasteboardContents{std::string("a report"), std::nullopt, true}));
  ASSERT_TRUE(other->write({std::string("copied elsewhere"), std::nullopt, false}));
  EXPECT_TRUE(testing::eventually([&] { return !host.isOpen(); }, 10s));
  // The host lets go of its session before the compositor has closed it.
  EXPECT_TRUE(testing::eventually([&] { return compositor->remoteDesktopSessions() == 1; }, 10s))
      << "only the other program's session is left";
}

// A session the compositor ended (here by going away and coming back; the lock screen ends it
// the same way): writes place nothing while it is gone, and the clipboard carries again once a
// new session opens by itself.
TEST_F(MutterDesktopTest, TheClipboardOpensAgainAfterTheCompositorEndedItsSession) {
  auto host = openPasteboard(*compositor);
  ASSERT_TRUE(host);
  compositor->killCompositor();
  ASSERT_TRUE(testing::eventually([&] { return !host->isOpen(); }, 10s));
  EXPECT_FALSE(host->write({std::string("into nothing"), std::nullopt, false}));

  std::string problem;
  ASSERT_TRUE(compositor->restartCompositor(problem)) << problem;
  ASSERT_TRUE(testing::eventually([&] { return host->isOpen(); }, 15s))
      << compositor->log("mutter.log");
  auto other = openPasteboard(*compositor);
  ASSERT_TRUE(other);
  const auto otherBefore = other->changeCount();
  ASSERT_TRUE(host->write({std::string("after the return"), std::nullopt, false}));
  ASSERT_TRUE(testing::eventually([&] { return other->changeCount() > otherBefore; }, 5s));
  EXPECT_EQ(other->read().text, "after the return");
}

// A program that asks for the content and never reads it holds the transfer only until the
// deadline: the next item still reaches the desktop, and the pasteboard still closes.
TEST_F(MutterDesktopTest, APasteThatIsNeverReadEndsAtTheDeadline) {
  testing::LogLines lines("mutter");
  auto host = openPasteboard(*compositor, 300ms);
  ASSERT_TRUE(host);
  std::string problem;
  auto stalled = MutterRemoteSession::open(problem, compositor->busAddress());
  ASSERT_TRUE(stalled) << problem;
  std::atomic<int> offers{0};
  stalled->onSelectionOwnerChanged([&](std::vector<std::string>, bool) { ++offers; });
  ASSERT_TRUE(stalled->enableClipboard());
  ASSERT_TRUE(stalled->start(problem)) << problem;

  // Far more than a pipe holds, so the writer must wait on the reader.
  const std::string large(4 << 20, 'x');
  const int before = offers;
  ASSERT_TRUE(host->write({large, std::nullopt, false}));
  ASSERT_TRUE(testing::eventually([&] { return offers > before; }, 5s));
  const auto unread = stalled->openSelectionRead(std::string(MutterPasteboard::textType));
  ASSERT_TRUE(unread);
  // The host is writing once the first bytes wait in the pipe (none is read).
  pollfd ready{*unread, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);

  auto other = openPasteboard(*compositor);
  ASSERT_TRUE(other);
  const auto otherBefore = other->changeCount();
  ASSERT_TRUE(host->write({std::string("next"), std::nullopt, false}));
  ASSERT_TRUE(testing::eventually([&] { return other->changeCount() > otherBefore; }, 5s));
  EXPECT_EQ(other->read().text, "next");
  // At least once: under load the other pasteboard's own read of the large content, as it
  // joins, may outlast the deadline too.
  EXPECT_TRUE(testing::eventually(
      [&] { return lines.count("did not take the clipboard's content in time") >= 1; }, 5s));
  ::close(*unread);
  host.reset();
}

TEST_F(MutterDesktopTest, TheCompositorGoingAwayEndsTheRunCleanly) {
  Received received;
  const auto capture = startCapture(received, 640, 360, 30, false);
  ASSERT_TRUE(capture);
  const auto target = capture->findDisplay(std::nullopt);
  ASSERT_TRUE(target);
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
