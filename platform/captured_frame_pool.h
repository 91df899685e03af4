#pragma once
// Frames a capture fills, kept for its next grabs once their last user lets them go. A 1080p frame
// is 3 MB: taking fresh memory for every grab costs the capture page faults and zeroing each
// frame. A frame comes back only when nothing holds it any more (the encoder and the streamer's
// latest picture let go), so a frame is never written while it is read. Any queue may let go.
#include "platform/screen_capture_source.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tamberlyn {

class CapturedFramePool final : public std::enable_shared_from_this<CapturedFramePool> {
public:
  // Frames kept beyond those in use: one being encoded, one kept as the latest picture, one
  // being filled are about all a stream holds at once.
  static constexpr std::size_t keptFrames = 2;

  static std::shared_ptr<CapturedFramePool> create() {
    return std::shared_ptr<CapturedFramePool>(new CapturedFramePool());
  }

  // A frame of `width` × `height` to fill: a kept one of that size, else a new one. It comes back
  // here when its last holder lets go, while the pool lives.
  std::shared_ptr<CapturedFrame> take(int width, int height) {
    std::unique_ptr<CapturedFrame> frame;
    {
      const std::scoped_lock guard(mutex_);
      while (!spare_.empty() && !frame) {
        auto kept = std::move(spare_.back());
        spare_.pop_back();
        if (kept->width == width && kept->height == height)
          frame = std::move(kept);
      }
    }
    if (!frame) {
      frame = std::make_unique<CapturedFrame>();
      frame->resize(width, height);
    }
    return std::shared_ptr<CapturedFrame>(frame.release(),
                                          [weak = weak_from_this()](CapturedFrame* released) {
                                            std::unique_ptr<CapturedFrame> owned(released);
                                            if (auto self = weak.lock())
                                              self->keep(std::move(owned));
                                          });
  }

  std::size_t spareCount() const {
    const std::scoped_lock guard(mutex_);
    return spare_.size();
  }

private:
  CapturedFramePool() = default;

  void keep(std::unique_ptr<CapturedFrame> frame) {
    const std::scoped_lock guard(mutex_);
    if (spare_.size() < keptFrames)
      spare_.push_back(std::move(frame));
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CapturedFrame>> spare_;
};

} // namespace tamberlyn
