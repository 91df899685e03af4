#pragma once
// Writes the camera's frames to a v4l2loopback video device, so programs that read cameras the
// usual way see them too. The device is told once that it carries 1280 × 720 NV12 (video range,
// BT.709); frames of another size are not written.
#include "camera-extension/camera_device_source.h"
#include "kit/protocol/unique_fd.h"

#include <filesystem>
#include <functional>
#include <linux/videodev2.h>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class V4l2LoopbackWriter {
public:
  static constexpr std::string_view loopbackDriver = "v4l2 loopback";
  // The card label the camera's loopback device is made with (v4l2loopback's `card_label`).
  static constexpr std::string_view defaultCardLabel = "Tamberlyn Camera";

  // The loopback output device among `folder`'s video* entries whose card label is `cardLabel`;
  // another program's loopback device is never taken for ours.
  static std::optional<std::filesystem::path> find(const std::filesystem::path& folder,
                                                   std::string_view cardLabel);
  // The same, asking `query` for each candidate's capabilities (none when it cannot be asked).
  using Query = std::function<std::optional<v4l2_capability>(const std::filesystem::path&)>;
  static std::optional<std::filesystem::path> find(const std::filesystem::path& folder,
                                                   std::string_view cardLabel, const Query& query);
  // Opens `device` and sets its format; nothing, with `problem` said, when it refuses it.
  static std::unique_ptr<V4l2LoopbackWriter> open(const std::filesystem::path& device,
                                                  std::string& problem);

  // Whether a device with these capabilities is a loopback device we can write to.
  static bool isLoopbackOutput(const v4l2_capability& capability);
  // The card label a device reports.
  static std::string_view cardLabel(const v4l2_capability& capability);
  // The format asked for.
  static v4l2_format outputFormat();
  // Whether the format the driver settled on is the one asked for.
  static bool acceptsFormat(const v4l2_format& answered);

  // A writer over `fd`, a device already opened and given its format (or anything that takes
  // whole frames written to it).
  static std::unique_ptr<V4l2LoopbackWriter> over(std::filesystem::path device, UniqueFd fd);

  // False when the frame is of another size or the device would not take it.
  bool write(const CameraImage& image);
  const std::filesystem::path& device() const { return device_; }

private:
  V4l2LoopbackWriter(std::filesystem::path device, UniqueFd fd)
      : device_(std::move(device)), fd_(std::move(fd)) {}
  std::filesystem::path device_;
  UniqueFd fd_;
};

} // namespace tamberlyn
