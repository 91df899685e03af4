#pragma once
// The user and group files of a system under a test's root, with root alone in them, for the
// account tools to change there (through their prefix option) instead of on this machine.
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace tamberlyn::testing {

inline void makeAccountFiles(const std::filesystem::path& root) {
  const auto etc = root / "etc";
  std::filesystem::create_directories(etc);
  const auto write = [&](const char* name, const char* text, mode_t mode) {
    std::ofstream(etc / name, std::ios::binary | std::ios::trunc) << text;
    ::chmod((etc / name).c_str(), mode);
  };
  write("passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
  write("group", "root:x:0:\n", 0644);
  write("shadow", "root:*:19000:0:99999:7:::\n", 0640);
  write("gshadow", "root:*::\n", 0640);
}

} // namespace tamberlyn::testing
