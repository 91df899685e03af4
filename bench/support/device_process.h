#pragma once
// The device played in a process of its own (the benchmark program started again with
// --play-device), as a device is another machine: its decoder's memory and allocations are not
// the host's.
#include "bench/support/bench_host.h"
#include "tests/support/piped_child.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn::bench {

inline constexpr std::string_view playDeviceArgument = "--play-device";
inline constexpr const char* deviceName = "Bench tablet";
inline constexpr const char* deviceModel = "Tablet7,1";

// Pairs a new device with `host` and keeps its pairing in the host's folder for the device's
// process; nothing when pairing failed.
inline std::optional<std::filesystem::path> pairAndKeep(BenchHost& host) {
  const DeviceInfo device{Uuid::random().text(), deviceName, deviceModel, "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing)
    return std::nullopt;
  auto kept = host.folder / "device-pairing.json";
  DevicePairingStore(kept).save(*pairing);
  return kept;
}

// This program started again as the device of `host`, with the pairing kept at `kept`.
inline std::unique_ptr<testing::PipedChild> startDeviceProcess(const BenchHost& host,
                                                               const std::filesystem::path& kept) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return nullptr;
  return testing::PipedChild::start(
      {self.string(), std::string(playDeviceArgument), std::to_string(host.port), kept.string()});
}

// In `main`, first: when this start is the device's, runs `play` with the host's port and the
// kept pairing and gives its exit status; nothing otherwise.
inline std::optional<int>
playDeviceIfAsked(int argc, char** argv,
                  const std::function<int(std::uint16_t, const std::filesystem::path&)>& play) {
  if (argc != 4 || argv[1] != playDeviceArgument)
    return std::nullopt;
  std::uint16_t port = 0;
  const std::string_view text = argv[2];
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc())
    return 2;
  return play(port, argv[3]);
}

} // namespace tamberlyn::bench
