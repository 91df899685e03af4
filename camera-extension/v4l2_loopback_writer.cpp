/*
 * Finds a loopback video device by driver and card label, fixes its picture format once, then
 * hands it whole frames. Searching and opening are separate: a search opens each candidate just to
 * ask what it is, and opening checks the driver again before setting the format. After that each
 * frame is one non-blocking write, accepted only at the agreed size.
 */
#include "camera-extension/v4l2_loopback_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// NV12 has a full-size luma plane and a half-size chroma plane: 1280 * 720 * 3 / 2 = 1382400
// bytes. Multiplying before dividing keeps the integer result exact.
constexpr std::uint32_t frameBytes =
    std::uint32_t{CameraDeviceSource::width} * CameraDeviceSource::height * 3 / 2;

// A signal can interrupt the call before it does its work, so EINTR means ask again. Any other
// failure is returned with errno still set.
int ioctlRetrying(int fd, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result != 0 && errno == EINTR);
  return result;
}

} // namespace

// When the driver fills device_caps, that field describes this very node, while capabilities
// covers the whole device, so the narrower one decides. The driver name is read up to its field
// size because it need not end in a NUL.
bool V4l2LoopbackWriter::isLoopbackOutput(const v4l2_capability& capability) {
  const auto* driver = reinterpret_cast<const char*>(capability.driver);
  const std::string_view name(driver, ::strnlen(driver, sizeof capability.driver));
  const auto caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                          : capability.capabilities;
  return name == loopbackDriver && (caps & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

// The view points into the capability passed in and is valid only as long as that is.
std::string_view V4l2LoopbackWriter::cardLabel(const v4l2_capability& capability) {
  const auto* card = reinterpret_cast<const char*>(capability.card);
  return {card, ::strnlen(card, sizeof capability.card)};
}

// The stride equals the width because NV12 luma takes one byte per pixel and the interleaved
// chroma rows are just as long. Fields not set here stay zero.
v4l2_format V4l2LoopbackWriter::outputFormat() {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = CameraDeviceSource::width;
  format.fmt.pix.height = CameraDeviceSource::height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.bytesperline = CameraDeviceSource::width;
  format.fmt.pix.sizeimage = frameBytes;
  format.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
  format.fmt.pix.ycbcr_enc = V4L2_YCBCR_ENC_709;
  format.fmt.pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
  return format;
}

// VIDIOC_S_FMT can succeed and still change what was asked, so the answer is compared field by
// field. A zero stride or image size is taken as the driver leaving it unsaid, not as a mismatch.
bool V4l2LoopbackWriter::acceptsFormat(const v4l2_format& answered) {
  const auto& pix = answered.fmt.pix;
  // A driver that pads rows or changes the size would take our bytes for another picture.
  return answered.type == V4L2_BUF_TYPE_VIDEO_OUTPUT &&
         pix.width == std::uint32_t{CameraDeviceSource::width} &&
         pix.height == std::uint32_t{CameraDeviceSource::height} &&
         pix.pixelformat == V4L2_PIX_FMT_NV12 &&
         (pix.bytesperline == 0 || pix.bytesperline == std::uint32_t{CameraDeviceSource::width}) &&
         (pix.sizeimage == 0 || pix.sizeimage == frameBytes);
}

std::optional<std::filesystem::path> V4l2LoopbackWriter::find(const std::filesystem::path& folder,
                                                              std::string_view label) {
  // A device that cannot be opened or queried yields nothing and is skipped, so one still waiting
  // for its permissions looks the same as one that is absent.
  return find(folder, label, [](const std::filesystem::path& candidate) {
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    v4l2_capability capability{};
    if (!fd || ioctlRetrying(fd.get(), VIDIOC_QUERYCAP, &capability) != 0)
      return std::optional<v4l2_capability>();
    return std::optional<v4l2_capability>(capability);
  });
}

std::optional<std::filesystem::path> V4l2LoopbackWriter::find(const std::filesystem::path& folder,
                                                              std::string_view label,
                                                              const Query& query) {
  std::error_code error;
  std::vector<std::filesystem::path> candidates;
  // With the error code given, a folder that cannot be opened yields no entries, and the search
  // ends with nothing found.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("video", 0) == 0)
      candidates.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable when two devices share
  // a label. The order is by text: video10 comes before video2.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    const auto capability = query(candidate);
    if (capability && isLoopbackOutput(*capability) && cardLabel(*capability) == label)
      return candidate;
  }
  return std::nullopt;
}

// Asks nothing of the descriptor and sets no format, so both are the caller's duty. An empty
// descriptor gives null.
std::unique_ptr<V4l2LoopbackWriter> V4l2LoopbackWriter::over(std::filesystem::path device,
                                                             UniqueFd fd) {
  if (!fd)
    return nullptr;
  return std::unique_ptr<V4l2LoopbackWriter>(
      new V4l2LoopbackWriter(std::move(device), std::move(fd)));
}

std::unique_ptr<V4l2LoopbackWriter> V4l2LoopbackWriter::open(const std::filesystem::path& device,
                                                             std::string& problem) {
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    problem = "cannot open " + device.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  v4l2_capability capability{};
  if (ioctlRetrying(fd.get(), VIDIOC_QUERYCAP, &capability) != 0 || !isLoopbackOutput(capability)) {
    problem = device.string() + " is not a loopback video device";
    return nullptr;
  }
  auto format = outputFormat();
  // The call overwrites format with what the driver settled on, which is what acceptsFormat then
  // judges.
  if (ioctlRetrying(fd.get(), VIDIOC_S_FMT, &format) != 0 || !acceptsFormat(format)) {
    problem = device.string() + " refused 1280 x 720 NV12";
    return nullptr;
  }
  return std::unique_ptr<V4l2LoopbackWriter>(new V4l2LoopbackWriter(device, std::move(fd)));
}

bool V4l2LoopbackWriter::write(const CameraImage& image) {
  if (image.width != CameraDeviceSource::width || image.height != CameraDeviceSource::height ||
      image.bytes.size() != frameBytes)
    return false;
  // Non-blocking: a reader that is behind loses this frame rather than stalling the camera.
  const auto written = ::write(fd_.get(), image.bytes.data(), image.bytes.size());
  // The cast keeps the comparison signed, so an error (-1) and a partial write both count as a
  // frame not taken.
  return written == static_cast<ssize_t>(image.bytes.size());
}

} // namespace tamberlyn
