// Pointer and clipboard forwarding over the real X11 backends of a private Xvfb: what reaches the
// device when the cursor changes, the pointer moves or another program copies, and a device's
// item becoming the X selection.
#include "host/core/clipboard_forwarding.h"
#include "host/core/pointer_forwarding.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor_source.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_pointer.h"
#include "tests/platform/support/x_server.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace tamberlyn {
namespace {

using test::eventually;

class DesktopForwardingTest : public test::XvfbTest<DesktopForwardingTest> {
protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    // The test plays the desktop's other programs over a connection of its own.
    desktop_ = X11Connection::open(server_->displayName());
    host_ = X11Connection::open(server_->displayName());
    ASSERT_TRUE(desktop_ && host_);
  }

  // Advances one period at a time until `condition` holds (the X server answers in real time).
  template <typename F> bool tickUntil(Duration period, F condition) {
    return eventually([&] {
      scheduler_.advance(period);
      return condition();
    });
  }

  std::shared_ptr<X11Connection> desktop_;
  std::shared_ptr<X11Connection> host_;
  SimScheduler scheduler_;
  std::shared_ptr<Executor> main_ = scheduler_.makeQueue("main");
  std::vector<ControlMessage> sent_;
};

TEST_F(DesktopForwardingTest, cursorChangeAndPointerMovesReachTheDevice) {
  Display* display = desktop_->display();
  const Window window =
      XCreateSimpleWindow(display, desktop_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
  XMapWindow(display, window);
  XWarpPointer(display, None, desktop_->rootWindow(), 0, 0, 0, 0, 640, 400);
  std::vector<char> bits(16 * 16 / 8, static_cast<char>(0xff));
  const Pixmap shape = XCreateBitmapFromData(display, window, bits.data(), 16, 16);
  XColor black{0, 0, 0, 0, DoRed | DoGreen | DoBlue, 0};
  XDefineCursor(display, window, XCreatePixmapCursor(display, shape, shape, &black, &black, 3, 5));
  XSync(display, False);

  auto bounds = std::shared_ptr<XRandRDisplayBounds>(XRandRDisplayBounds::create(host_));
  auto cursor = std::shared_ptr<XFixesCursorSource>(XFixesCursorSource::create(host_));
  ASSERT_TRUE(bounds && cursor);
  const auto mainDisplay = bounds->mainDisplay();
  ASSERT_TRUE(mainDisplay);
  auto forwarding =
      PointerForwarding::create(main_, cursor, std::make_shared<X11PointerLocator>(host_), bounds);
  forwarding->hasActiveSession = [] { return true; };
  forwarding->send = [this](ControlMessage message) { sent_.push_back(std::move(message)); };
  forwarding->start(*mainDisplay);

  const auto lastShape = [&]() -> const PointerShape* {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (const auto* shapeMessage = it->get<ControlMessage::PointerShape>()) {
        return &shapeMessage->value;
      }
    }
    return nullptr;
  };
  ASSERT_TRUE(tickUntil(PointerForwarding::period,
                        [&] { return lastShape() && lastShape()->hotSpotX == 3; }));
  EXPECT_EQ(lastShape()->hotSpotY, 5);
  EXPECT_EQ(lastShape()->width, 16);
  EXPECT_EQ(lastShape()->displayWidth, 1280);
  ASSERT_FALSE(sent_.empty());
  const auto position = [&] {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (const auto* at = it->get<ControlMessage::PointerPosition>())
        return std::optional(*at);
    }
    return std::optional<ControlMessage::PointerPosition>();
  };
  EXPECT_EQ(position(), (ControlMessage::PointerPosition{0.5, 0.5}));

  XWarpPointer(display, None, desktop_->rootWindow(), 0, 0, 0, 0, 320, 200);
  XSync(display, False);
  ASSERT_TRUE(tickUntil(PointerForwarding::period, [&] {
    return position() == ControlMessage::PointerPosition{0.25, 0.25};
  }));

  const auto shapes = [&] {
    return std::count_if(sent_.begin(), sent_.end(), [](const ControlMessage& message) {
      return message.is<ControlMessage::PointerShape>();
    });
  };
  const auto shapesBefore = shapes();
  XDefineCursor(display, window, XCreateFontCursor(display, XC_crosshair));
  XSync(display, False);
  ASSERT_TRUE(tickUntil(PointerForwarding::period, [&] { return shapes() > shapesBefore; }));
  EXPECT_NE(lastShape()->hotSpotX, 3);
}

TEST_F(DesktopForwardingTest, copiedTextReachesTheDeviceAndTheDeviceItemBecomesTheSelection) {
  auto clipboard = std::shared_ptr<X11Clipboard>(X11Clipboard::open(
      {server_->displayName(), static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes),
       std::chrono::milliseconds(2000)}));
  ASSERT_TRUE(clipboard);
  auto forwarding = ClipboardForwarding::create(main_, clipboard);
  forwarding->sharingEnabled = [] { return true; };
  forwarding->hasActiveSession = [] { return true; };
  forwarding->send = [this](ControlMessage message) { sent_.push_back(std::move(message)); };
  forwarding->start();
  sent_.clear();

  ASSERT_EQ(
      test::runProcess({"xclip", "-selection", "clipboard", "-i"}, "copied on the desktop", false)
          .status,
      0);
  ASSERT_TRUE(tickUntil(ClipboardForwarding::period, [&] { return !sent_.empty(); }));
  ASSERT_TRUE(sent_.back().is<ControlMessage::Clipboard>());
  EXPECT_EQ(sent_.back().get<ControlMessage::Clipboard>()->value.text, "copied on the desktop");

  sent_.clear();
  forwarding->applyClipboard({std::string("typed on the phone"), std::nullopt});
  const auto pasted =
      test::runProcess({"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-o"}, "", true);
  EXPECT_EQ(pasted.output, "typed on the phone");
  for (int i = 0; i < 4; ++i)
    scheduler_.advance(ClipboardForwarding::period);
  EXPECT_TRUE(sent_.empty()); // never echoed back to the device
}

// The host's desktop as its entry opens it, used as a running host uses it: the main queue
// forwards the pointer and the clipboard and refreshes the permissions, while the network queue
// probes the permissions as sessions activate and report their status. Repeated, so a shared
// connection used from two threads would show as an X error or a crash (under the sanitizers).
TEST_F(DesktopForwardingTest, sessionsActivatingWhileThePointerAndClipboardForwardStaySound) {
  const auto errorsBefore = x11ErrorCount();
  auto desktop = openX11Desktop(server_->displayName(),
                                static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes));
  ASSERT_TRUE(desktop.cursor && desktop.pointer && desktop.displays && desktop.pasteboard);
  const auto mainDisplay = desktop.displays->mainDisplay();
  ASSERT_TRUE(mainDisplay);
  auto pointer =
      PointerForwarding::create(main_, desktop.cursor, desktop.pointer, desktop.displays);
  auto clipboard = ClipboardForwarding::create(main_, desktop.pasteboard);
  int pointerMessages = 0;
  pointer->hasActiveSession = [] { return true; };
  pointer->send = [&](ControlMessage) { ++pointerMessages; };
  clipboard->sharingEnabled = [] { return true; };
  clipboard->hasActiveSession = [] { return true; };
  clipboard->send = [](ControlMessage) {};
  pointer->start(*mainDisplay);
  clipboard->start();

  using Service = PrivacyPermissions::Service;
  constexpr int activations = 200;
  std::atomic<int> networkDenied = 0;
  std::jthread network([&] {
    for (int i = 0; i < activations; ++i) {
      networkDenied += desktop.permissions->allowed(Service::screenCapture) ? 0 : 1;
      networkDenied += desktop.permissions->allowed(Service::accessibility) ? 0 : 1;
    }
  });
  int mainDenied = 0;
  for (int i = 0; i < activations; ++i) {
    scheduler_.advance(PointerForwarding::period);
    mainDenied += desktop.permissions->allowed(Service::screenCapture) ? 0 : 1;
    if (i % 20 == 0)
      clipboard->applyClipboard({"item " + std::to_string(i), std::nullopt});
  }
  network.join();
  EXPECT_EQ(networkDenied, 0);
  EXPECT_EQ(mainDenied, 0);
  EXPECT_GT(pointerMessages, 0);
  EXPECT_EQ(x11ErrorCount(), errorsBefore);
  pointer->stop();
  clipboard->stop();
}

} // namespace
} // namespace tamberlyn
