// The X11 backends against a private Xvfb: the cursor picture, the pointer, the monitors, the
// permission probes and the clipboard, with xclip as the other program on the clipboard.
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor_source.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/x11_privacy_permissions.h"
#include "tests/platform/support/x_server.h"

#include <array>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <png.h>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace tamberlyn {
namespace {

using test::eventually;
using test::runProcess;

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

std::optional<DecodedPng> decodePng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
    return std::nullopt;
  }
  return decoded;
}

class X11DesktopTest : public test::XvfbTest<X11DesktopTest> {
protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    connection_ = X11Connection::open(server_->displayName());
    ASSERT_TRUE(connection_);
  }

  Display* display() const { return connection_->display(); }

  // A mapped window over the whole screen, so the pointer always rests on it.
  Window coverScreen() {
    const Window window =
        XCreateSimpleWindow(display(), connection_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
    XMapWindow(display(), window);
    XSync(display(), False);
    return window;
  }

  std::shared_ptr<X11Connection> connection_;
};

TEST_F(X11DesktopTest, cursorChangeIsReadAsNewPictureWithItsHotSpot) {
  auto source = XFixesCursorSource::create(connection_);
  ASSERT_TRUE(source);
  const Window window = coverScreen();
  XWarpPointer(display(), None, connection_->rootWindow(), 0, 0, 0, 0, 640, 400);

  // 16 x 16: opaque red on the left half, transparent on the right; hot spot (3, 5).
  constexpr unsigned side = 16;
  std::vector<char> shape(side * side / 8, static_cast<char>(0xff));
  std::vector<char> mask(side * side / 8);
  for (unsigned row = 0; row < side; ++row)
    mask[row * 2] = static_cast<char>(0xff);
  const Pixmap shapeMap = XCreateBitmapFromData(display(), window, shape.data(), side, side);
  const Pixmap maskMap = XCreateBitmapFromData(display(), window, mask.data(), side, side);
  XColor red{0, 0xffff, 0, 0, DoRed | DoGreen | DoBlue, 0};
  XColor blue{0, 0, 0, 0xffff, DoRed | DoGreen | DoBlue, 0};
  const Cursor ours = XCreatePixmapCursor(display(), shapeMap, maskMap, &red, &blue, 3, 5);
  XDefineCursor(display(), window, ours);
  XSync(display(), False);

  std::optional<CursorImage> first;
  ASSERT_TRUE(eventually([&] {
    first = source->currentCursor();
    return first && first->width == side && first->hotSpotX == 3;
  }));
  EXPECT_EQ(first->height, side);
  EXPECT_EQ(first->hotSpotY, 5);
  const auto picture = decodePng(first->png);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, side);
  const auto pixel = [&](unsigned x, unsigned y) {
    const auto* p = &picture->rgba[(y * side + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(2, 7), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(12, 7)[3], 0);

  // An unchanged cursor keeps its serial and bytes; another cursor brings a new picture.
  const auto again = source->currentCursor();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->serial, first->serial);
  EXPECT_EQ(again->png, first->png);

  XDefineCursor(display(), window, XCreateFontCursor(display(), XC_crosshair));
  XSync(display(), False);
  std::optional<CursorImage> second;
  ASSERT_TRUE(eventually([&] {
    second = source->currentCursor();
    return second && second->serial != first->serial;
  }));
  EXPECT_NE(second->png, first->png);
  XDestroyWindow(display(), window);
  XSync(display(), False);
}

TEST_F(X11DesktopTest, pointerLocationFollowsWarpAndMonitorFramesTheScreen) {
  X11PointerLocator locator(connection_);
  XWarpPointer(display(), None, connection_->rootWindow(), 0, 0, 0, 0, 321, 123);
  XSync(display(), False);
  EXPECT_EQ(locator.pointerLocation(), (ScreenPoint{321, 123}));

  auto bounds = XRandRDisplayBounds::create(connection_);
  ASSERT_TRUE(bounds);
  const auto main = bounds->mainDisplay();
  ASSERT_TRUE(main);
  EXPECT_EQ(bounds->bounds(*main), (ScreenRect{0, 0, 1280, 800}));
  EXPECT_EQ(bounds->bounds(*main + 12345), std::nullopt);
}

TEST_F(X11DesktopTest, permissionsAnswerFromTheServerAndResetSaysNothingWasReset) {
  X11PrivacyPermissions permissions(connection_);
  using Service = PrivacyPermissions::Service;
  EXPECT_TRUE(permissions.allowed(Service::screenCapture));
  EXPECT_TRUE(permissions.allowed(Service::accessibility)); // Xvfb offers XTest
  EXPECT_TRUE(permissions.request(Service::accessibility));
  EXPECT_TRUE(permissions.reset(Service::screenCapture).has_value());

  X11PrivacyPermissions withoutServer(nullptr);
  EXPECT_FALSE(withoutServer.allowed(Service::screenCapture));
  EXPECT_FALSE(withoutServer.allowed(Service::accessibility));
}

class X11ClipboardTest : public X11DesktopTest {
protected:
  void SetUp() override {
    X11DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    clipboard_ = X11Clipboard::open(
        {server_->displayName(), 6 * 1024 * 1024, std::chrono::milliseconds(2000)});
    ASSERT_TRUE(clipboard_);
  }

  // Another program copies `value` as `type`.
  static void copyElsewhere(const std::string& value, const std::string& type = "UTF8_STRING") {
    const auto result =
        runProcess({"xclip", "-selection", "clipboard", "-t", type, "-i"}, value, false);
    ASSERT_EQ(result.status, 0);
  }
  static test::ProcessResult pasteElsewhere(const std::string& type = "UTF8_STRING") {
    return runProcess({"xclip", "-selection", "clipboard", "-t", type, "-o"}, "", true);
  }
  // Right after our write: the clipboard takes the selection on its own thread, so a paste may
  // come before it owns it and find nothing; another program's paste is tried until it does.
  static test::ProcessResult pasteOursElsewhere(const std::string& type = "UTF8_STRING") {
    test::ProcessResult result = pasteElsewhere(type);
    eventually([&] {
      if (result.status == 0)
        return true;
      result = pasteElsewhere(type);
      return false;
    });
    return result;
  }

  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, textCopiedByAnotherClientIsSeenAsAChangeAndRead) {
  const auto before = clipboard_->changeCount();
  copyElsewhere("copied on the desktop — ünïcode");
  ASSERT_TRUE(eventually([&] { return clipboard_->changeCount() > before; }));
  const auto contents = clipboard_->read();
  EXPECT_EQ(contents.text, "copied on the desktop — ünïcode");
  EXPECT_FALSE(contents.png);
  EXPECT_FALSE(contents.localOnly);

  // A value far beyond one request's worth arrives whole.
  const std::string large(3 * 1024 * 1024 + 17, 'x');
  const auto count = clipboard_->changeCount();
  copyElsewhere(large);
  ASSERT_TRUE(eventually([&] { return clipboard_->changeCount() > count; }));
  EXPECT_EQ(clipboard_->read().text, large);
}

TEST_F(X11ClipboardTest, ourWriteIsReadableElsewhereAndNotReportedBackAsAChange) {
  const auto written = clipboard_->write({std::string("from the device"), std::nullopt, false});
  EXPECT_EQ(clipboard_->changeCount(), written);

  const auto pasted = pasteOursElsewhere();
  ASSERT_EQ(pasted.status, 0);
  EXPECT_EQ(pasted.output, "from the device");
  // The other program's request was served after our ownership notice, so that notice has
  // been handled by now: the count must still be our write's.
  EXPECT_EQ(clipboard_->changeCount(), written);
  EXPECT_EQ(clipboard_->read().text, "from the device");

  // Taken over by another program: counted, and our content is gone.
  copyElsewhere("replaced");
  ASSERT_TRUE(eventually([&] { return clipboard_->changeCount() > written; }));
  EXPECT_EQ(clipboard_->read().text, "replaced");
}

TEST_F(X11ClipboardTest, pictureAndLocalOnlyMarkerAreOfferedAndReadBack) {
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 0, 255};
  clipboard_->write({std::nullopt, png, true});
  const auto targets = pasteOursElsewhere("TARGETS");
  ASSERT_EQ(targets.status, 0);
  EXPECT_NE(targets.output.find("image/png"), std::string::npos);
  EXPECT_NE(targets.output.find(std::string(localOnlyPasteboardType)), std::string::npos);
  const auto picture = pasteElsewhere("image/png");
  EXPECT_EQ(picture.output, toString(png));
  const auto marker = pasteElsewhere(std::string(localOnlyPasteboardType));
  EXPECT_EQ(marker.output, std::string(1, '\x01'));

  // Another client's picture with the marker is read with both.
  X11Clipboard::Options options{server_->displayName(), 6 * 1024 * 1024,
                                std::chrono::milliseconds(2000)};
  auto other = X11Clipboard::open(options);
  ASSERT_TRUE(other);
  const auto before = clipboard_->changeCount();
  other->write({std::string("report"), png, true});
  ASSERT_TRUE(eventually([&] { return clipboard_->changeCount() > before; }));
  const auto contents = clipboard_->read();
  EXPECT_TRUE(contents.localOnly);
  EXPECT_EQ(contents.png, png);
  EXPECT_EQ(contents.text, "report");
}

TEST_F(X11ClipboardTest, valuesBeyondTheReadLimitComeBackCutJustPastIt) {
  auto small = X11Clipboard::open({server_->displayName(), 1000, std::chrono::milliseconds(2000)});
  ASSERT_TRUE(small);
  const auto before = small->changeCount();
  copyElsewhere(std::string(5000, 'y'));
  ASSERT_TRUE(eventually([&] { return small->changeCount() > before; }));
  const auto contents = small->read();
  ASSERT_TRUE(contents.text);
  EXPECT_EQ(contents.text->size(), 1001u);
}

TEST_F(X11ClipboardTest, aSilentOwnerMakesTheReadGiveUpInTime) {
  // An owner that never answers: a raw client that takes the selection and ignores requests.
  auto silent = X11Connection::open(server_->displayName());
  ASSERT_TRUE(silent);
  const Window window =
      XCreateSimpleWindow(silent->display(), silent->rootWindow(), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent->display(), XInternAtom(silent->display(), "CLIPBOARD", False), window,
                     CurrentTime);
  XSync(silent->display(), False);
  auto quick = X11Clipboard::open({server_->displayName(), 1000, std::chrono::milliseconds(200)});
  ASSERT_TRUE(quick);
  // The read's own limit is 200 ms; here it only has to give up, well before a deadline no loaded
  // machine reaches. A read still blocked then ends the program: it refers to this stack.
  auto read = std::async(std::launch::async, [&] { return quick->read(); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the clipboard read never gave up";
    std::abort();
  }
  EXPECT_EQ(read.get(), PasteboardContents{});
}

} // namespace
} // namespace tamberlyn
