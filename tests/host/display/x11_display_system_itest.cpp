// The host's virtual monitor on a private Xvfb with a large framebuffer and a 1920 × 1080
// physical monitor: it appears right of the physical one, resizes, goes; leftovers of an earlier
// run are removed; a monitor that does not fit is refused. On a server whose only CRTC shows less
// than the framebuffer grows to, the pointer cannot enter the monitor: it is refused, the display
// manager shares the physical display instead and the framebuffer goes back to its size.
#include "host/display/display_manager.h"
#include "host/display/virtual_display.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_display_system.h"

#include <chrono>
#include <gtest/gtest.h>
#include <utility>

// Xlib's macros (None, Status, Bool...) would break the headers above: they come last.
#include "platform/linux/x11_monitors.h"
#include "tests/platform/support/x_desktop.h"

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

class X11DisplaySystemTest : public test::XConnectedTest<X11DisplaySystemTest> {
protected:
  static void SetUpTestSuite() { startServer("4096x2304x24"); }

  void SetUp() override {
    XConnectedTest::SetUp();
    if (serverMissing())
      return;
    // The physical monitor: the screen's output, shown at 1920 × 1080.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x->display(), x->rootWindow());
    ASSERT_TRUE(resources && resources->noutput > 0);
    test::setMonitor(*x, "PHYS-1", {0, 0, 1920, 1080, 508, 286, true, resources->outputs[0]});
    XRRFreeScreenResources(resources);
  }

  std::optional<x11::MonitorInfo> monitorNamed(const std::string& name) {
    for (auto& monitor : x11::activeMonitors(x->display()))
      if (x11::atomName(x->display(), monitor.name) == name)
        return monitor;
    return std::nullopt;
  }
};

TEST_F(X11DisplaySystemTest, OurMonitorAppearsBesideTheOthersResizesAndGoes) {
  if (serverMissing())
    return;
  auto system = XRandRDisplaySystem::open(X11Connection::open());
  ASSERT_TRUE(system);
  const auto physical = HostDisplayManager::physicalDisplays(*system);
  ASSERT_EQ(physical.size(), 1u);
  const auto monitors = HostDisplayManager::monitors(*system);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "PHYS-1");
  // Xvfb's output has no EDID: a hash of its name, the same every time.
  EXPECT_EQ(monitors[0].id, "0-0-" + std::to_string(XRandRDisplaySystem::nameHash("screen")));

  auto display = TamberlynVirtualDisplay::create(system, "Tamberlyn", 1512, 982, true, 60);
  ASSERT_TRUE(display);
  const std::string name = "TAMBERLYN-21569-19778-" + std::to_string((982 << 12) | 1512);
  auto made = monitorNamed(name);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, display->displayID());
  EXPECT_NE(made->id, 0u);
  EXPECT_EQ(made->x, 1920);
  EXPECT_EQ(made->y, 0);
  EXPECT_EQ(made->width, 1512); // one pixel per point on X11
  EXPECT_EQ(made->height, 982);
  EXPECT_TRUE(made->outputs.empty());
  EXPECT_TRUE(system->isOwnVirtualDisplay(display->displayID()));
  EXPECT_EQ(HostDisplayManager::physicalDisplays(*system), physical);
  EXPECT_EQ(system->identifier(display->displayID()),
            "21569-19778-" + std::to_string((982 << 12) | 1512));

  ASSERT_TRUE(display->resize(2000, 1200, true, 120));
  made = monitorNamed(name);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->width, 2000);
  EXPECT_EQ(made->height, 1200);
  EXPECT_EQ(system->currentMode(display->displayID())->refreshRate, 120);

  display.reset();
  EXPECT_FALSE(monitorNamed(name));
}

TEST_F(X11DisplaySystemTest, AMonitorThatDoesNotFitTheFramebufferIsRefused) {
  if (serverMissing())
    return;
  auto system = XRandRDisplaySystem::open(X11Connection::open());
  ASSERT_TRUE(system);
  // 1920 + 2560 is past the 4096 pixels Xvfb has, and Xvfb cannot grow.
  EXPECT_FALSE(TamberlynVirtualDisplay::create(system, "Tamberlyn", 2560, 1600, true, 60));
  EXPECT_FALSE(TamberlynVirtualDisplay::create(system, "Tamberlyn", 2000, 2400, true, 60));
  for (const auto& monitor : x11::activeMonitors(x->display()))
    EXPECT_NE(x11::atomName(x->display(), monitor.name).rfind("TAMBERLYN-", 0), 0u);
}

TEST_F(X11DisplaySystemTest, LeftoversOfAnEarlierRunAreRemovedAtStartAndOursAtTheEnd) {
  if (serverMissing())
    return;
  // What a run that died left behind: a monitor with the host's name, nobody to remove it.
  test::setMonitor(*x, "TAMBERLYN-21569-19778-2458432", {1920, 0, 800, 600});
  ASSERT_TRUE(monitorNamed("TAMBERLYN-21569-19778-2458432"));
  {
    auto system = XRandRDisplaySystem::open(X11Connection::open());
    ASSERT_TRUE(system);
    EXPECT_FALSE(monitorNamed("TAMBERLYN-21569-19778-2458432"));
    VirtualDisplayDescriptor descriptor;
    descriptor.serialNum = (480 << 12) | 640;
    const auto id = system->create(descriptor);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(system->applySettings(id, {true, {{640, 480, 60}}}));
    ASSERT_TRUE(monitorNamed("TAMBERLYN-21569-19778-" + std::to_string((480 << 12) | 640)));
  }
  // Whatever the system made goes with it.
  EXPECT_FALSE(monitorNamed("TAMBERLYN-21569-19778-" + std::to_string((480 << 12) | 640)));
}

// The physical display as most X servers drive it: its CRTC scans 1920 × 1080 of a framebuffer
// that RandR may grow to 4096 × 2304, and the server keeps the pointer inside what CRTCs scan.
class X11PointerConfinedTest : public test::XConnectedTest<X11PointerConfinedTest> {
protected:
  static void SetUpTestSuite() { startServer("4096x2304x24"); }

  void SetUp() override {
    XConnectedTest::SetUp();
    if (serverMissing())
      return;
    Display* d = x->display();
    const Window root = x->rootWindow();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
    ASSERT_TRUE(resources && resources->noutput > 0 && resources->ncrtc > 0);
    const RROutput output = resources->outputs[0];
    const RRCrtc crtc = resources->crtcs[0];
    XRRFreeScreenResources(resources);
    XRRModeInfo timings{};
    std::string name = "PHYS-1920x1080";
    timings.name = name.data();
    timings.nameLength = static_cast<unsigned>(name.size());
    timings.width = 1920;
    timings.height = 1080;
    timings.hSyncStart = 1968;
    timings.hSyncEnd = 2000;
    timings.hTotal = 2080;
    timings.vSyncStart = 1083;
    timings.vSyncEnd = 1089;
    timings.vTotal = 1111;
    timings.dotClock = 2080UL * 1111 * 60;
    const RRMode mode = XRRCreateMode(d, root, &timings);
    ASSERT_NE(mode, 0u);
    XRRAddOutputMode(d, output, mode);
    XSync(d, False);
    resources = XRRGetScreenResourcesCurrent(d, root);
    RROutput outputs[] = {output};
    ASSERT_EQ(
        XRRSetCrtcConfig(d, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1),
        RRSetConfigSuccess);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(d, root, 1920, 1080, 508, 286);
    XSync(d, False);
    ASSERT_EQ(framebufferSize(), (std::pair{1920, 1080}));
    test::setMonitor(*x, "PHYS-1", {0, 0, 1920, 1080, 508, 286, true, output});
  }

  std::pair<int, int> framebufferSize() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x->display(), x->rootWindow(), &attributes);
    return {attributes.width, attributes.height};
  }

  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(x->display(), x->rootWindow(), &root, &child, &rootX, &rootY, &windowX, &windowY,
                  &mask);
    return {rootX, rootY};
  }
};

TEST_F(X11PointerConfinedTest, ASeparateScreenThePointerCannotEnterFallsBackAndTheScreenShrinks) {
  if (serverMissing())
    return;
  XWarpPointer(x->display(), 0, x->rootWindow(), 0, 0, 0, 0, 300, 200);
  XSync(x->display(), False);
  SimScheduler sim;
  auto system = XRandRDisplaySystem::open(X11Connection::open());
  ASSERT_TRUE(system);
  const auto physical = HostDisplayManager::physicalDisplays(*system);
  ASSERT_EQ(physical.size(), 1u);
  auto manager = HostDisplayManager::create(sim.makeQueue("main"), system, system);
  std::optional<DisplayManager::PrepareResult> result;
  manager->prepareDisplay(SessionDisplayMode::separate, std::nullopt, ScreenSize{1280, 720, 1}, 60,
                          false, [&](DisplayManager::PrepareResult r) { result = std::move(r); });
  for (int step = 0; step < 40 && !result; ++step)
    sim.advance(100ms);
  ASSERT_TRUE(result);
  const auto* choice = std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result);
  ASSERT_TRUE(choice && *choice);
  EXPECT_EQ((*choice)->displayID, physical.front());
  EXPECT_FALSE((*choice)->fillsScreen);
  EXPECT_FALSE(manager->hasVirtualDisplay());
  for (const auto& monitor : x11::activeMonitors(x->display()))
    EXPECT_NE(x11::atomName(x->display(), monitor.name).rfind("TAMBERLYN-", 0), 0u);
  EXPECT_EQ(framebufferSize(), (std::pair{1920, 1080}));
  EXPECT_EQ(pointer(), (std::pair{300, 200})); // the check leaves the pointer where it was
}

TEST_F(X11DisplaySystemTest, WhereThePointerCanEnterTheMonitorItIsUsedAndTheFramebufferStays) {
  if (serverMissing())
    return;
  // Xvfb's CRTC scans all of its 4096 × 2304 framebuffer: the pointer reaches right of 1920.
  auto system = XRandRDisplaySystem::open(X11Connection::open());
  ASSERT_TRUE(system);
  auto display = TamberlynVirtualDisplay::create(system, "Tamberlyn", 1280, 720, true, 60);
  ASSERT_TRUE(display);
  EXPECT_TRUE(system->pointerCanEnter(display->displayID()));
  display.reset();
  XWindowAttributes attributes{};
  XGetWindowAttributes(x->display(), x->rootWindow(), &attributes);
  EXPECT_EQ(attributes.width, 4096);
  EXPECT_EQ(attributes.height, 2304);
}

} // namespace
} // namespace tamberlyn
