#pragma once
// The device-camera preview as the host's sessions feed it: one per process, fed by the session
// whose camera is on; the window (or the headless host's status line) reads whether it is live.
#include "host/core/services/screen_media.h"
#include "kit/media/video_preview_renderer.h"

namespace tamberlyn {

class CameraPreview final : public SampleBufferLayerRenderer {
public:
  explicit CameraPreview(const Clock& clock = Clock::system()) : renderer_(clock) {}

  bool render(const VideoPacket& packet, const Uuid& source) override {
    return renderer_.enqueue(packet, source);
  }
  bool clear(const Uuid& source) override { return renderer_.clear(source); }

  CameraPreviewRenderer& renderer() { return renderer_; }
  const CameraPreviewRenderer& renderer() const { return renderer_; }

private:
  CameraPreviewRenderer renderer_;
};

} // namespace tamberlyn
