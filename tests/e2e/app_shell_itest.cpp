// The built app on a private X server, as a user starts it: its main window maps, a second start
// shows the first one's window and ends with 0, and a start at login on a desktop without a tray
// keeps the window (the only way in) and leaves a launcher entry to reopen it.
#include "tests/e2e/support/host_program.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/temp_folder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

constexpr auto mapLimit = 60s;
// Qt draws in software here: a GL driver that Qt loads and unloads would leave allocations the
// leak checker cannot name.
const std::vector<std::string> softwareDrawing{"QT_XCB_GL_INTEGRATION=none",
                                               "QT_QUICK_BACKEND=software"};

class AppShellDesktopTest : public test::XvfbTest<AppShellDesktopTest> {
protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    display_ = XOpenDisplay(server_->displayName().c_str());
    ASSERT_TRUE(display_);
    std::filesystem::create_directories(runtime(), error_);
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all, error_);
  }
  void TearDown() override {
    if (display_)
      XCloseDisplay(display_);
  }

  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path runtime() const { return temp_.path() / "run"; }
  test::HostProgramPlace place(std::vector<std::string> arguments = {}) const {
    return {runtime(), true, std::move(arguments)};
  }

  // The shown top-level window titled `title`; 0 when there is none (Qt also names a hidden
  // 1×1 leader window after the app's first window).
  Window shownWindowTitled(const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name && XGetWindowAttributes(display_, children[i], &attributes) &&
            attributes.map_state == IsViewable)
          found = children[i];
        XFree(name);
      }
    }
    if (children)
      XFree(children);
    return found;
  }
  bool mapped(const std::string& title) { return shownWindowTitled(title) != 0; }
  // As a window manager's close button asks.
  void askToClose(const std::string& title) {
    const Window window = shownWindowTitled(title);
    ASSERT_TRUE(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  tamberlyn::testing::TempFolder temp_;
  std::error_code error_;
  Display* display_ = nullptr;
};

TEST_F(AppShellDesktopTest, mapsTheMainWindowAndASecondStartShowsItAndEnds) {
  if (serverMissing())
    return;
  test::HostProgram first(home(), softwareDrawing, place());
  ASSERT_TRUE(first.started()) << first.output();
  ASSERT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, mapLimit)) << first.output();

  // Closing the last window leaves the app running.
  askToClose("Tamberlyn");
  ASSERT_TRUE(test::eventually([&] { return !mapped("Tamberlyn"); }, 10s)) << first.output();
  EXPECT_FALSE(first.waitForExit(500ms)) << first.output();

  // Another copy of the program (its own install), for the same user and runtime folder.
  test::HostProgram second(temp_.path() / "second", softwareDrawing, place());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForExit(mapLimit), 0) << second.output();
  EXPECT_NE(second.output().find("the app runs already"), std::string::npos) << second.output();
  EXPECT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, 10s)) << first.output();
  // With a display the host runs on Qt's loop, and SIGTERM quits as the app does.
  EXPECT_EQ(first.stop(), 0) << first.output();
  EXPECT_NE(first.output().find("host app running on Qt's loop (xcb)"), std::string::npos)
      << first.output();
  EXPECT_NE(first.output().find("Quitting"), std::string::npos) << first.output();
}

TEST_F(AppShellDesktopTest, openedAtLoginWithoutATrayKeepsTheWindowAndAnEntryToReopenIt) {
  if (serverMissing())
    return;
  test::HostProgram app(home(), softwareDrawing, place({"--opened-at-login"}));
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, mapLimit)) << app.output();
  // Past the close's retries (8 × 0.1 s): still there, since nothing else would bring it back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(mapped("Tamberlyn")) << app.output();

  const auto entry = home() / "data" / "applications" / "com.vellacourt.tamberlyn.host.desktop";
  std::ifstream file(entry);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("Name=Tamberlyn Host\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Exec=\""), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("--opened-at-login"), std::string::npos) << text.str();
  EXPECT_EQ(app.stop(), 0) << app.output();
}

} // namespace
} // namespace tamberlyn
