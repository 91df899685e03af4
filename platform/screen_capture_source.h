#pragma once
// Pictures of one display, as a screen stream takes them: 8-bit I420, BT.709 limited range, at the
// size the stream asks for. A source is used on one queue (the stream's video queue) only; it
// hands over complete frames only, so a still screen costs nothing.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tamberlyn {

// Makes the pages of a block about to be written whole, in one call rather than a fault per page
// as the writing reaches them; nothing on a system without the call.
inline void populateForWriting(void* block, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Memory for a frame's planes: aligned for the conversion's vector loads, and not zeroed when the
// frame grows, since a capture writes every byte of the frames it takes. Zeroing a new 1080p frame
// first would fault in and write 3 MB that the grab then writes again; its pages are made at once
// instead.
template <class T> struct FramePlaneMemory {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};

  FramePlaneMemory() = default;
  template <class U> FramePlaneMemory(const FramePlaneMemory<U>&) noexcept {}

  T* allocate(std::size_t count) {
    auto* block = static_cast<T*>(::operator new(count * sizeof(T), alignment));
    populateForWriting(block, count * sizeof(T));
    return block;
  }
  void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer, alignment); }
  // Default-initialised: bytes are left as they are.
  template <class U> void construct(U* pointer) noexcept { ::new (static_cast<void*>(pointer)) U; }
  template <class U, class... Arguments> void construct(U* pointer, Arguments&&... arguments) {
    ::new (static_cast<void*>(pointer)) U(std::forward<Arguments>(arguments)...);
  }
  template <class U> bool operator==(const FramePlaneMemory<U>&) const noexcept { return true; }
};

// One picture, shared between the capture and the encoder without copying.
struct CapturedFrame {
  int width = 0;
  int height = 0;
  // Y, Cb, Cr planes into `storage`.
  std::array<std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  std::vector<std::uint8_t, FramePlaneMemory<std::uint8_t>> storage;
  // When the grab of this picture began and ended and when its conversion was done, on the steady
  // clock, where the capture notes them (unset otherwise): what a picture's delay is made of.
  struct Times {
    std::chrono::steady_clock::time_point grabStarted;
    std::chrono::steady_clock::time_point grabbed;
    std::chrono::steady_clock::time_point converted;
  };
  Times times;

  // A frame with tightly packed planes for `width` × `height` (both even).
  static std::shared_ptr<CapturedFrame> make(int width, int height) {
    auto frame = std::make_shared<CapturedFrame>();
    frame->resize(width, height);
    return frame;
  }
  // Tightly packed planes for `width` × `height` (both even); what they held stays where it fits.
  void resize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
    const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto chroma = luma / 4;
    storage.resize(luma + 2 * chroma);
    planes = {storage.data(), storage.data() + luma, storage.data() + luma + chroma};
    strides = {width, width / 2, width / 2};
  }
};

class ScreenCaptureSource {
public:
  // The display a capture would take and its size in pixels.
  struct Target {
    std::uint32_t displayID = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
  };
  struct Configuration {
    std::uint32_t displayID = 0;
    std::int64_t width = 0; // the size frames are scaled to
    std::int64_t height = 0;
    std::int64_t maxFrameRate = 60;
    bool showsCursor = true;
  };
  struct Handlers {
    std::function<void(std::shared_ptr<const CapturedFrame>)> frame;
    // Capture ended on its own (the display or the server went away).
    std::function<void(const std::string& error)> stopped;
  };

  virtual ~ScreenCaptureSource() = default;
  // `display`, or without one the main display (else the first there is); nothing when absent.
  virtual std::optional<Target> findDisplay(std::optional<std::uint32_t> display) = 0;
  // The error's text, or nothing once capture runs. Handlers run on the source's queue.
  virtual std::optional<std::string> start(const Configuration& configuration,
                                           Handlers handlers) = 0;
  // New frame size from the next frame on.
  virtual void update(std::int64_t width, std::int64_t height) = 0;
  virtual void stop() = 0;
};

} // namespace tamberlyn
