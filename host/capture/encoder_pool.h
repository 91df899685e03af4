#pragma once
// Screen encoders opened ahead. Opening an encoder for a large screen takes the library tens of
// milliseconds (HEVC most), and a new stream's first picture would wait for it. The pool keeps
// one ready encoder per codec, made with the settings that codec's last stream asked for, so it
// learns them on first use: a stream with those settings takes it at once, and a stream with
// other settings gets one opened on the spot (the ready one then goes). When a stream lets its
// encoder go, the next is opened, on the same queue the streams use their encoders on: the
// encoders of one stream after another then come and go in the same place, and none is opened
// beside a running stream. An encoder goes to one stream only.
#include "host/capture/screen_streamer.h"
#include "kit/runtime/executor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tamberlyn {

class EncoderPool final : public std::enable_shared_from_this<EncoderPool> {
public:
  struct Settings {
    VideoCodec codec = VideoCodec::hevc;
    int width = 0;
    int height = 0;
    std::int64_t bitRate = 0;
    int framesPerSecond = 0;
    int keyframeInterval = 0;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  using PacketHandler = std::function<void(const VideoPacket&)>;

  // `queue` is the streams' video queue: encoders are taken, let go and opened ahead there.
  static std::shared_ptr<EncoderPool> create(std::shared_ptr<Executor> queue,
                                             FrameEncoderFactory make);
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  // An encoder for `settings` whose packets go to `onPacket`: the ready one when it was made for
  // these settings, else a new one (throwing what `make` throws).
  std::unique_ptr<FrameEncoder> take(const Settings& settings, PacketHandler onPacket);
  // `take` in the streamer's shape. It holds the pool weakly: without it, it opens each encoder.
  FrameEncoderFactory factory();
  // Lets the ready encoders go and opens no more (at shutdown).
  void close();

  // Whether an encoder for `codec` is ready now (tests).
  bool hasReady(VideoCodec codec) const;

private:
  class Lent;
  // The packet handler of an encoder opened ahead, filled in when it is handed out.
  using PacketSlot = std::shared_ptr<PacketHandler>;
  struct Ready {
    Settings settings;
    std::unique_ptr<FrameEncoder> encoder;
    PacketSlot packets;
  };
  struct PerCodec {
    // The settings the next stream is expected to ask for: those of the last request.
    std::optional<Settings> wanted;
    std::optional<Ready> ready;
    // Encoders of this codec that streams hold now: none is opened ahead beside them.
    int lent = 0;
  };

  EncoderPool(std::shared_ptr<Executor> queue, FrameEncoderFactory make);
  // A stream let its encoder of `codec` go: the next is opened after what the queue holds now,
  // unless a stream has taken one of that codec meanwhile.
  void letGo(VideoCodec codec);
  void refill(VideoCodec codec);

  const std::shared_ptr<Executor> queue_;
  const FrameEncoderFactory make_;
  mutable std::mutex mutex_;
  std::map<VideoCodec, PerCodec> codecs_;
  bool closed_ = false;
};

} // namespace tamberlyn
