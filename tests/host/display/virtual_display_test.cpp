/*
 * Checks creating, resizing and removing a virtual display against a simulated display system, so
 * no real monitor is needed. Each test sets flags on the simulation, calls the fixture's helper,
 * then reads back what the simulation recorded: creation count, descriptors, modes and destroyed
 * ids. The fixture also captures log messages, which lets tests tell a silent refusal from a
 * logged exception.
 */
#include "host/display/virtual_display.h"
#include "kit/runtime/log.h"
#include "platform/sim/sim_display_system.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

class VirtualDisplayTest : public ::testing::Test {
protected:
  VirtualDisplayTest() {
    previousSink_ =
        Log::setSink([this](const LogRecord& record) { lines.push_back(record.message); });
  }
  // The sink's lambda holds this fixture's pointer, so it must be replaced before the captured
  // lines are destroyed.
  ~VirtualDisplayTest() override { Log::setSink(previousSink_); }

  std::unique_ptr<TamberlynVirtualDisplay> make(std::uint32_t w, std::uint32_t h, bool hiDPI = true,
                                                double rate = 60) {
    return TamberlynVirtualDisplay::create(system, "Tamberlyn", w, h, hiDPI, rate);
  }

  std::shared_ptr<SimDisplaySystem> system = std::make_shared<SimDisplaySystem>();
  std::vector<std::string> lines;

private:
  Log::Sink previousSink_;
};

TEST_F(VirtualDisplayTest, SizesOutsideTheBoundsAreRefusedWithoutALine) {
  // Each pair misses one bound by a single point; 640 and 2560 themselves are accepted below.
  const std::pair<std::uint32_t, std::uint32_t> refused[] = {
      {639, 480}, {2561, 480}, {640, 479}, {640, 2561}};
  for (auto [w, h] : refused)
    EXPECT_EQ(make(w, h), nullptr) << w << "x" << h;
  EXPECT_EQ(system->creates, 0);
  EXPECT_NE(make(640, 480), nullptr);
  EXPECT_NE(make(2560, 2560), nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST_F(VirtualDisplayTest, HiDPIDisplayCarriesTheDescriptorAndBothModes) {
  auto display = make(1512, 982, true, 120);
  ASSERT_NE(display, nullptr);
  const auto& made = system->virtuals.at(display->displayID());
  EXPECT_EQ(made.descriptor.name, "Tamberlyn");
  EXPECT_EQ(made.descriptor.vendorID, 21569u);
  EXPECT_EQ(made.descriptor.productID, 19778u);
  // Height sits above the low 12 bits, width in them: 982 * 4096 + 1512 = 4023784. Widths up to
  // 2560 stay below 4096, so the two never overlap.
  EXPECT_EQ(made.descriptor.serialNum, (982u << 12) | 1512u);
  EXPECT_EQ(made.descriptor.serialNum, 4'023'784u);
  EXPECT_EQ(made.descriptor.maxPixelsWide, 5120u);
  EXPECT_EQ(made.descriptor.maxPixelsHigh, 5120u);
  // Size follows the pixels at 220 per inch: 3024 / 220 * 25.4 = 349.1 mm.
  EXPECT_NEAR(made.descriptor.widthMillimeters, 349.1, 0.05);
  EXPECT_NEAR(made.descriptor.heightMillimeters, 226.8, 0.05);
  EXPECT_TRUE(made.settings.hiDPI);
  // Vector equality also fixes the order: doubled pixel mode first, then the point size.
  EXPECT_EQ(made.settings.modes,
            (std::vector<VirtualDisplayMode>{{3024, 1964, 120}, {1512, 982, 120}}));
}

TEST_F(VirtualDisplayTest, WithoutHiDPIOneModeAtThePointSize) {
  auto display = make(1512, 982, false);
  ASSERT_NE(display, nullptr);
  const auto& made = system->virtuals.at(display->displayID());
  EXPECT_EQ(made.settings.modes, (std::vector<VirtualDisplayMode>{{1512, 982, 60}}));
  EXPECT_NEAR(made.descriptor.widthMillimeters, 1512 / 220.0 * 25.4, 1e-9);
}

TEST_F(VirtualDisplayTest, FailuresGiveNoDisplayAndOnlyExceptionsAreLogged) {
  system->supported = false;
  EXPECT_EQ(make(1512, 982), nullptr);
  EXPECT_EQ(system->creates, 0);
  system->supported = true;

  // Creation succeeds here and only applying the modes fails.
  system->refuseApply = true;
  EXPECT_EQ(make(1512, 982), nullptr);
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(system->destroyed.size(), 1u); // a display whose first mode failed is removed
  system->refuseApply = false;

  system->throwOnCreate = true;
  EXPECT_EQ(make(1512, 982), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Tamberlyn virtual display unavailable: no virtual display here");
  system->throwOnCreate = false;

  auto display = make(1512, 982);
  ASSERT_NE(display, nullptr);
  // Set only after creation, which applies settings too.
  system->throwOnApply = true;
  EXPECT_FALSE(display->resize(1600, 1000, true, 60));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Tamberlyn virtual display resize unavailable: settings refused");
  EXPECT_FALSE(display->resize(2561, 1000, true, 60));

  // Read the id while the display still exists.
  const auto id = display->displayID();
  display.reset();
  EXPECT_EQ(system->destroyed.back(), id);
}

} // namespace
} // namespace tamberlyn
