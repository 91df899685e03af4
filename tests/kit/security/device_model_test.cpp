/*
 * Checks how DeviceModel chooses an identifier and names: an override, given or read from the
 * environment, wins over the machine's own model, "Mac" is the last resort, and empty names count
 * as missing.
 */
#include "kit/security/device_model.h"
#include "platform/sim/sim_machine_info.h"
#include "tests/support/scoped_state.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(DeviceModelTest, IdentifierPrefersOverrideThenMachineThenMac) {
  SimMachineInfo machine;
  EXPECT_EQ(DeviceModel::identifier(machine, std::nullopt), "Mac");
  // An empty model is treated like none, so the fallback applies and no empty identifier gets out.
  machine.model = "";
  EXPECT_EQ(DeviceModel::identifier(machine, std::nullopt), "Mac");
  machine.model = "ThinkPad X1";
  EXPECT_EQ(DeviceModel::identifier(machine, std::nullopt), "ThinkPad X1");
  EXPECT_EQ(DeviceModel::identifier(machine, std::string("Simulated1,1")), "Simulated1,1");
}

TEST(DeviceModelTest, IdentifierReadsTheSimulatorVariable) {
  SimMachineInfo machine;
  machine.model = "Real";
  {
    testing::ScopedEnvironmentVariable simulator("SIMULATOR_MODEL_IDENTIFIER", "Simulated2,1");
    EXPECT_EQ(DeviceModel::identifier(machine), "Simulated2,1");
  }
  // Clears the variable for this check, since one already set in the environment of the test run
  // would hide the machine's model.
  testing::ScopedEnvironmentVariable real("SIMULATOR_MODEL_IDENTIFIER", std::nullopt);
  EXPECT_EQ(DeviceModel::identifier(machine), "Real");
}

TEST(DeviceModelTest, NamesAreNothingWhenEmpty) {
  SimMachineInfo machine;
  EXPECT_FALSE(DeviceModel::marketingName(machine));
  EXPECT_FALSE(DeviceModel::macComputerName(machine));
  machine.marketing = "";
  machine.computer = "";
  EXPECT_FALSE(DeviceModel::marketingName(machine));
  EXPECT_FALSE(DeviceModel::macComputerName(machine));
  machine.marketing = "Standard PC";
  machine.computer = "Ana's desk";
  EXPECT_EQ(DeviceModel::marketingName(machine), "Standard PC");
  EXPECT_EQ(DeviceModel::macComputerName(machine), "Ana's desk");
}

} // namespace
} // namespace tamberlyn
