// Fill Screen on a private Xvfb whose one output drives a 1920 × 1080 CRTC: the physical CRTC is
// re-pointed at the host's monitor, its set-up written down first, put back when the session
// ends, and put back by the next start after a run that died with it re-pointed.
#include "host/display/display_manager.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_crtc_setup.h"
#include "platform/linux/x11_display_system.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <gtest/gtest.h>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "platform/linux/x11_monitors.h"

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Where the CRTC sits on the screen and the size it shows, in pixels. The defaulted equality lets
// one EXPECT_EQ compare all four fields.
struct CrtcState {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  friend bool operator==(const CrtcState&, const CrtcState&) = default;
};

// Used in GoogleTest's failure messages, in X geometry order with the size first: CrtcState{1920,
// 0, 1024, 768} prints as 1024x768+1920+0.
std::ostream& operator<<(std::ostream& out, const CrtcState& state) {
  return out << state.width << "x" << state.height << "+" << state.x << "+" << state.y;
}

class X11FillScreenTest : public test::XvfbTest<X11FillScreenTest> {
protected:
  // The server is shared by the whole suite, so SetUp has to undo what an earlier test left. The
  // screen must have room for a monitor beside the physical one: 1024 pixels placed at x = 1920
  // end at 2944, within 4096.
  static void SetUpTestSuite() { startServer("4096x2304x24"); }

  void SetUp() override {
    XvfbTest::SetUp();
    // Without a server x stays null and d() must not be called, which is why the tests repeat this
    // check before they touch the display.
    if (serverMissing())
      return;
    x = X11Connection::open();
    ASSERT_TRUE(x);
    // A monitor without outputs is how these tests recognise one the host made. Leftovers go
    // first, or ownMonitor() could return one from an earlier test.
    for (const auto& monitor : x11::activeMonitors(x->display()))
      if (monitor.outputs.empty())
        XRRDeleteMonitor(x->display(), x->rootWindow(), monitor.name);
    ASSERT_TRUE(setCrtc(0, 0, physicalMode()));
  }

  Display* d() const { return x->display(); }

  // The physical monitor's own mode: 1920 × 1080, made once on the server.
  RRMode physicalMode() {
    // This reply is allocated by Xlib and freed below, so the output's ID is copied out before the
    // free for use in XRRAddOutputMode.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d(), x->rootWindow());
    RRMode mode = 0;
    // The mode outlives the test that made it, and RandR refuses a second mode with the same name,
    // so an existing one is looked up and reused.
    for (int i = 0; i < resources->nmode; ++i)
      if (std::string_view(resources->modes[i].name) == "1920x1080")
        mode = resources->modes[i].id;
    const RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    if (mode == 0) {
      XRRModeInfo info{};
      info.width = 1920;
      info.height = 1080;
      // The totals include blanking and give the refresh rate: 148,500,000 / (2200 × 1125) = 60
      // Hz.
      info.hTotal = 2200;
      info.vTotal = 1125;
      info.dotClock = 148'500'000;
      // XRRModeInfo takes a mutable char pointer, so the name lives in a local array that lasts
      // past XRRCreateMode. The length leaves out the terminating zero.
      char name[] = "1920x1080";
      info.name = name;
      info.nameLength = static_cast<unsigned>(std::strlen(name));
      mode = XRRCreateMode(d(), x->rootWindow(), &info);
      // Creating a mode attaches it to no output, and a CRTC can drive an output only in a mode
      // that the output lists.
      XRRAddOutputMode(d(), output, mode);
      XSync(d(), False);
    }
    return mode;
  }

  bool setCrtc(int left, int top, RRMode mode) {
    // Fetched anew for each change: the request carries the configuration timestamp from these
    // resources, and the server turns it down if the configuration has changed since.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d(), x->rootWindow());
    RROutput output = resources->outputs[0];
    const Status status = XRRSetCrtcConfig(d(), resources, resources->crtcs[0], CurrentTime, left,
                                           top, mode, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(resources);
    XSync(d(), False);
    return status == RRSetConfigSuccess;
  }

  // Asks the server over the test's own connection, so it shows what the system under test did
  // over another one.
  CrtcState crtc() {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d(), x->rootWindow());
    XRRCrtcInfo* info = XRRGetCrtcInfo(d(), resources, resources->crtcs[0]);
    CrtcState state{info->x, info->y, info->width, info->height};
    XRRFreeCrtcInfo(info);
    XRRFreeScreenResources(resources);
    return state;
  }

  std::optional<x11::MonitorInfo> ownMonitor() {
    for (auto& monitor : x11::activeMonitors(d()))
      if (monitor.outputs.empty())
        return monitor;
    return std::nullopt;
  }

  // The modes the host added and has not removed again.
  int ownModes() {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d(), x->rootWindow());
    int count = 0;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // comparison adds 1 or 0.
    for (int i = 0; i < resources->nmode; ++i)
      count += std::string_view(resources->modes[i].name).rfind("TAMBERLYN-", 0) == 0;
    XRRFreeScreenResources(resources);
    return count;
  }

  std::filesystem::path setupFile() const {
    return CrtcSetupFile(folder.path(), DisplayString(x->display())).path();
  }

  static constexpr CrtcState physical{0, 0, 1920, 1080};
  std::shared_ptr<X11Connection> x;
  testing::TempFolder folder;
};

TEST_F(X11FillScreenTest, FillReshapesThePhysicalMonitorAndTheEndOfTheSessionPutsItBack) {
  if (serverMissing())
    return;
  SimScheduler sim;
  auto system = XRandRDisplaySystem::open(X11Connection::open(), folder.path());
  ASSERT_TRUE(system);
  auto manager = HostDisplayManager::create(sim.makeQueue("main"), system, system);
  std::optional<DisplayManager::PrepareResult> result;
  // The result arrives through the callback, possibly only after scheduled work has run. The
  // callback writes to the local result, so that must outlive the wait below.
  manager->prepareDisplay(SessionDisplayMode::main, std::nullopt, ScreenSize{1180, 820, 2}, 60,
                          true, [&](DisplayManager::PrepareResult r) { result = std::move(r); });
  // Up to 20 steps of 100 ms, two seconds of virtual time, ending as soon as the callback has run.
  for (int step = 0; step < 20 && !result; ++step)
    sim.advance(100ms);
  ASSERT_TRUE(result);
  const auto* choice = std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&*result);
  // Two checks in one: the result holds the optional alternative of the variant, and that optional
  // is not empty.
  ASSERT_TRUE(choice && *choice);
  EXPECT_TRUE((*choice)->fillsScreen);
  const auto area = ownMonitor();
  ASSERT_TRUE(area);
  EXPECT_EQ((*choice)->displayID, area->id);
  // The host's monitor starts where the physical one, 1920 wide from x = 0, ends.
  EXPECT_EQ(area->x, 1920);

  // The physical CRTC shows the host's monitor, and its old set-up is on disk.
  const CrtcState filled{area->x, area->y, static_cast<unsigned>(area->width),
                         static_cast<unsigned>(area->height)};
  EXPECT_EQ(crtc(), filled);
  const auto saved = CrtcSetupFile(folder.path(), DisplayString(d())).load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->crtcs.size(), 1u);
  // The old position, 0 and not 1920, shows that the set-up was recorded before the CRTC was
  // re-pointed.
  EXPECT_EQ(saved->crtcs[0].x, 0);
  EXPECT_EQ(saved->crtcs[0].width, 1920u);
  EXPECT_EQ(saved->crtcs[0].height, 1080u);
  EXPECT_EQ(manager->mirrored(), HostDisplayManager::physicalDisplays(*system));

  // The checks that follow run without advancing the scheduler, so the release must have put
  // everything back by the time it returns.
  manager->releaseVirtualDisplay();
  EXPECT_EQ(crtc(), physical);
  EXPECT_FALSE(ownMonitor());
  EXPECT_FALSE(std::filesystem::exists(setupFile()));
  EXPECT_EQ(ownModes(), 0);
  sim.advance(10s); // retries left behind change nothing
  EXPECT_EQ(crtc(), physical);
}

// A run that died with the CRTC re-pointed: the next start puts it back, unless someone set the
// CRTC up anew since, whose set-up then stays.
TEST_F(X11FillScreenTest, TheNextStartPutsBackWhatARunThatDiedLeftReshaped) {
  if (serverMissing())
    return;
  struct Case {
    const char* name;
    bool setUpAnewSince;
  };
  for (const Case& c : {Case{"left as the run left it", false}, Case{"set up anew", true}}) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run this once; calling it again gives the second case the same start,
    // with the CRTC at its physical set-up and a new connection.
    SetUp();
    const pid_t child = testing::forkChild([&] {
      // The child opens its own connection, since an Xlib connection inherited through fork cannot
      // be shared by two processes. Its exit codes 2, 3 and 4 tell which step failed.
      auto system = XRandRDisplaySystem::open(X11Connection::open(), folder.path());
      if (!system)
        return 2;
      VirtualDisplayDescriptor descriptor;
      descriptor.serialNum = 7;
      const auto id = system->create(descriptor);
      if (id == 0 || !system->applySettings(id, {false, {{1024, 768, 60}}}))
        return 3;
      if (system->configureMirroring(HostDisplayManager::physicalDisplays(*system), id) != 0)
        return 4;
      // _Exit runs no destructors and no exit handlers, so system gets no chance to clean up.
      std::_Exit(0); // dies without undoing anything
    });
    ASSERT_EQ(testing::waitForExit(child, 10s), 0);
    // The CRTC configuration belongs to the server and stays after the child's connection closes.
    ASSERT_EQ(crtc(), (CrtcState{1920, 0, 1024, 768}));
    ASSERT_TRUE(std::filesystem::exists(setupFile()));
    ASSERT_TRUE(ownMonitor());
    if (c.setUpAnewSince) {
      // x = 100 differs from both the reshaped position 1920 and the physical position 0, so the
      // check below can tell a kept set-up from a restored one.
      ASSERT_TRUE(setCrtc(100, 0, physicalMode()));
    }

    // Opening alone must do the recovery: nothing else is called on system before the checks. The
    // file, the monitor and the modes go in both cases; only the CRTC's outcome differs.
    auto system = XRandRDisplaySystem::open(X11Connection::open(), folder.path());
    ASSERT_TRUE(system);
    EXPECT_EQ(crtc(), c.setUpAnewSince ? (CrtcState{100, 0, 1920, 1080}) : physical);
    EXPECT_FALSE(ownMonitor());
    EXPECT_FALSE(std::filesystem::exists(setupFile()));
    EXPECT_EQ(ownModes(), 0);
  }
}

TEST_F(X11FillScreenTest, WithoutAPlaceForTheSetUpNothingIsReshaped) {
  if (serverMissing())
    return;
  // Opened without a folder, so there is nowhere to write the old set-up down. Mirroring must then
  // be refused before the CRTC is touched.
  auto system = XRandRDisplaySystem::open(X11Connection::open());
  ASSERT_TRUE(system);
  VirtualDisplayDescriptor descriptor;
  descriptor.serialNum = 8;
  const auto id = system->create(descriptor);
  ASSERT_TRUE(system->applySettings(id, {false, {{1024, 768, 60}}}));
  EXPECT_EQ(system->configureMirroring(HostDisplayManager::physicalDisplays(*system), id),
            XRandRDisplaySystem::mirroringUnsupported);
  EXPECT_EQ(crtc(), physical);
}

TEST(CrtcSetupFileTest, KeepsTheSetUpAndRefusesADamagedFile) {
  testing::TempFolder folder;
  // The slash in this display name would add a folder level if it were used in the path as it
  // stands.
  const CrtcSetupFile file(folder.path(), ":7/a");
  EXPECT_EQ(file.path().parent_path(), folder.path()); // a display name never makes a folder
  CrtcSetup setup{":7",
                  {{63, 65, "DP-1", 70, -10, 20, 1920, 1080, 2, {65, 66}, 1920, 0, 800, 600}}};
  ASSERT_TRUE(file.save(setup));
  EXPECT_EQ(file.load(), setup);
  // Well-formed JSON whose CRTC entry lacks most fields: load must give nothing, not a partly
  // filled set-up.
  testing::TempFolder::writeFile(file.path(), asBytes(R"({"display":":7","crtcs":[{"crtc":1}]})"));
  EXPECT_FALSE(file.load());
  // Saving a set-up without CRTCs removes the file, here the damaged one just written.
  ASSERT_TRUE(file.save(CrtcSetup{":7", {}}));
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

} // namespace
} // namespace tamberlyn
