#pragma once
// An encoder as it is, with a note taken as each frame goes in: the benches time or count the
// frames a session's encoder is given without changing what it encodes.
#include "host/capture/screen_streamer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tamberlyn::bench {

class NotingEncoder final : public FrameEncoder {
public:
  using Note = std::function<void(const CapturedFrame& frame, std::int64_t presentationMicros)>;
  NotingEncoder(std::unique_ptr<FrameEncoder> inner, Note note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  void encode(const CapturedFrame& frame, std::int64_t presentationMicros) override {
    note_(frame, presentationMicros);
    inner_->encode(frame, presentationMicros);
  }
  void requestKeyframe() override { inner_->requestKeyframe(); }
  void setBitRate(std::int64_t bitsPerSecond) override { inner_->setBitRate(bitsPerSecond); }
  int width() const override { return inner_->width(); }
  int height() const override { return inner_->height(); }

private:
  std::unique_ptr<FrameEncoder> inner_;
  Note note_;
};

} // namespace tamberlyn::bench
