// Machine names read from a fake root folder laid out like a Linux system.
#include "platform/linux/linux_machine_info.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty root folder of its own, so a file that a test doesn't write is absent
// for the code under test.
class LinuxMachineInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time apart.
    root_ = fs::temp_directory_path() /
            ("tamberlyn-machine-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers from a run that never reached TearDown are
    // cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The path must be relative, since joining an absolute one would drop root_. Writing again
  // replaces the old content.
  void write(const fs::path& relative, std::string_view content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  // Builds a fresh object per call, so each expectation reads the files as they are then. Passing
  // nullopt plays a kernel without a host name.
  LinuxMachineInfo machine(std::optional<std::string> hostName = "kernel-name") {
    return LinuxMachineInfo(root_, [hostName] { return hostName; });
  }

  fs::path root_;
};

TEST_F(LinuxMachineInfoTest, ReadsFirmwareProductName) {
  write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  write("proc/device-tree/model", "Board");
  // Both sources exist here and the firmware name wins, with its newline removed.
  EXPECT_EQ(machine().marketingName(), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(machine().modelIdentifier(), "Standard PC (Q35 + ICH9, 2009)");
}

TEST_F(LinuxMachineInfoTest, FallsBackToDeviceTreeModel) {
  // The explicit length, 22 characters plus the closing NUL, keeps that NUL in the string; a plain
  // literal would stop before it.
  write("proc/device-tree/model", std::string("Raspberry Pi 4 Model B\0", 23));
  EXPECT_FALSE(machine().marketingName());
  EXPECT_EQ(machine().modelIdentifier(), "Raspberry Pi 4 Model B");
  fs::remove_all(root_ / "proc");
  EXPECT_FALSE(machine().modelIdentifier());
}

TEST_F(LinuxMachineInfoTest, CleansRawText) {
  // Text ends at the first NUL, and nothing left means no name. Each undecodable byte becomes
  // U+FFFD (ef bf bd), so the cut-off pair e2 98 yields two. "Bad\xff" is split from "Byte"
  // because B would be read as another hex digit.
  const struct {
    std::string raw;
    std::optional<std::string> text;
  } cases[] = {
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::string("\0rest", 5), std::nullopt},
      {std::string("Name\0junk", 9), "Name"},
      {"Caf\xc3\xa9\n", "Caf\xc3\xa9"},
      {"Bad\xff"
       "Byte",
       "Bad\xef\xbf\xbd"
       "Byte"},
      {"Cut\xe2\x98", "Cut\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    write("sys/class/dmi/id/product_name", c.raw);
    EXPECT_EQ(machine().marketingName(), c.text) << c.raw;
  }
}

TEST_F(LinuxMachineInfoTest, ComputerNameFromPrettyHostNameElseKernel) {
  EXPECT_EQ(machine().computerName(), "kernel-name");
  EXPECT_FALSE(machine(std::nullopt).computerName());

  // The key must match in full, so a longer key on either side doesn't count. An empty value falls
  // back to the kernel's name, as a missing file does.
  const struct {
    std::string file;
    std::string name;
  } cases[] = {
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Ana's \\\"desk\\\"\"\n", "Ana's \"desk\""},
      {"PRETTY_HOSTNAME='Single quoted'", "Single quoted"},
      {"PRETTY_HOSTNAME=\"\"\n", "kernel-name"},
      {"OTHER_PRETTY_HOSTNAME=x\n", "kernel-name"},
      {"PRETTY_HOSTNAME_X=x\n", "kernel-name"},
  };
  for (const auto& c : cases) {
    write("etc/machine-info", c.file);
    EXPECT_EQ(machine().computerName(), c.name) << c.file;
  }
}

TEST(LinuxMachineInfoRealTest, KernelHostNameIsReadable) {
  // Every Linux system has a host name; the real backend must find one.
  EXPECT_TRUE(LinuxMachineInfo::kernelHostName());
}

} // namespace
} // namespace tamberlyn
