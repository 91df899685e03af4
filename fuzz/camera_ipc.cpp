// Feeds the camera service's message reader arbitrary bytes in arbitrary pieces, then reads every
// message it yields the way the service does. The first byte picks the piece size. Asserts that
// no message exceeds its type's bound and that every frame accepted is exactly NV12 within the
// size limits.
#include "camera-extension/camera_ipc.h"

#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  CameraMessageReader reader;
  for (std::size_t at = 0; at < input.size(); at += step) {
    if (!reader.append(input.subspan(at, std::min(step, input.size() - at))))
      break;
    while (auto message = reader.next()) {
      const auto limit = CameraIPC::maxPayload(static_cast<std::uint8_t>(message->type));
      if (!limit || message->payload.size() > *limit)
        std::abort();
      switch (message->type) {
      case CameraMessageType::hello:
        (void)CameraIPC::parseHello(message->payload);
        break;
      case CameraMessageType::deviceList:
        (void)CameraIPC::parseDeviceList(message->payload);
        break;
      case CameraMessageType::startStream:
      case CameraMessageType::stopStream:
        (void)CameraIPC::parseStreamRequest(message->payload);
        break;
      case CameraMessageType::streamStatus:
        (void)CameraIPC::parseStreamStatus(message->payload);
        break;
      case CameraMessageType::sinkFrame:
      case CameraMessageType::sourceFrame:
        if (const auto frame = CameraIPC::parseFrame(message->payload)) {
          const auto& image = frame->image;
          if (image.width <= 0 || image.height <= 0 || image.width > CameraIPC::maxFrameWidth ||
              image.height > CameraIPC::maxFrameHeight ||
              image.bytes.size() != static_cast<std::size_t>(image.width) * image.height * 3 / 2)
            std::abort();
        }
        break;
      default:
        break;
      }
    }
  }
  return 0;
}
