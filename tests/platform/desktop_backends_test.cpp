// The parts of the desktop backends that need no X server: the choice of backends, cursor pixels
// to PNG and the XDG autostart entry.
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/pipewire_video_stream.h"
#include "platform/linux/x11_cursor_source.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

Bytes decodeRgba(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  Bytes rgba(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  width = image.width;
  height = image.height;
  return rgba;
}

// The desktop a session type and its bus make: GNOME's services decide on Wayland, $DISPLAY
// decides elsewhere (an XWayland display never makes a Wayland session an X11 one).
TEST(DesktopChoiceTest, SessionTypeAndServicesChooseTheBackends) {
  struct Case {
    const char* name;
    DesktopFacts facts;
    DesktopKind expected;
    std::string_view line;
  };
  const Case cases[] = {
      {"x11", {"x11", true, false, false}, DesktopKind::x11, "Desktop: X11"},
      {"X server without a session", {"", true, false, false}, DesktopKind::x11, "Desktop: X11"},
      {"GNOME on Wayland",
       {"wayland", true, true, true},
       DesktopKind::gnomeWayland,
       "Desktop: GNOME on Wayland"},
      {"GNOME without XWayland",
       {"wayland", false, true, true},
       DesktopKind::gnomeWayland,
       "Desktop: GNOME on Wayland"},
      {"another Wayland desktop",
       {"wayland", true, false, false},
       DesktopKind::otherWayland,
       "Desktop: wayland session without GNOME's screen sharing; no screen capture or control"},
      {"screen cast without remote desktop",
       {"wayland", true, true, false},
       DesktopKind::otherWayland,
       "Desktop: wayland session without GNOME's screen sharing; no screen capture or control"},
      {"no session",
       {"", false, false, false},
       DesktopKind::none,
       "Desktop: none (session type \"\", no display); no screen capture or control"},
      {"a text console",
       {"tty", false, false, false},
       DesktopKind::none,
       "Desktop: none (session type \"tty\", no display); no screen capture or control"},
      // Started without a session type (a bare user unit, a terminal): the Wayland socket
      // decides, and XWayland's $DISPLAY beside it never makes it X11.
      {"no type, GNOME's socket answers",
       {"", true, true, true, true},
       DesktopKind::gnomeWayland,
       "Desktop: GNOME on Wayland"},
      {"no type, another compositor's socket answers",
       {"", true, false, false, true},
       DesktopKind::otherWayland,
       "Desktop: wayland session without GNOME's screen sharing; no screen capture or control"},
      {"no type, no answering socket, an X display",
       {"", true, true, true, false},
       DesktopKind::x11,
       "Desktop: X11"},
      {"a text console with a Wayland socket",
       {"tty", false, true, true, true},
       DesktopKind::gnomeWayland,
       "Desktop: GNOME on Wayland"},
      {"an X11 session's word beats a socket",
       {"x11", true, true, true, true},
       DesktopKind::x11,
       "Desktop: X11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseDesktop(c.facts), c.expected);
    EXPECT_EQ(desktopLine(chooseDesktop(c.facts), c.facts), c.line);
  }
}

// $WAYLAND_DISPLAY counts only when its socket accepts a connection: a name left from an earlier
// session, or a plain file, is no Wayland.
TEST(DesktopChoiceTest, OnlyAWaylandSocketThatAnswersCounts) {
  testing::TempFolder folder;
  const auto listening = folder.path() / "wayland-answers";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listening.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  testing::TempFolder::writeFile(folder.path() / "wayland-file", {});
  // A bound socket nobody listens on refuses, as a stale one does.
  const auto stale = folder.path() / "wayland-stale";
  const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // The machine's own session bus is never asked.
  testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                         "unix:path=" + (folder.path() / "no-bus").string());
  testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", folder.path().string());
  struct Case {
    const char* name;
    std::optional<std::string> sessionType, waylandDisplay;
    bool wayland;
  };
  const Case cases[] = {
      {"relative name of a listening socket", std::nullopt, "wayland-answers", true},
      {"absolute path of a listening socket", std::nullopt, listening.string(), true},
      {"stale socket", std::nullopt, "wayland-stale", false},
      {"plain file", std::nullopt, "wayland-file", false},
      {"missing", std::nullopt, "wayland-9", false},
      {"unset", std::nullopt, std::nullopt, false},
      {"an X11 session does not look", "x11", "wayland-answers", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnvironmentVariable type("XDG_SESSION_TYPE", c.sessionType);
    testing::ScopedEnvironmentVariable display("WAYLAND_DISPLAY", c.waylandDisplay);
    const auto facts = readDesktopFacts(std::chrono::milliseconds(200));
    EXPECT_EQ(facts.waylandDisplay, c.wayland);
    EXPECT_EQ(onWayland(facts), c.wayland);
  }
  ::close(dead);
  ::close(server);
}

// On Wayland a field's place is its window's place plus its place in the window, and none when
// the toolkit cannot tell where its window is (it reports the origin).
TEST(FocusedFieldPlaceTest, AWaylandFieldIsPlacedOnlyWhenItsWindowsPlaceIsGiven) {
  struct Case {
    const char* name;
    ScreenPoint inWindow;
    std::optional<ScreenPoint> window;
    std::optional<ScreenPoint> expected;
  };
  const Case cases[] = {
      {"window placed", {40, 120}, ScreenPoint{300, 200}, ScreenPoint{340, 320}},
      {"window on a monitor left of the primary",
       {10, 10},
       ScreenPoint{-1920, 35},
       ScreenPoint{-1910, 45}},
      {"window at the origin: not known", {40, 120}, ScreenPoint{0, 0}, std::nullopt},
      {"no window found", {40, 120}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeOnScreen(c.inWindow, c.window), c.expected);
  }
}

// A picture the compositor hands over is used only when its stated geometry lies inside the
// buffer that holds it.
TEST(PipeWirePictureTest, AStatedGeometryMustFitItsBuffer) {
  struct Case {
    const char* name;
    std::int64_t width, height, stride, offset, size;
    bool fits;
  };
  const Case cases[] = {
      {"exact", 1280, 720, 5120, 0, 5120 * 720, true},
      {"padded rows, last row unpadded", 1280, 720, 5184, 0, 5184 * 719 + 5120, true},
      {"after an offset", 640, 480, 2560, 4096, 4096 + 2560 * 480, true},
      {"one byte short", 1280, 720, 5120, 0, 5120 * 720 - 1, false},
      {"offset pushes it past the end", 1280, 720, 5120, 64, 5120 * 720, false},
      {"stride shorter than a row", 1280, 720, 4000, 0, 5120 * 720, false},
      {"negative offset", 64, 64, 256, -256, 256 * 64, false},
      {"empty", 0, 0, 0, 0, 0, false},
      {"absurd size", 100000, 100000, 400000, 0, std::int64_t{1} << 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PipeWireVideoStream::fits(c.width, c.height, c.stride, c.offset, c.size), c.fits);
  }
}

TEST(CursorPngTest, premultipliedArgbBecomesStraightRgba) {
  // Pixels as XFixes hands them: one per unsigned long, with junk above the low 32 bits.
  const unsigned long junk = sizeof(unsigned long) > 4 ? (0xdeadUL << 32) : 0;
  const std::vector<unsigned long> pixels = {
      junk | 0xff102030UL, // opaque: unchanged
      junk | 0x80400000UL, // half-transparent red 0x40 premultiplied: 0x80 straight
      junk | 0x00000000UL, // transparent
      junk | 0x40404040UL, // quarter alpha, full white once un-premultiplied
      junk | 0x10ff0000UL, // a channel above alpha (invalid input): clamped, never wraps
      junk | 0x03010101UL, // rounding: 1 * 255 / 3 = 85
  };
  const auto png = encodeCursorPng(3, 2, pixels);
  ASSERT_TRUE(png);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const auto rgba = decodeRgba(*png, width, height);
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(height, 2u);
  const Bytes expected = {0x10, 0x20, 0x30, 0xff, 0x80, 0x00, 0x00, 0x80, 0,  0,  0,  0,
                          0xff, 0xff, 0xff, 0x40, 0xff, 0x00, 0x00, 0x10, 85, 85, 85, 3};
  EXPECT_EQ(rgba, expected);
}

TEST(CursorPngTest, sizeThatDisagreesWithThePixelsIsRefused) {
  const std::vector<unsigned long> pixels(4, 0xffffffffUL);
  EXPECT_FALSE(encodeCursorPng(3, 2, pixels));
  EXPECT_FALSE(encodeCursorPng(0, 0, {}));
  EXPECT_TRUE(encodeCursorPng(2, 2, pixels));
}

class AutostartTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tamberlyn-autostart-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "autostart";
    std::filesystem::remove_all(folder_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(folder_.parent_path()); }

  std::string entry() const {
    std::ifstream file(folder_ / XdgAutostartLoginItem::fileName);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
};

TEST_F(AutostartTest, registeringWritesTheEntryAndUnregisteringRemovesIt) {
  XdgAutostartLoginItem item(folder_, "/opt/Tamberlyn Host/tamberlyn-host");
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_EQ(item.setEnabled(false), std::nullopt); // nothing to remove is fine

  EXPECT_EQ(item.setEnabled(true), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
  // The login entry says so to the app, which then stays in the tray.
  EXPECT_NE(entry().find("Exec=\"/opt/Tamberlyn Host/tamberlyn-host\" --opened-at-login\n"),
            std::string::npos);
  EXPECT_EQ(std::filesystem::status(item.entryPath()).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);

  EXPECT_EQ(item.setEnabled(false), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
}

TEST_F(AutostartTest, entryHiddenOrDisabledByTheUserDoesNotCount) {
  XdgAutostartLoginItem item(folder_, "/usr/bin/tamberlyn-host");
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled = false"}) {
    std::filesystem::create_directories(folder_);
    std::ofstream(item.entryPath()) << "[Desktop Entry]\nType=Application\n" << line << "\n";
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered) << line;
  }
  std::ofstream(item.entryPath()) << "[Other Group]\nHidden=true\n[Desktop Entry]\nExec=x\n";
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
}

TEST(AutostartEntryTest, execQuotesEveryCharacterTheFormatReserves) {
  struct Case {
    const char* path;
    std::optional<std::string> exec;
  };
  const Case cases[] = {
      {"/opt/a b/host", "Exec=\"/opt/a b/host\""},
      {"/opt/$HOME`x`/h\"q", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/h\\\\\"q\""},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/host", "Exec=\"/opt/100%%/host\""},
      {"/opt/new\nline", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = XdgAutostartLoginItem::entryText(c.path);
    if (!c.exec) {
      EXPECT_FALSE(text) << c.path;
      continue;
    }
    ASSERT_TRUE(text) << c.path;
    EXPECT_NE(text->find(*c.exec + "\n"), std::string::npos) << *text;
  }
}

TEST(AutostartEntryTest, argumentsAreOptionWordsAndTheIconOneLine) {
  const auto launcher =
      XdgAutostartLoginItem::entryText("/opt/Tamberlyn Host/tamberlyn-host", {},
                                       std::filesystem::path("/opt/Tamberlyn Host/icon.png"));
  ASSERT_TRUE(launcher);
  EXPECT_NE(launcher->find("Exec=\"/opt/Tamberlyn Host/tamberlyn-host\"\n"), std::string::npos);
  EXPECT_NE(launcher->find("Icon=/opt/Tamberlyn Host/icon.png\n"), std::string::npos);
  // Nothing that a shell or the launcher would read as more than one word gets in.
  for (const char* argument : {"--a b", "--x;rm", "$HOME", "", "%f"})
    EXPECT_FALSE(XdgAutostartLoginItem::entryText("/opt/h", {argument})) << argument;
  EXPECT_FALSE(XdgAutostartLoginItem::entryText("/opt/h", {}, std::filesystem::path("/a\nExec=x")));
}

} // namespace
} // namespace tamberlyn
