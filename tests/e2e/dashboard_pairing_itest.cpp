// The app's pairing from a picture of the screen alone, as a user with a phone does it: the
// built host on a private X server shows its first-run dashboard, the test reads the root
// window, decodes its QR code, pairs the device program with that link and connects; the panel
// then gives way to the devices, and the terminal never printed the code. Before that, a screen
// reader finds "Copy the code" and presses it: the grouped code lands on the clipboard. Later, a
// file sent with "Send files…" reaches the connected device.
#include "kit/security/pairing_invitation.h"
#include "tests/e2e/support/host_program.h"
#include "tests/platform/support/accessibility_bus.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/ci.h"
#include "tests/support/qr_reader.h"
#include "tests/support/temp_folder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

constexpr auto screenLimit = 90s; // the sanitized host starts slowly on a loaded machine
const std::vector<std::string> softwareDrawing{"QT_XCB_GL_INTEGRATION=none",
                                               "QT_QUICK_BACKEND=software"};

class DashboardPairingTest : public test::XvfbTest<DashboardPairingTest> {
protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    display_ = XOpenDisplay(server_->displayName().c_str());
    ASSERT_TRUE(display_);
    std::filesystem::create_directories(runtime(), error_);
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all, error_);
    // The onboarding was seen and the splash is off: the window opens on the dashboard.
    const auto settings = home() / "config" / "tamberlyn";
    std::filesystem::create_directories(settings, error_);
    std::ofstream(settings / "com.vellacourt.tamberlyn.host.json")
        << R"({"hasSeenHostOnboarding": true, "debugNoSplash": true})";
  }
  void TearDown() override {
    if (display_)
      XCloseDisplay(display_);
  }

  std::filesystem::path home() const { return temp_.path() / "home"; }

  // The built host on a private session bus carrying the accessibility bus, which the app joins
  // (skips, or fails under CI, without one).
  void startReadableHost(std::vector<std::string> extra = {}) {
    std::string problem;
    bus_ = test::startAccessibilityBus(problem);
    if (!bus_) {
      if (testing::runningInCI())
        FAIL() << problem;
      GTEST_SKIP() << problem;
    }
    auto environment = softwareDrawing;
    environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") +
                          std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    environment.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    environment.insert(environment.end(), extra.begin(), extra.end());
    host_ = std::make_unique<test::HostProgram>(home(), environment,
                                                test::HostProgramPlace{runtime(), true, {}});
    ASSERT_TRUE(host_->started()) << host_->output();
  }
  // The one pairing link on the screen, once the listener is ready.
  void waitForCode(const test::HostProgram& host, std::string& link) {
    std::vector<std::string> codes;
    ASSERT_TRUE(test::eventually(
        [&] {
          codes = codesOnScreen();
          return codes.size() == 1 &&
                 host.output().find(HostListener::readyText) != std::string::npos;
        },
        screenLimit))
        << host.output();
    link = codes.front();
  }
  std::filesystem::path runtime() const { return temp_.path() / "run"; }

  // The QR codes a camera would read off the whole screen now.
  std::vector<std::string> codesOnScreen() {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
      return {};
    testing::GreyImage grey;
    grey.width = attributes.width;
    grey.height = attributes.height;
    grey.pixels.reserve(static_cast<std::size_t>(grey.width * grey.height));
    for (int y = 0; y < grey.height; ++y)
      for (int x = 0; x < grey.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const auto r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        grey.pixels.push_back(static_cast<unsigned char>((r * 299 + g * 587 + b * 114) / 1000));
      }
    XDestroyImage(image);
    return testing::readQRCodes(grey);
  }

  // Presses the first showing button named `name` in the desktop's accessibility tree by its
  // action; whether one was found and pressed.
  static bool pressButton(const char* name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const bool pressed = desktop && pressIn(desktop, name, 0);
    if (desktop)
      g_object_unref(desktop);
    return pressed;
  }
  static bool pressIn(AtspiAccessible* node, const char* name, int depth) {
    if (depth > 40)
      return false;
    GError* error = nullptr;
    gchar* own = atspi_accessible_get_name(node, &error);
    g_clear_error(&error);
    const AtspiRole role = atspi_accessible_get_role(node, &error);
    g_clear_error(&error);
    bool pressed = false;
    // Only what shows: a hidden control of the same name (the page behind) is passed over.
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states)
      g_object_unref(states);
    if (own && std::string_view(own) == name && role == ATSPI_ROLE_PUSH_BUTTON && showing) {
      if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
        pressed = atspi_action_do_action(action, 0, &error);
        g_clear_error(&error);
        g_object_unref(action);
      }
    }
    g_free(own);
    const gint count = pressed ? 0 : atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count && !pressed; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      g_clear_error(&error);
      if (!child)
        continue;
      pressed = pressIn(child, name, depth + 1);
      g_object_unref(child);
    }
    return pressed;
  }

  // Where the first showing item named `name` (and enabled, when asked) lies on the screen, as its
  // middle; nothing while none shows.
  static std::optional<std::pair<int, int>> placeOf(const char* name, bool enabledOnly = false) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    std::optional<std::pair<int, int>> place;
    if (desktop) {
      place = placeIn(desktop, name, enabledOnly, 0);
      g_object_unref(desktop);
    }
    return place;
  }
  static std::optional<std::pair<int, int>> placeIn(AtspiAccessible* node, const char* name,
                                                    bool enabledOnly, int depth) {
    if (depth > 40)
      return std::nullopt;
    GError* error = nullptr;
    gchar* own = atspi_accessible_get_name(node, &error);
    g_clear_error(&error);
    std::optional<std::pair<int, int>> place;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    const bool enabled = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    if (states)
      g_object_unref(states);
    if (own && std::string_view(own) == name && showing && (enabled || !enabledOnly)) {
      if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect* box =
                atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
          if (box->width > 0 && box->height > 0)
            place = std::pair{box->x + box->width / 2, box->y + box->height / 2};
          g_free(box);
        }
        g_clear_error(&error);
        g_object_unref(component);
      }
    }
    g_free(own);
    const gint count = place ? 0 : atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count && !place; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      g_clear_error(&error);
      if (!child)
        continue;
      place = placeIn(child, name, enabledOnly, depth + 1);
      g_object_unref(child);
    }
    return place;
  }

  // A click of the left button at `place` on the screen, as a person's mouse makes it.
  void clickAt(std::pair<int, int> place) {
    XTestFakeMotionEvent(display_, -1, place.first, place.second, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  static std::string clipboardText() {
    return test::runProcess({"xclip", "-o", "-selection", "clipboard"}, "", true, 5s).output;
  }

  testing::TempFolder temp_;
  std::unique_ptr<testing::PipedChild> bus_;
  std::unique_ptr<test::HostProgram> host_;
  Display* display_ = nullptr;
  std::error_code error_;
};

TEST_F(DashboardPairingTest, aDevicePairsFromTheScreensQRCodeAndConnects) {
  if (serverMissing())
    return;
  ASSERT_NO_FATAL_FAILURE(startReadableHost());
  if (IsSkipped())
    return;
  auto& host = *host_;
  std::string link;
  ASSERT_NO_FATAL_FAILURE(waitForCode(host, link));
  EXPECT_TRUE(link.starts_with("tamberlyn://pair?")) << link;
  // With a window the panel shows the code; the terminal does not.
  EXPECT_EQ(host.output().find("tamberlyn-device pair --code"), std::string::npos) << host.output();

  // "Copy the code", pressed as a screen reader does: the grouped code, exactly as shown.
  const auto invitation = PairingInvitation::fromUrl(link);
  ASSERT_TRUE(invitation) << link;
  atspi_init();
  EXPECT_TRUE(test::eventually([] { return pressButton("Copy the code"); }, 60s)) << host.output();
  EXPECT_TRUE(test::eventually([&] { return clipboardText() == invitation->manualCode(); }, 60s))
      << clipboardText() << " " << host.output();

  test::DeviceProgram tablet(home(), "Screen tablet", "15", 40s);
  ASSERT_NO_FATAL_FAILURE(tablet.pairWithLink(host, link));
  // Paired: the dashboard's panel gives way to the devices, and its code leaves the screen.
  EXPECT_TRUE(test::eventually([&] { return codesOnScreen().empty(); }, 20s)) << host.output();

  const auto connected = tablet.run({"connect", "--seconds", "1"});
  EXPECT_NE(connected.output.find("connected to "), std::string::npos)
      << connected.output << host.output();
  EXPECT_NE(host.output().find("Connected: Screen tablet"), std::string::npos) << host.output();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

TEST_F(DashboardPairingTest, quitsCleanlyWithTheCodeOnScreen) {
  if (serverMissing())
    return;
  test::HostProgram host(home(), softwareDrawing, {runtime(), true, {}});
  ASSERT_TRUE(host.started()) << host.output();
  ASSERT_TRUE(test::eventually([&] { return codesOnScreen().size() == 1; }, screenLimit))
      << host.output();
  // The code's picture is released with the window: the leak checker finds nothing at exit.
  EXPECT_EQ(host.stop(), 0) << host.output();
}

} // namespace
} // namespace tamberlyn

namespace tamberlyn {
namespace {

// The settings' Devices page on the built host: a device paired through the screen's QR code is
// removed with Remove and its confirmation, pressed as a screen reader does, and the device's
// next connection is refused.
class SettingsDevicesDesktopTest : public DashboardPairingTest {
protected:
  // Whether the paired-device file names `name`; the unsigned build keeps it in clear.
  bool trustFileNames(const std::string& name) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
      if (entry.path().filename() != "trusted-devices.json")
        continue;
      std::ifstream file(entry.path());
      const std::string text((std::istreambuf_iterator<char>(file)), {});
      if (text.find(name) != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST_F(SettingsDevicesDesktopTest, aRemovedDeviceCanNoLongerConnect) {
  if (serverMissing())
    return;
  ASSERT_NO_FATAL_FAILURE(startReadableHost());
  if (IsSkipped())
    return;
  auto& host = *host_;
  std::string link;
  ASSERT_NO_FATAL_FAILURE(waitForCode(host, link));
  test::DeviceProgram tablet(home(), "Settings tablet", "15", 40s);
  ASSERT_NO_FATAL_FAILURE(tablet.pairWithLink(host, link));
  ASSERT_TRUE(trustFileNames("Settings tablet")) << host.output();

  // The gear, the Devices section, then Remove on the row and Remove in its confirmation.
  atspi_init();
  EXPECT_TRUE(test::eventually([] { return pressButton("Settings"); }, 20s)) << host.output();
  EXPECT_TRUE(test::eventually([] { return pressButton("Devices"); }, 20s)) << host.output();
  EXPECT_TRUE(test::eventually(
      [&] {
        pressButton("Remove");
        return !trustFileNames("Settings tablet");
      },
      30s))
      << host.output();

  const auto refused = tablet.run({"connect", "--seconds", "1"});
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output.find("connected to "), std::string::npos)
      << refused.output << host.output();
  EXPECT_EQ(host.output().find("Connected: Settings tablet"), std::string::npos) << host.output();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

} // namespace
} // namespace tamberlyn

namespace tamberlyn {
namespace {

// "Send files…" on the built host's session card, pressed as a screen reader does, with no desktop
// portal on the bus: the app's own chooser opens in the documents folder, its one file is clicked
// and "Send" pressed, and the connected device program keeps it, byte for byte; the app then
// quits cleanly.
class SendFilesDesktopTest : public DashboardPairingTest {};

TEST_F(SendFilesDesktopTest, aFileChosenInTheAppsOwnChooserReachesTheDevice) {
  if (serverMissing())
    return;
  const std::string postcard = "Greetings from this computer.\n";
  std::filesystem::create_directories(home() / "Documents", error_);
  std::ofstream(home() / "Documents" / "postcard.txt") << postcard;
  // Qt 6.4's own file dialog cannot be torn down: the app keeps its pop-up to the end, and with
  // it pictures and objects the sanitizer counts as left over at exit. The crash at quit it
  // would cause otherwise is what this test checks; the leak count is not.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  ASSERT_NO_FATAL_FAILURE(
      startReadableHost({std::string("ASAN_OPTIONS=") +
                         (sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0"}));
  if (IsSkipped())
    return;
  auto& host = *host_;
  std::string link;
  ASSERT_NO_FATAL_FAILURE(waitForCode(host, link));
  test::DeviceProgram tablet(home(), "Send tablet", "15", 40s);
  ASSERT_NO_FATAL_FAILURE(tablet.pairWithLink(host, link));
  const auto inbox = temp_.path() / "inbox";
  auto session = tablet.start({"connect", "--seconds", "240", "--receive-into", inbox.string()});
  ASSERT_TRUE(session);
  ASSERT_TRUE(test::eventually(
      [&] { return host.output().find("Connected: Send tablet") != std::string::npos; }, 60s))
      << host.output() << session->output();

  atspi_init();
  ASSERT_TRUE(test::eventually([] { return pressButton("Send files…"); }, 30s)) << host.output();
  // The dialog lists the folder's one file; "Send" stays dimmed until the file is clicked. The
  // dialog's stock buttons take a screen reader's press only while one runs: a mouse clicks.
  std::optional<std::pair<int, int>> row;
  ASSERT_TRUE(test::eventually([&] { return (row = placeOf("postcard.txt")).has_value(); }, 30s))
      << host.output();
  clickAt(*row);
  std::optional<std::pair<int, int>> send;
  ASSERT_TRUE(test::eventually([&] { return (send = placeOf("Send", true)).has_value(); }, 30s))
      << host.output();
  clickAt(*send);
  const auto arrived = inbox / "postcard.txt";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(arrived); }, 60s))
      << host.output() << session->output();
  std::ifstream file(arrived);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, postcard);
  session->stop();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

} // namespace
} // namespace tamberlyn
