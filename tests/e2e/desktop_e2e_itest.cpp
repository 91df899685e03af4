// The host controller with its real TLS listener on loopback and the real X11 desktop of a private
// Xvfb, and tamberlyn-device's client as the device: what another X program copies reaches the
// device, the device's item becomes the X clipboard without coming back, and the pointer follows
// what the device said about drawing it.
#include "host/app/app_loop.h"
#include "host/capture/deferred_system_audio.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/opus_sound_source.h"
#include "host/capture/screen_streamer.h"
#include "host/core/host_controller.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/pulse_audio_client.h"
#include "platform/linux/pulse_system_audio.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/x11_screen_capture.h"
#include "tests/e2e/support/background_program.h"
#include "tests/e2e/support/host_program.h"
#include "tests/e2e/support/loopback_host.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/platform/support/stand_in_screen_saver.h"
#include "tests/platform/support/tone_player.h"
#include "tests/platform/support/wayland_test_client.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/piped_child.h"
#include "tests/support/temp_folder.h"
#include "tools/tamberlyn-device/device_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using test::DeviceProgram;
using test::eventually;
using test::HostProgram;
using testing::LoopbackHost;
using testing::runOn;

// The host as the terminal runs it: it prints the pairing code these tests pair with (with
// windows the dashboard shows it instead) and takes TAMBERLYN_HEAR_MICROPHONE.
const test::HostProgramPlace terminalHost{std::nullopt, true, {std::string(headlessArgument)}};

// Makes `text` the X clipboard as another program would.
bool copyOnTheDesktop(const std::string& text) {
  // xclip stays behind serving the selection until another owner takes it or the server ends;
  // its output must not hold our pipe open.
  return test::runProcess({"xclip", "-selection", "clipboard", "-i"}, text, false).status == 0;
}

std::string pasteOnTheDesktop() {
  return test::runProcess({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, "", true)
      .output;
}

// The real streamer of a run (X11 capture, the kit's encoder), wrapped to remember whether each
// run was asked to put the cursor into the picture.
class RecordingStreamer final : public ScreenStreamer {
public:
  struct Starts {
    std::mutex mutex;
    std::vector<bool> showsCursor;
  };

  RecordingStreamer(std::shared_ptr<ScreenStreamer> real, std::shared_ptr<Starts> starts)
      : real_(std::move(real)), starts_(std::move(starts)) {}

  void setCallbacks(Callbacks callbacks) override { real_->setCallbacks(std::move(callbacks)); }
  void start(std::int64_t maxSide, std::optional<DisplayID> display, std::int64_t maxFrameRate,
             bool showsCursor, BitRateAdjuster adjuster,
             std::function<void(std::optional<std::string>)> completion) override {
    {
      std::lock_guard lock(starts_->mutex);
      starts_->showsCursor.push_back(showsCursor);
    }
    real_->start(maxSide, display, maxFrameRate, showsCursor, std::move(adjuster),
                 std::move(completion));
  }
  void stop(std::function<void()> completion) override { real_->stop(std::move(completion)); }
  std::int64_t maximumBitRate() const override { return real_->maximumBitRate(); }
  void setBitRate(std::int64_t bitRate) override { real_->setBitRate(bitRate); }
  void setScale(double scale) override { real_->setScale(scale); }
  void setHolding(bool holding) override { real_->setHolding(holding); }
  void requestKeyframe() override { real_->requestKeyframe(); }

private:
  std::shared_ptr<ScreenStreamer> real_;
  std::shared_ptr<Starts> starts_;
};

// Fills the whole root window with one colour, as a desktop's background would change.
void paintDesktop(X11Connection& x, unsigned long rgb) {
  Display* d = x.display();
  GC gc = XCreateGC(d, x.rootWindow(), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, x.rootWindow(), gc, 0, 0, 4096, 4096);
  XFreeGC(d, gc);
  XSync(d, False);
}

// The device's line of the screen-and-control states it was told, in order: unavailable for the
// lock (with the reason it shows), then ready. Between them it may be told "unavailable" with no
// reason while the desktop, just unlocked, does not serve a new session yet.
bool lockedThenReady(const std::string& said) {
  const std::string label = "screen and control: ";
  const auto at = said.find(label);
  if (at == std::string::npos)
    return false;
  const auto end = said.find('\n', at);
  std::stringstream line(said.substr(at + label.size(), end - at - label.size()));
  std::vector<std::string> states;
  for (std::string state; std::getline(line, state, ';');)
    states.push_back(state.substr(state.find_first_not_of(' ')));
  if (states.size() < 2 || states.front() != "unavailable (The computer is locked)" ||
      states.back() != "ready")
    return false;
  return std::all_of(states.begin() + 1, states.end() - 1,
                     [](const std::string& state) { return state == "unavailable"; });
}

bool nearColour(const Rgb& got, int red, int green, int blue) {
  constexpr int tolerance = 16;
  return std::abs(got.red - red) <= tolerance && std::abs(got.green - green) <= tolerance &&
         std::abs(got.blue - blue) <= tolerance;
}

// One device session on a thread of its own: records every control message, and sends on the
// session once it is complete. Ends with a bye when it goes away.
class TabletSession {
public:
  TabletSession(std::uint16_t port, DeviceInfo device, const DevicePairing& pairing,
                SessionOptions options)
      : client_(loop_, {"127.0.0.1", port}, std::move(device)) {
    client_.onControl = [this](const ControlMessage& message) {
      std::lock_guard lock(mutex_);
      received_.push_back(message);
    };
    // The newest picture the device decoded, kept as the device's screen would show it.
    options.until = [this, until = std::move(options.until)](const SessionRecord& record) {
      {
        std::lock_guard lock(mutex_);
        picture_ = record.lastPicture;
        soundLevel_ = record.soundLevel;
        soundFrames_ = record.soundFramesDecoded;
      }
      return until && until(record);
    };
    client_.onSessionReady = [this](const DeviceClient::ControlSender& sender) {
      sender_ = sender;
      ready_ = true;
    };
    // Stays until the test sends its bye; the client's own deadline bounds a session that never
    // completes.
    thread_ = std::thread([this, pairing, options = std::move(options)]() mutable {
      client_.connect(pairing, 30s, 5s, std::move(options));
      sender_ = nullptr;
    });
  }

  ~TabletSession() {
    send(ControlMessage::Bye{});
    thread_.join();
  }

  bool ready() const { return ready_; }

  // Sends on the session from any thread; dropped once the session is over.
  void send(ControlMessage message) {
    loop_.post([this, message = std::move(message)] {
      if (sender_)
        sender_(message);
    });
  }

  // Every message of one case received so far, in order.
  template <typename Case> std::vector<Case> received() const {
    std::lock_guard lock(mutex_);
    std::vector<Case> found;
    for (const auto& message : received_) {
      if (const auto* value = message.get<Case>())
        found.push_back(*value);
    }
    return found;
  }

  // The texts of every clipboard item received so far.
  std::vector<std::string> clipboardTexts() const {
    std::vector<std::string> texts;
    for (const auto& item : received<ControlMessage::Clipboard>())
      texts.push_back(item.value.text.value_or(""));
    return texts;
  }

  std::shared_ptr<const Picture> picture() const {
    std::lock_guard lock(mutex_);
    return picture_;
  }
  // The computer's sound as the device decoded it: frames and level (RMS).
  std::pair<std::int64_t, double> sound() const {
    std::lock_guard lock(mutex_);
    return {soundFrames_, soundLevel_};
  }

  bool hasClipboardText(const std::string& text) const {
    const auto texts = clipboardTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

private:
  MainLoop loop_;
  DeviceClient client_;
  mutable std::mutex mutex_;
  std::vector<ControlMessage> received_;
  std::shared_ptr<const Picture> picture_;
  double soundLevel_ = 0;
  std::int64_t soundFrames_ = 0;
  // Used only on the device's loop (and after it stopped).
  DeviceClient::ControlSender sender_;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

class DesktopEndToEndTest : public test::XvfbTest<DesktopEndToEndTest> {
protected:
  // A private sound server too, where the computer's sound comes from.
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    std::string problem;
    pulse_ = test::PulseServer::start(problem);
    pulseProblem_ = problem;
  }
  static void TearDownTestSuite() {
    pulse_.reset();
    XvfbTest::TearDownTestSuite();
  }

  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    // The test plays the desktop's other programs over a connection of its own.
    other_ = X11Connection::open(server_->displayName());
    ASSERT_TRUE(other_);
    const auto monitors = XRandRDisplayBounds::create(other_);
    ASSERT_TRUE(monitors);
    const auto mainDisplay = monitors->mainDisplay();
    ASSERT_TRUE(mainDisplay);

    const auto desktop = openX11Desktop(
        server_->displayName(), static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes));
    host_ = std::make_unique<LoopbackHost>([&](HostController::Setup& setup) {
      setup.services.makeScreenStreamer = [this, starts = starts_] {
        CaptureScreenStreamer::Dependencies deps;
        deps.videoQueue = video_;
        deps.capture = X11ScreenCapture::open(video_, server_->displayName());
        deps.makeEncoder = kitFrameEncoderFactory();
        deps.codec = VideoCodec::h264; // quicker than the product's HEVC under the sanitizers
        if (pulse_) {
          // Reached when the sound starts, as the app's streams reach it.
          deps.audioQueue = audio_;
          deps.sound = OpusSoundSource::create(
              std::make_shared<DeferredSystemAudio>(
                  [address = pulse_->address()]() -> std::shared_ptr<SystemAudioCapture> {
                    PulseAudioClient::Options sound;
                    sound.server = address;
                    return PulseSystemAudio::connect(sound);
                  }),
              audio_);
        }
        return std::make_shared<RecordingStreamer>(CaptureScreenStreamer::create(std::move(deps)),
                                                   starts);
      };
      setup.desktop = {desktop.cursor, desktop.pointer, desktop.displays, desktop.pasteboard};
    });
    // Every desktop service was there: both kinds of forwarding exist.
    ASSERT_TRUE(host_->onMain([&] {
      return host_->controller->pointerForwarding() && host_->controller->clipboardForwarding();
    }));
  }

  void TearDown() override { host_.reset(); }

  DeviceInfo device() const { return DeviceInfo{deviceID_, "Desk tablet", "Tablet7,1", "1.0"}; }

  // Pairs the device by its typed code.
  std::optional<DevicePairing> pair() {
    const auto code = host_->openInvitation(false);
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host_->port}, device());
    auto [result, pairing] = client.pair(code, 5s);
    EXPECT_TRUE(result.ok) << result.summary;
    if (pairing) {
      EXPECT_TRUE(host_->waitForKeys(host_->pairedCount() * 2)); // the device's own keys
    }
    return pairing;
  }

  // Pairs and opens a session, waiting until it is complete and active on the host.
  std::unique_ptr<TabletSession> connect(SessionOptions options = {}) {
    auto pairing = pair();
    if (!pairing)
      return nullptr;
    options.maxVideoDimension = 576; // small pictures keep the encoder quick in CI
    auto session =
        std::make_unique<TabletSession>(host_->port, device(), *pairing, std::move(options));
    const bool ready =
        eventually([&] { return session->ready() && host_->hasActiveSession(); }, 5s);
    EXPECT_TRUE(ready);
    return ready ? std::move(session) : nullptr;
  }

  // Copies a marker on the desktop and waits until the device has it: everything the host sent
  // before the marker has then reached the device too.
  void syncThroughClipboard(TabletSession& session, const std::string& marker) {
    ASSERT_TRUE(copyOnTheDesktop(marker));
    ASSERT_TRUE(eventually([&] { return session.hasClipboardText(marker); }, 5s))
        << "the marker never reached the device";
  }

  const std::string deviceID_ = Uuid::random().text();
  std::shared_ptr<RecordingStreamer::Starts> starts_ =
      std::make_shared<RecordingStreamer::Starts>();
  // The video queue's last work may post to the audio queue: it goes first (members go in
  // reverse order), after the host.
  ThreadExecutor audioQueue_{"test.capture.audio"};
  std::shared_ptr<Executor> audio_{&audioQueue_, [](Executor*) {}};
  ThreadExecutor videoQueue_{"test.capture.video"};
  std::shared_ptr<Executor> video_{&videoQueue_, [](Executor*) {}};
  static inline std::unique_ptr<test::PulseServer> pulse_;
  static inline std::string pulseProblem_;
  std::shared_ptr<X11Connection> other_;
  std::unique_ptr<LoopbackHost> host_;
};

TEST_F(DesktopEndToEndTest, ClipboardTravelsBothWaysWithoutEcho) {
  // What was copied before the device came is offered as soon as its session is active.
  ASSERT_TRUE(copyOnTheDesktop("copied before the tablet came"));
  auto session = connect();
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      eventually([&] { return session->hasClipboardText("copied before the tablet came"); }, 5s));

  // A later copy by another X program, with text beyond ASCII.
  ASSERT_TRUE(copyOnTheDesktop("Grüße vom Schreibtisch ✓"));
  ASSERT_TRUE(
      eventually([&] { return session->hasClipboardText("Grüße vom Schreibtisch ✓"); }, 5s));
  EXPECT_EQ(host_->onMain([&] { return host_->controller->lastClipboardEvent.get(); }),
            "Sent to the device: text, 24 characters");

  // The device's item becomes the X clipboard that other programs paste.
  const std::string fromDevice = "typed on the tablet — é";
  session->send(ControlMessage::Clipboard{ClipboardItem{fromDevice, std::nullopt}});
  ASSERT_TRUE(eventually([&] { return pasteOnTheDesktop() == fromDevice; }, 5s))
      << pasteOnTheDesktop();
  EXPECT_EQ(host_->onMain([&] { return host_->controller->lastClipboardEvent.get(); }),
            "Received from the device: text, 23 characters");

  // A watch step after the write (the timer's, or this one) must not offer it back; anything
  // it sent would reach the device before the marker.
  host_->onMain([&] {
    host_->controller->clipboardForwarding()->tick();
    return 0;
  });
  syncThroughClipboard(*session, "marker after the device's item");
  EXPECT_FALSE(session->hasClipboardText(fromDevice));
  EXPECT_EQ(pasteOnTheDesktop(), "marker after the device's item");
}

TEST_F(DesktopEndToEndTest, APointerTheDeviceDrawsFollowsTheDesktop) {
  // Another program shows a window with a cursor of its own under the pointer.
  Display* display = other_->display();
  const Window window =
      XCreateSimpleWindow(display, other_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
  XMapWindow(display, window);
  XWarpPointer(display, None, other_->rootWindow(), 0, 0, 0, 0, 640, 400);
  std::vector<char> bits(16 * 16 / 8, static_cast<char>(0xff));
  const Pixmap mask = XCreateBitmapFromData(display, window, bits.data(), 16, 16);
  XColor black{0, 0, 0, 0, DoRed | DoGreen | DoBlue, 0};
  XDefineCursor(display, window, XCreatePixmapCursor(display, mask, mask, &black, &black, 3, 5));
  XSync(display, False);

  SessionOptions options;
  options.drawsPointer = true;
  auto session = connect(std::move(options));
  ASSERT_TRUE(session);
  const auto lastShape = [&] {
    const auto shapes = session->received<ControlMessage::PointerShape>();
    return shapes.empty() ? std::optional<PointerShape>() : shapes.back().value;
  };
  const auto lastPosition = [&] {
    const auto positions = session->received<ControlMessage::PointerPosition>();
    return positions.empty() ? std::optional<ControlMessage::PointerPosition>() : positions.back();
  };
  ASSERT_TRUE(eventually([&] { return lastShape() && lastShape()->hotSpotX == 3; }, 5s));
  {
    std::lock_guard lock(starts_->mutex);
    EXPECT_EQ(starts_->showsCursor, std::vector<bool>{false}); // the picture leaves it out
  }
  const auto shape = *lastShape();
  EXPECT_EQ(shape.hotSpotY, 5);
  EXPECT_EQ(shape.width, 16);
  EXPECT_EQ(shape.height, 16);
  EXPECT_EQ(shape.displayWidth, 1280);
  const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GE(shape.image.size(), pngSignature.size());
  EXPECT_TRUE(std::equal(pngSignature.begin(), pngSignature.end(), shape.image.begin()));
  ASSERT_TRUE(eventually([&] { return lastPosition().has_value(); }, 5s));
  EXPECT_EQ(lastPosition(), (ControlMessage::PointerPosition{0.5, 0.5}));

  XWarpPointer(display, None, other_->rootWindow(), 0, 0, 0, 0, 320, 200);
  XSync(display, False);
  EXPECT_TRUE(eventually(
      [&] {
        return lastPosition() == ControlMessage::PointerPosition{0.25, 0.25};
      },
      5s));

  XDefineCursor(display, window, XCreateFontCursor(display, XC_crosshair));
  XSync(display, False);
  EXPECT_TRUE(eventually([&] { return lastShape() && lastShape()->hotSpotX != 3; }, 5s));
  XDestroyWindow(display, window);
  XSync(display, False);
}

TEST_F(DesktopEndToEndTest, ADeviceThatDoesNotDrawThePointerGetsItInThePicture) {
  auto session = connect();
  ASSERT_TRUE(session);
  // The real capture and encoder start first: a generous deadline for a loaded machine.
  ASSERT_TRUE(
      eventually([&] { return !session->received<ControlMessage::StreamConfig>().empty(); }, 15s));
  {
    std::lock_guard lock(starts_->mutex);
    EXPECT_EQ(starts_->showsCursor, std::vector<bool>{true});
  }

  // Another program moves the pointer and changes the cursor under it.
  Display* display = other_->display();
  const Window window =
      XCreateSimpleWindow(display, other_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
  XMapWindow(display, window);
  XWarpPointer(display, None, other_->rootWindow(), 0, 0, 0, 0, 320, 200);
  XDefineCursor(display, window, XCreateFontCursor(display, XC_crosshair));
  XSync(display, False);
  syncThroughClipboard(*session, "after the pointer moved");

  EXPECT_FALSE(host_->onMain([&] { return host_->controller->pointerForwarding()->isRunning(); }));
  EXPECT_TRUE(session->received<ControlMessage::PointerShape>().empty());
  EXPECT_TRUE(session->received<ControlMessage::PointerPosition>().empty());
  XDestroyWindow(display, window);
  XSync(display, False);
}

TEST_F(DesktopEndToEndTest, TheDeviceSeesWhatTheDesktopShows) {
  paintDesktop(*other_, 0xff8000);
  auto session = connect();
  ASSERT_TRUE(session);
  // Three quarters in: away from where this suite's tests leave the pointer (drawn in).
  const auto centre = [&]() -> std::optional<Rgb> {
    const auto picture = session->picture();
    if (!picture)
      return std::nullopt;
    return pixelAt(*picture, picture->width() * 3 / 4, picture->height() * 3 / 4);
  };
  ASSERT_TRUE(eventually([&] { return centre() && nearColour(*centre(), 255, 128, 0); }, 15s));
  const auto picture = session->picture();
  EXPECT_EQ(picture->width(), 576);
  EXPECT_EQ(picture->height(), 360);
  const auto configs = session->received<ControlMessage::StreamConfig>();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].value.width, 576);

  // A change on the desktop reaches the device.
  paintDesktop(*other_, 0x2040c0);
  EXPECT_TRUE(eventually([&] { return centre() && nearColour(*centre(), 0x20, 0x40, 0xc0); }, 15s));
}

TEST_F(DesktopEndToEndTest, TheDeviceHearsTheComputerEvenWithItsSpeakerMuted) {
  if (!pulse_) {
    if (test::runningInCI())
      FAIL() << pulseProblem_;
    GTEST_SKIP() << pulseProblem_;
  }
  PulseAudioClient::Options options;
  options.server = pulse_->address();
  PulseAudioClient::connect(options)->setSinkMute(test::PulseServer::sinkName, true);
  testing::TempFolder folder;
  test::TonePlayer tone(folder.path(), 440, 0.5);
  ASSERT_TRUE(tone.playing());

  SessionOptions session;
  session.media.returnAudio = true;
  auto tablet = connect(std::move(session));
  ASSERT_TRUE(tablet);
  // A second of the tone: a 0.5 sine has an RMS of about 0.35.
  EXPECT_TRUE(eventually([&] { return tablet->sound().first >= 48'000; }, 15s));
  EXPECT_NEAR(tablet->sound().second, 0.35, 0.1);
  PulseAudioClient::connect(options)->setSinkMute(test::PulseServer::sinkName, false);
}

class HeadlessDesktopTest : public test::XvfbTest<HeadlessDesktopTest> {};

TEST_F(HeadlessDesktopTest, TheDeviceProgramSharesTheClipboardWithTheHostProgram) {
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-desktop-home-" + Uuid::random().text());
  // The limit only ends a device program that hangs; each run ends on its own well before it.
  DeviceProgram tablet(home, "Desk tablet", "5", 90s);
  const auto device = [&](std::vector<std::string> arguments) { return tablet.run(arguments); };
  {
    // The terminal host on a desktop: the app's windows would cover what the test draws.
    HostProgram host(home, {}, {std::nullopt, true, {std::string(headlessArgument)}});
    ASSERT_TRUE(host.started());
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));

    // What the desktop holds reaches the device as the session starts, and the device's own
    // item, sent then, becomes the desktop's clipboard and is not sent back during its stay.
    ASSERT_TRUE(copyOnTheDesktop("copied before the tablet came"));
    // The listener took the device's keys before the device heard it was paired: the first
    // dial holds a session.
    // It stays until its item is the desktop's, then leaves.
    auto session =
        tablet.start({"connect", "--seconds", "120", "--clipboard", "pasted from the tablet"});
    ASSERT_TRUE(session);
    EXPECT_TRUE(eventually([] { return pasteOnTheDesktop() == "pasted from the tablet"; }, 60s))
        << pasteOnTheDesktop() << session->output() << host.output();
    test::ProcessResult connected;
    connected.status = session->stop();
    connected.output = session->output();
    ASSERT_NE(connected.output.find("connected to "), std::string::npos)
        << connected.output << host.output();
    EXPECT_EQ(connected.status, 0) << connected.output;
    EXPECT_NE(connected.output.find("clipboard items: 1,"), std::string::npos) << connected.output;
    EXPECT_NE(host.output().find("Connected: Desk tablet"), std::string::npos) << host.output();

    // The device sees the desktop: the picture it decoded, sampled and saved is what is painted.
    auto desktop = X11Connection::open(server_->displayName());
    ASSERT_TRUE(desktop);
    paintDesktop(*desktop, 0xff8000);
    const auto picture = (home / "screen.png").string();
    // It leaves once it has decoded a few pictures; the stay is only a cap.
    const auto seen =
        device({"connect", "--seconds", "60", "--max-dimension", "576", "--save-frame", picture});
    EXPECT_EQ(seen.status, 0) << seen.output;
    EXPECT_TRUE(std::filesystem::exists(picture)) << seen.output;
    // A quarter in from the corner: the pointer sits in the middle of the picture.
    const auto sample = seen.output.find("(144,90)=");
    ASSERT_NE(sample, std::string::npos) << seen.output;
    Rgb centre;
    ASSERT_EQ(std::sscanf(seen.output.c_str() + sample, "(144,90)=%d,%d,%d", &centre.red,
                          &centre.green, &centre.blue),
              3);
    EXPECT_TRUE(nearColour(centre, 255, 128, 0)) << seen.output;
    EXPECT_EQ(host.stop(), 0) << host.output();
    // On Qt's loop with its windows, SIGTERM quits as well: AppShellDesktopTest.
    EXPECT_NE(host.output().find("Quitting"), std::string::npos) << host.output();
  }
  std::filesystem::remove_all(home);
}

// The host program on GNOME's Wayland session (a private headless compositor, whose session bus is
// the host's): it says which desktop it found, the device program sees the compositor's picture,
// and its pointer move lands where it asked; then a Wayland client's window fills the monitor, the
// device sees its colour, and its pointer move reaches the client.
class GnomeWaylandEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    compositor = test::MutterCompositor::start(problem);
    if (!compositor)
      TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
  }
  std::unique_ptr<test::MutterCompositor> compositor;
};

TEST_F(GnomeWaylandEndToEndTest, TheDeviceProgramSeesAndMovesTheDesktop) {
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-wayland-home-" + Uuid::random().text());
  DeviceProgram tablet(home, "Wayland tablet", "5", 30s);
  {
    // The terminal host: with windows the code would show on the dashboard, not the terminal.
    HostProgram host(
        home, {"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + compositor->busAddress()},
        {std::nullopt, true, {std::string(headlessArgument)}});
    ASSERT_TRUE(host.started());
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));
    EXPECT_NE(host.output().find("Desktop: GNOME on Wayland"), std::string::npos) << host.output();
    const auto picture = (home / "screen.png").string();
    // The device moves the pointer; the compositor keeps it there for the next session, whose
    // pictures (it leaves once three came) then show it, however soon they come.
    const auto moved = tablet.run({"connect", "--seconds", "4", "--input", "move 0.5 0.5"});
    EXPECT_EQ(moved.status, 0) << moved.output << host.output();
    EXPECT_NE(moved.output.find("input events sent: 1"), std::string::npos) << moved.output;
    const auto seen = tablet.run({"connect", "--seconds", "12", "--save-frame", picture});
    EXPECT_EQ(seen.status, 0) << seen.output << host.output();
    EXPECT_TRUE(std::filesystem::exists(picture)) << seen.output;
    // The compositor's 1280 × 720 monitor: its background a quarter in, the pointer's tip,
    // drawn by the compositor, in the middle where the device moved it.
    const auto sampled = [&](const char* at) {
      Rgb colour{-1, -1, -1};
      const auto found = seen.output.rfind(at);
      if (found != std::string::npos)
        (void)std::sscanf(seen.output.c_str() + found + std::strlen(at), "%d,%d,%d", &colour.red,
                          &colour.green, &colour.blue);
      return colour;
    };
    const Rgb background = sampled("(320,180)=");
    const Rgb middle = sampled("(640,360)=");
    ASSERT_GE(background.red, 0) << seen.output;
    EXPECT_GT(background.red + background.green + background.blue, 30) << seen.output;
    // The arrow's tip is light, far lighter than the dark background or its gradient.
    const int lighter = (middle.red + middle.green + middle.blue) -
                        (background.red + background.green + background.blue);
    EXPECT_GT(lighter, 150) << "no pointer in the middle: " << seen.output;

    // A window of a known colour now fills the monitor.
    std::string problem;
    auto client = test::WaylandTestClient::start(*compositor, 0x20C040, problem);
    ASSERT_TRUE(client) << problem;
    const auto clicked = tablet.run(
        {"connect", "--seconds", "12", "--input", "move 0.25 0.25", "--save-frame", picture});
    EXPECT_EQ(clicked.status, 0) << clicked.output << host.output();
    EXPECT_TRUE(client->waitForLine("pointer 320 180", 10s)) << client->said();
    // Through the encoder and back: near the colour, away from the pointer.
    const auto found = clicked.output.rfind("(960,540)=");
    Rgb colour{-1, -1, -1};
    if (found != std::string::npos)
      (void)std::sscanf(clicked.output.c_str() + found + std::strlen("(960,540)="), "%d,%d,%d",
                        &colour.red, &colour.green, &colour.blue);
    EXPECT_NEAR(colour.red, 0x20, 16) << clicked.output;
    EXPECT_NEAR(colour.green, 0xC0, 16) << clicked.output;
    EXPECT_NEAR(colour.blue, 0x40, 16) << clicked.output;
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
  std::filesystem::remove_all(home);
}

// A device that connects while the computer is locked stays connected: its status says screen
// capture and control are unavailable and why, and after unlock the picture comes and the
// device's pointer reaches a window, all on the first connection.
TEST_F(GnomeWaylandEndToEndTest, ADeviceConnectedWhileLockedSeesAndMovesTheDesktopAfterUnlock) {
  test::StandInScreenSaver saver(compositor->busAddress());
  ASSERT_TRUE(saver.waitUntilServing());
  saver.setActive(true);
  std::string problem;
  auto client = test::WaylandTestClient::start(*compositor, 0x20C040, problem);
  ASSERT_TRUE(client) << problem;
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-locked-home-" + Uuid::random().text());
  DeviceProgram tablet(home, "Locked tablet", "15", 90s);
  {
    HostProgram host(
        home, {"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + compositor->busAddress()},
        {std::nullopt, true, {std::string(headlessArgument)}});
    ASSERT_TRUE(host.started());
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));
    auto session = tablet.start({"connect", "--seconds", "60", "--until", "decoded frames: 3",
                                 "--input", "move 0.25 0.25", "--input-after-picture"});
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually(
        [&] { return host.output().find("Connected: Locked tablet") != std::string::npos; }, 60s))
        << host.output() << session->output();

    saver.setActive(false);
    EXPECT_EQ(session->waitForExit(60s), 0) << session->output() << host.output();
    // The summary is the device's last word.
    EXPECT_TRUE(eventually(
        [&] { return session->output().find("decoded frames: ") != std::string::npos; }, 10s));
    const auto said = session->output();
    EXPECT_TRUE(lockedThenReady(said)) << said;
    EXPECT_EQ(said.find("Screen capture stopped"), std::string::npos) << said;
    EXPECT_TRUE(client->waitForLine("pointer 320 180", 10s)) << client->said() << said;
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
  std::filesystem::remove_all(home);
}

// The same with "Separate screen for the device" chosen: while locked the compositor is asked for
// no screen of the device's (it holds no session, and the host logs no refusal and no fallback to
// the monitor), and after unlock the device's screen is made and its picture comes on the first
// connection.
TEST_F(GnomeWaylandEndToEndTest, ADeviceWithASeparateScreenConnectedWhileLockedSeesItAfterUnlock) {
  test::StandInScreenSaver saver(compositor->busAddress());
  ASSERT_TRUE(saver.waitUntilServing());
  saver.setActive(true);
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-separate-home-" + Uuid::random().text());
  std::filesystem::create_directories(home / "config" / "tamberlyn");
  std::ofstream(home / "config" / "tamberlyn" / "com.vellacourt.tamberlyn.host.json")
      << R"({"displayMode": "separate"})";
  DeviceProgram tablet(home, "Separate tablet", "15", 90s);
  {
    HostProgram host(
        home, {"XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + compositor->busAddress()},
        {std::nullopt, true, {std::string(headlessArgument)}});
    ASSERT_TRUE(host.started());
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));
    auto session = tablet.start({"connect", "--seconds", "60", "--until", "decoded frames: 3",
                                 "--input", "move 0.25 0.25", "--input-after-picture"});
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually(
        [&] { return host.output().find("the device's screen waits") != std::string::npos; }, 60s))
        << host.output() << session->output();
    EXPECT_FALSE(eventually([&] { return compositor->remoteDesktopSessions() != 0; }, 2s))
        << "the compositor was asked for a session while locked";

    saver.setActive(false);
    EXPECT_EQ(session->waitForExit(60s), 0) << session->output() << host.output();
    EXPECT_TRUE(eventually(
        [&] { return session->output().find("decoded frames: ") != std::string::npos; }, 10s));
    const auto said = session->output();
    EXPECT_TRUE(lockedThenReady(said)) << said;
    EXPECT_EQ(said.find("Screen capture stopped"), std::string::npos) << said;
    const auto logged = host.output();
    EXPECT_EQ(logged.find("the compositor refused"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("using existing display"), std::string::npos) << logged;
    EXPECT_NE(logged.find("the device's screen is back after unlock"), std::string::npos) << logged;
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
  std::filesystem::remove_all(home);
}

class MicrophoneEndToEndTest : public test::PulseTest<MicrophoneEndToEndTest> {
protected:
  MicrophoneEndToEndTest()
      : home(std::filesystem::temp_directory_path() /
             ("tamberlyn-microphone-home-" + Uuid::random().text())),
        tablet(home, "Singing tablet", "15", 40s) {}
  ~MicrophoneEndToEndTest() override { std::filesystem::remove_all(home); }

  test::ProcessResult device(std::vector<std::string> arguments) const {
    return tablet.run(std::move(arguments));
  }

  // The virtual microphone in the suite's sound server, as its installed start-up file brings it
  // at the sound server's start (the install itself needs an administrator); removed again when
  // the test ends, however it ends.
  class InstalledMicrophone {
  public:
    explicit InstalledMicrophone(std::string server) : server_(std::move(server)) {
      PulseVirtualMicrophone::installUnlessPresent(*connect());
    }
    ~InstalledMicrophone() {
      try {
        PulseVirtualMicrophone::removeLoaded(*connect());
      } catch (const PulseAudioError&) {
      }
    }
    InstalledMicrophone(const InstalledMicrophone&) = delete;
    InstalledMicrophone& operator=(const InstalledMicrophone&) = delete;
    bool present() const {
      return connect()->source(PulseVirtualMicrophone::microphoneUID).has_value();
    }

  private:
    std::shared_ptr<PulseAudioClient> connect() const {
      PulseAudioClient::Options options;
      options.server = server_;
      return PulseAudioClient::connect(options);
    }
    std::string server_;
  };

  // Pairs the device program with `host` and holds a first session.
  void pairWith(HostProgram& host) {
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));
    // The listener took the new keys before the device heard it was paired.
    const auto connected = device({"connect", "--seconds", "0"});
    ASSERT_NE(connected.output.find("connected to "), std::string::npos)
        << connected.output << host.output();
  }

  // Runs the device with its microphone tone and keeps what `recording` heard while it sang.
  // The device sings until `enough` seconds of its tone were heard (bounded: 40 s of sound), then
  // leaves; what it printed and its exit status go to `singing`.
  std::vector<float> singAndRecord(test::PulseRecording& recording, double enough,
                                   test::ProcessResult& singing) const {
    auto device = tablet.start({"connect", "--seconds", "120", "--microphone-tone", "440"});
    EXPECT_TRUE(device) << "the device program did not start";
    // 0.1 s at a time.
    std::vector<float> sounding;
    for (int chunk = 0; device && chunk < 400 && sounding.size() < enough * 48'000; ++chunk) {
      const auto slice = recording.read(4'800);
      if (!slice)
        break;
      if (test::measureTone(*slice).soundingShare > 0)
        sounding.insert(sounding.end(), slice->begin(), slice->end());
    }
    if (device) {
      singing.status = device->stop();
      singing.output = device->output();
    }
    return sounding;
  }

  const std::filesystem::path home;
  DeviceProgram tablet;
};

// "Hear the mic here" as `make run` turns it on: the device program's microphone tone, sent as
// Opus packets, plays on the computer's default output (the private server's null sink).
TEST_F(MicrophoneEndToEndTest, TheDeviceProgramsToneIsHeardOnTheHostProgramsOutput) {
  HostProgram host(home, {"TAMBERLYN_HEAR_MICROPHONE=1"}, terminalHost);
  ASSERT_TRUE(host.started());
  ASSERT_NO_FATAL_FAILURE(pairWith(host));
  EXPECT_NE(host.output().find("Playing the device's microphone on this computer"),
            std::string::npos);

  auto recording = server_->startRecording();
  ASSERT_TRUE(recording);
  test::ProcessResult singing;
  const auto sounding = singAndRecord(*recording, 1.0, singing);
  EXPECT_EQ(singing.status, 0) << singing.output;
  EXPECT_NE(singing.output.find("microphone: "), std::string::npos) << singing.output;
  // At least a second of the tone was heard, at its pitch and level.
  EXPECT_GE(sounding.size(), 48'000u) << singing.output;
  const auto tone = test::measureTone(sounding);
  EXPECT_NEAR(tone.frequency, 440, 5) << singing.output;
  EXPECT_NEAR(tone.rms, 0.354, 0.05) << singing.output;
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// The installed virtual microphone: a meeting app recording "Tamberlyn Microphone" hears the
// device program's tone, and quitting leaves the installed device in place.
TEST_F(MicrophoneEndToEndTest, TheDeviceProgramsToneIsRecordedFromTheVirtualMicrophone) {
  const std::string microphone = "com.vellacourt.tamberlyn.microphone";
  const InstalledMicrophone installed(server_->address());
  ASSERT_TRUE(installed.present());
  HostProgram host(home, {}, terminalHost);
  ASSERT_TRUE(host.started());
  ASSERT_NO_FATAL_FAILURE(pairWith(host));

  auto recording = server_->startRecording(microphone);
  ASSERT_TRUE(recording);
  test::ProcessResult singing;
  const auto sounding = singAndRecord(*recording, 1.0, singing);
  EXPECT_EQ(singing.status, 0) << singing.output;
  EXPECT_GE(sounding.size(), 48'000u) << singing.output;
  const auto tone = test::measureTone(sounding);
  EXPECT_NEAR(tone.frequency, 440, 5) << singing.output;
  EXPECT_NEAR(tone.rms, 0.354, 0.05) << singing.output;
  EXPECT_EQ(host.stop(), 0) << host.output();
  recording.reset();
  EXPECT_TRUE(installed.present());
}

// A recording by an app named in the user's meeting configuration tells the connected device
// that a meeting runs; once it stops, the next session hears that none does.
TEST_F(MicrophoneEndToEndTest, TheDeviceProgramLearnsWhenAConfiguredAppRecords) {
  std::filesystem::create_directories(home / "config" / "tamberlyn");
  // parec runs as "pacat", the name /proc and the sound server know it by.
  std::ofstream(home / "config" / "tamberlyn" / "meetings.json")
      << R"({"conferenceApps": ["pacat"]})";
  HostProgram host(home, {}, terminalHost);
  ASSERT_TRUE(host.started());
  ASSERT_NO_FATAL_FAILURE(pairWith(host));

  auto recorder = testing::PipedChild::start({"parec", "--server=" + server_->address(), "-d",
                                              test::PulseServer::sourceName, "/dev/null"});
  ASSERT_TRUE(recorder);
  const auto inCall =
      device({"connect", "--seconds", "60", "--until", "meeting on the computer: yes"});
  EXPECT_EQ(inCall.status, 0) << inCall.output;
  EXPECT_NE(inCall.output.find("meeting on the computer:"), std::string::npos) << inCall.output;
  EXPECT_TRUE(inCall.output.find("meeting on the computer: yes") != std::string::npos ||
              inCall.output.find("meeting on the computer: no, yes") != std::string::npos)
      << inCall.output;
  recorder.reset();
  const auto after =
      device({"connect", "--seconds", "60", "--until", "meeting on the computer: no"});
  EXPECT_NE(after.output.find("meeting on the computer: no\n"), std::string::npos) << after.output;
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// While the device lends its microphone and takes the computer's sound, recording apps get the
// virtual microphone as the default input and the speakers are muted; both come back after.
TEST_F(MicrophoneEndToEndTest, TheSessionTakesOverTheDefaultInputAndMutesTheSpeakersWhileItRuns) {
  const InstalledMicrophone installed(server_->address());
  ASSERT_TRUE(installed.present());
  HostProgram host(home, {}, terminalHost);
  ASSERT_TRUE(host.started());
  ASSERT_NO_FATAL_FAILURE(pairWith(host));
  PulseAudioClient::Options options;
  options.server = server_->address();
  auto sound = PulseAudioClient::connect(options);
  auto routed = [&](std::string_view source, bool muted) {
    return sound->serverInfo().defaultSourceName == source &&
           sound->sink(test::PulseServer::sinkName)->mute == muted;
  };
  ASSERT_TRUE(routed(test::PulseServer::sourceName, false));

  // The device stays until the routing was seen, then leaves.
  auto session =
      tablet.start({"connect", "--seconds", "120", "--microphone-tone", "440", "--return-audio"});
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] { return routed("com.vellacourt.tamberlyn.microphone", true); }, 60s))
      << host.output();
  EXPECT_EQ(session->stop(), 0) << session->output();
  EXPECT_TRUE(eventually([&] { return routed(test::PulseServer::sourceName, false); }, 10s));
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// A window over the whole screen that holds the keyboard focus and records, on a thread of its
// own, the buttons pressed on it and the keysyms typed into it, as they arrive.
class RecordingWindow {
public:
  RecordingWindow() : connection_(X11Connection::open()) {
    if (!connection_)
      return;
    Display* d = connection_->display();
    window_ = XCreateSimpleWindow(d, connection_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
    XSelectInput(d, window_, ButtonPressMask | KeyPressMask);
    XMapWindow(d, window_);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~RecordingWindow() {
    reader_ = {};
    if (connection_) {
      XDestroyWindow(connection_->display(), window_);
      XSync(connection_->display(), False);
    }
  }
  bool ok() const { return connection_ != nullptr; }

  struct Seen {
    std::vector<std::pair<unsigned, std::pair<int, int>>> buttons;
    std::vector<KeySym> keys;
  };
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  void read(const std::stop_token& stop) {
    Display* d = connection_->display();
    while (!stop.stop_requested()) {
      // Reading at once, while a code remapped for typing still carries its character.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        std::lock_guard lock(mutex_);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == ButtonPress) {
          seen_.buttons.push_back(
              {event.xbutton.button, {event.xbutton.x_root, event.xbutton.y_root}});
        } else if (event.type == KeyPress) {
          KeySym sym = NoSymbol;
          char text[16];
          XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
          if (sym == NoSymbol) {
            // Xlib may hold a keymap read before the code was remapped for typing; the server's
            // map says what the code types until the host restores it.
            int per = 0;
            KeySym* syms =
                XGetKeyboardMapping(d, static_cast<KeyCode>(event.xkey.keycode), 1, &per);
            if (syms) {
              sym = syms[0];
              XFree(syms);
            }
          }
          if (!IsModifierKey(sym))
            seen_.keys.push_back(sym);
        }
      }
      pollfd descriptor{ConnectionNumber(d), POLLIN, 0};
      ::poll(&descriptor, 1, 20);
    }
  }

  std::shared_ptr<X11Connection> connection_;
  Window window_ = 0;
  mutable std::mutex mutex_;
  Seen seen_;
  std::jthread reader_;
};

TEST_F(HeadlessDesktopTest, TheDeviceProgramsInputActsOnTheHostProgramsDesktop) {
  const auto home =
      std::filesystem::temp_directory_path() / ("tamberlyn-input-home-" + Uuid::random().text());
  DeviceProgram tablet(home, "Desk tablet", "5", 15s);
  RecordingWindow window;
  ASSERT_TRUE(window.ok());
  {
    // The terminal host on a desktop: the app's windows would cover what the test draws.
    HostProgram host(home, {}, {std::nullopt, true, {std::string(headlessArgument)}});
    ASSERT_TRUE(host.started());
    ASSERT_NO_FATAL_FAILURE(tablet.pairWith(host));
    // It stays until the window has seen every key, then leaves.
    auto session = tablet.start({"connect", "--seconds", "120", "--input",
                                 "move 0.5 0.5; click left; key 36; type h\xc3\xa9llo"});
    ASSERT_TRUE(session);
    EXPECT_TRUE(eventually([&] { return window.seen().keys.size() >= 6; }, 60s))
        << session->output() << host.output();
    const int status = session->stop();
    const std::string output = session->output();
    ASSERT_NE(output.find("connected to "), std::string::npos) << output << host.output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("input events sent: 6"), std::string::npos) << output;
    const auto seen = window.seen();
    EXPECT_EQ(seen.buttons,
              (std::vector<std::pair<unsigned, std::pair<int, int>>>{{1u, {640, 400}}}));
    EXPECT_EQ(seen.keys, (std::vector<KeySym>{XK_Return, XK_h, XK_eacute, XK_l, XK_l, XK_o}));
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
  std::filesystem::remove_all(home);
}

} // namespace
} // namespace tamberlyn
