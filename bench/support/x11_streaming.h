#pragma once
// The host's screen streamer over a private X server's screen, as the app makes it: the real
// capture and the kit's encoder taken from a pool that opens the next one ahead, with the video
// and the grabs each on a queue of their own that outlives the host, and the last stream's capture
// kept for the next. Each session also gets the app's input injector on that screen, whose X
// connection the app opens for every session.
#include "bench/support/bench_host.h"
#include "host/capture/encoder_pool.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "host/input/x11_input_injection.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/x11_screen_capture.h"

#include <functional>
#include <memory>
#include <string>

namespace tamberlyn::bench {

class X11Streaming {
public:
  // `make` opens the encoders (a benchmark may wrap the kit's to time them).
  explicit X11Streaming(FrameEncoderFactory make = kitFrameEncoderFactory())
      : encoders_(EncoderPool::create(video_, std::move(make))) {}

  // What a `BenchHost` adds to its setup to stream `display` in `codec`.
  std::function<void(HostController::Setup&)> setup(std::string display, VideoCodec codec) const {
    return [video = video_, grab = grab_, encoders = encoders_, display = std::move(display),
            codec](HostController::Setup& setup) {
      // As the app keeps the last stream's capture for the next.
      setup.services.makeScreenStreamer =
          [video, encoders, codec, captures = X11CaptureKeeper::create(video, display, grab)] {
            CaptureScreenStreamer::Dependencies deps;
            deps.videoQueue = video;
            deps.capture = captures->take();
            deps.makeEncoder = encoders->factory();
            deps.codec = codec;
            return CaptureScreenStreamer::create(std::move(deps));
          };
      setup.services.makeInputInjector = [display] { return makeX11InputInjector(display); };
    };
  }

  // Whether an encoder for `codec` is open ahead for the next stream: once the last stream has
  // ended and let its encoder go, the host is at rest again.
  bool encoderReady(VideoCodec codec) const { return encoders_->hasReady(codec); }

private:
  // Lent, never owned by what runs on them: a queue must not be destroyed on its own thread.
  // The grab queue goes last: work left on the video queue may still hold the capture, which
  // lets its grab side go on the grab queue.
  ThreadExecutor grabQueue_{"bench.capture.grab"};
  ThreadExecutor videoQueue_{"bench.capture.video"};
  std::shared_ptr<Executor> video_{&videoQueue_, [](Executor*) {}};
  std::shared_ptr<Executor> grab_{&grabQueue_, [](Executor*) {}};
  std::shared_ptr<EncoderPool> encoders_;
};

} // namespace tamberlyn::bench
