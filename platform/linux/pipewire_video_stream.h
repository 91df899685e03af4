#pragma once
// Reads one PipeWire video node (a screen-cast stream of the compositor) on a PipeWire thread of
// its own. Buffers in shared memory (SHM or memfd) are taken; each frame's geometry is checked
// against the buffer before its pixels are handed on, so a short buffer is dropped, never read
// past its end. A virtual monitor's stream takes its size from the reader: `size` is offered as
// the only one then.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

// One picture as the compositor left it: 4 bytes a pixel in `order` (the byte order in memory).
struct PipeWirePicture {
  enum class Order { bgrx, rgbx };
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Order order = Order::bgrx;
};

class PipeWireVideoStream {
public:
  struct Handlers {
    // On the PipeWire thread; the pixels are valid during the call only.
    std::function<void(const PipeWirePicture&)> picture;
    // The stream ended or failed (the compositor or PipeWire went away); once.
    std::function<void(const std::string& reason)> ended;
  };
  struct Size {
    int width = 0;
    int height = 0;
  };

  // Nothing, with `problem` set, when PipeWire does not answer.
  static std::unique_ptr<PipeWireVideoStream> open(std::uint32_t node, std::optional<Size> size,
                                                   std::uint32_t maxFrameRate, Handlers handlers,
                                                   std::string& problem);
  ~PipeWireVideoStream();
  PipeWireVideoStream(const PipeWireVideoStream&) = delete;
  PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

  // Checks a picture's stated geometry against the buffer that holds it.
  static bool fits(std::int64_t width, std::int64_t height, std::int64_t stride,
                   std::int64_t offset, std::int64_t bufferSize);

  struct State;

private:
  explicit PipeWireVideoStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace tamberlyn
