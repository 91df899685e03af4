#pragma once
// Reads one PipeWire video node (a screen-cast stream of the compositor) on a PipeWire thread of
// its own. Buffers in shared memory (SHM or memfd) are taken; each frame's geometry is checked
// against the buffer before its pixels are handed on, so a short buffer is dropped, never read
// past its end. The pointer comes as the buffers' cursor metadata and changed areas as their
// damage metadata, both checked against their blocks' sizes; buffers in GPU memory are not taken. A
// virtual monitor's stream takes its size from the reader: `size` is offered as the only one then.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// The pointer as a stream's cursor metadata tells it.
struct PipeWireCursor {
  // Whether the pointer is over the stream; nothing below is set when it is not.
  bool inside = false;
  // The hot spot, in the stream's pixels from its top-left corner (outside it for a pointer
  // partly off the stream).
  int x = 0;
  int y = 0;
  // The pointer's picture is known: `argb` holds `width` × `height` premultiplied ARGB pixels
  // row after row, none (0 × 0) while the pointer is hidden. `newPicture`: it changed with this
  // update.
  bool hasPicture = false;
  bool newPicture = false;
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> argb;
};

// A changed part of a picture, in its pixels.
struct PipeWireRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PipeWireRegion&, const PipeWireRegion&) = default;
};

// One picture as the compositor left it: 4 bytes a pixel in `order` (the byte order in memory).
// `pixels` is null for an update of the pointer alone.
struct PipeWirePicture {
  enum class Order { bgrx, rgbx };
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Order order = Order::bgrx;
  // From the buffer's metadata, where the compositor gave it.
  const PipeWireCursor* cursor = nullptr;
  // What changed since the picture before, inside the picture; absent when not told.
  std::optional<std::vector<PipeWireRegion>> damage;
};

// Reads a cursor metadata block of `size` bytes (a spa_meta_cursor with its bitmap). Nothing
// when the block is malformed: a bitmap whose stated size, stride or offset does not fit the
// block, a picture larger than `maximumCursorSide`, or a pixel format other than 32-bit RGB.
inline constexpr int maximumCursorSide = 1024;
std::optional<PipeWireCursor> readCursorMeta(const void* data, std::size_t size);

// Reads a damage metadata block (spa_meta_region entries, ended by an empty one or the block's
// end), each region clipped to a `width` × `height` picture; regions wholly outside are left out.
std::vector<PipeWireRegion> readDamageMeta(const void* data, std::size_t size, int width,
                                           int height);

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
