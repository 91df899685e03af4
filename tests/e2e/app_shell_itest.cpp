// The built app on a private X server, as a user starts it: its main window maps, a second start
// shows the first one's window and ends with 0, and a start at login on a desktop without a tray
// keeps the window (the only way in) and leaves a launcher entry to reopen it. On a private bus
// with a stand-in for the desktop's tray watcher and for logind: a tray that comes up late still
// gets the icon, whose click opens the panel, and a start soon after the login session began
// stays in the tray. On GNOME's Wayland session (a private headless compositor) the same click
// opens the panel where the compositor puts it.
#include "tests/e2e/support/host_program.h"
#include "tests/platform/support/fake_logind.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/ci.h"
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
    // A window can go (a splash, a tooltip) between listing the windows and reading one's name:
    // Xlib's default handler would end the test for it; the read then just finds no name.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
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
  // Written by an app that found no tray at its start.
  std::filesystem::path launcherEntry() const {
    return home() / "data" / "applications" / "com.vellacourt.tamberlyn.host.desktop";
  }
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
  ASSERT_TRUE(test::eventually([&] { return !mapped("Tamberlyn"); }, mapLimit)) << first.output();
  EXPECT_FALSE(first.waitForExit(500ms)) << first.output();

  // Another copy of the program (its own install), for the same user and runtime folder.
  test::HostProgram second(temp_.path() / "second", softwareDrawing, place());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForExit(mapLimit), 0) << second.output();
  EXPECT_NE(second.output().find("the app runs already"), std::string::npos) << second.output();
  EXPECT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, mapLimit)) << first.output();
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

  std::ifstream file(launcherEntry());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("Name=Tamberlyn Host\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Exec=\""), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("--opened-at-login"), std::string::npos) << text.str();
  EXPECT_EQ(app.stop(), 0) << app.output();
}

// The app with a session bus and a system bus of its own: the tray watcher and logind stand-ins.
class AppShellTrayTest : public AppShellDesktopTest {
protected:
  void SetUp() override {
    AppShellDesktopTest::SetUp();
    if (serverMissing() || HasFatalFailure())
      return;
    std::string problem;
    bus_ = test::PrivateBus::start(problem);
    if (!bus_) {
      if (::tamberlyn::testing::runningInCI())
        FAIL() << problem;
      GTEST_SKIP() << problem;
    }
    logind_ = test::FakeLogind::start(bus_->address(), {}, problem);
    ASSERT_TRUE(logind_) << problem;
  }
  bool missing() { return serverMissing() || IsSkipped() || HasFatalFailure(); }
  std::vector<std::string> environment() const {
    auto environment = softwareDrawing;
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    return environment;
  }

  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::FakeLogind> logind_;
};

TEST_F(AppShellTrayTest, aTrayThatComesUpLateGetsTheIconAndItsClickOpensThePanel) {
  if (missing())
    return;
  test::HostProgram app(home(), environment(), place());
  ASSERT_TRUE(app.started()) << app.output();
  // The desktop's panel comes up once the app has looked for a tray and found none: it then
  // leaves the launcher entry that reopens a closed window.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(launcherEntry()); }, mapLimit))
      << app.output();
  EXPECT_TRUE(logind_->trayItems().empty());
  logind_->startTrayWatcher();
  ASSERT_TRUE(test::eventually([&] { return !logind_->trayItems().empty(); }, mapLimit))
      << app.output();
  ASSERT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, mapLimit)) << app.output();
  EXPECT_FALSE(mapped("Tamberlyn Menu"));

  ASSERT_TRUE(logind_->activateTrayItem(logind_->trayItems().front())) << app.output();
  EXPECT_TRUE(test::eventually([&] { return mapped("Tamberlyn Menu"); }, mapLimit)) << app.output();
  EXPECT_EQ(app.stop(), 0) << app.output();
  EXPECT_EQ(logind_->trayItems().size(), 1u);
}

TEST_F(AppShellTrayTest, aStartSoonAfterTheLoginSessionBeganStaysInTheTray) {
  if (missing())
    return;
  logind_->startTrayWatcher();
  struct Case {
    std::chrono::seconds sinceLogin;
    bool staysInTray;
  };
  for (const Case c : {Case{30s, true}, Case{120s, false}}) {
    SCOPED_TRACE(c.sinceLogin.count());
    logind_->setSessionStart(std::chrono::system_clock::now() - c.sinceLogin);
    // Each start as its own install, one after the other for the same user.
    test::HostProgram app(temp_.path() / ("home-" + std::to_string(c.sinceLogin.count())),
                          environment(), place());
    ASSERT_TRUE(app.started()) << app.output();
    // The window opens; opened at login it is closed again within the close's retries.
    if (c.staysInTray) {
      ASSERT_TRUE(test::eventually(
          [&] { return app.output().find("opened at login") != std::string::npos; }, mapLimit))
          << app.output();
      EXPECT_TRUE(test::eventually([&] { return !mapped("Tamberlyn"); }, mapLimit)) << app.output();
    } else {
      ASSERT_TRUE(test::eventually([&] { return mapped("Tamberlyn"); }, mapLimit)) << app.output();
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(mapped("Tamberlyn")) << app.output();
    }
    EXPECT_EQ(logind_->trayItems().size(), 1u);
    const auto logged = app.output().find("opened at login: staying in the menu bar");
    EXPECT_EQ(logged != std::string::npos, c.staysInTray) << app.output();
    if (c.staysInTray) {
      EXPECT_EQ(app.output().find("opened at login", logged + 1), std::string::npos)
          << "logged once";
    }
    EXPECT_EQ(app.stop(), 0) << app.output();
    // The next start registers its own item.
    logind_->forgetTrayItems();
  }
}

TEST(AppShellWaylandTest, theTrayIconsClickOpensThePanelWhereTheCompositorPutsIt) {
  std::string problem;
  auto compositor = test::MutterCompositor::start(problem);
  if (!compositor)
    TAMBERLYN_SKIP_OR_FAIL("no private GNOME compositor: " << problem);
  // The desktop's tray watcher on the compositor's session bus (GNOME with an AppIndicator
  // extension); Wayland has no XEmbed tray.
  auto watcher = test::FakeLogind::start(compositor->busAddress(), {.screenSaver = false}, problem);
  ASSERT_TRUE(watcher) << problem;
  watcher->startTrayWatcher();
  tamberlyn::testing::TempFolder temp;
  // Qt's Wayland client leaves some of libwayland's objects at exit, with or without our windows,
  // and the graphics driver it loads through EGL keeps some of its own (the sanitized app keeps
  // the driver mapped, so they are named whichever driver this machine has); only those are let
  // go.
  const auto suppressions = temp.path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libwayland-client.so\nleak:/dri/\nleak:libEGL\n"
                                 "leak:libgallium\nleak:libglapi\n";
  test::HostProgram app(temp.path() / "home",
                        {"LSAN_OPTIONS=suppressions=" + suppressions.string(),
                         "QT_QUICK_BACKEND=software", "XDG_SESSION_TYPE=wayland",
                         std::string("WAYLAND_DISPLAY=") + test::MutterCompositor::waylandName,
                         "DBUS_SESSION_BUS_ADDRESS=" + compositor->busAddress()},
                        {compositor->runtimeFolder(), false, {}});
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(test::eventually([&] { return !watcher->trayItems().empty(); }, mapLimit))
      << app.output();
  EXPECT_NE(app.output().find("host app running on Qt's loop (wayland)"), std::string::npos)
      << app.output();
  EXPECT_EQ(app.output().find("tray panel shown"), std::string::npos) << app.output();

  ASSERT_TRUE(watcher->activateTrayItem(watcher->trayItems().front())) << app.output();
  EXPECT_TRUE(test::eventually(
      [&] { return app.output().find("tray panel shown") != std::string::npos; }, 20s))
      << app.output() << compositor->log("mutter.log");
  EXPECT_EQ(app.stop(), 0) << app.output();
}

} // namespace
} // namespace tamberlyn
