#pragma once
// The paint benches' pictures (a whole screen in one colour after another) and the kit encoder's
// own cost on them: the floor of a paint's encode stage, on X11 and on GNOME alike.
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/media/video_picture_colour.h"
#include "platform/screen_capture_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tamberlyn::bench {

// A colour as the capture's I420 holds it: BT.709, limited range (Y, U, V).
inline std::array<double, 3> limitedI420(const Rgb& colour) {
  const double r = colour.red, g = colour.green, b = colour.blue;
  return {16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255,
          128 + (-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255,
          128 + (0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255};
}

// Whether a captured frame shows `wanted` (limitedI420) at one point well inside the screen.
inline bool showsColour(const CapturedFrame& frame, const std::array<double, 3>& wanted) {
  if (frame.width <= 100 || frame.height <= 100)
    return false;
  const double seen[3] = {
      static_cast<double>(frame.planes[0][100 * frame.strides[0] + 100]),
      static_cast<double>(frame.planes[1][50 * frame.strides[1] + 50]),
      static_cast<double>(frame.planes[2][50 * frame.strides[2] + 50]),
  };
  for (int plane = 0; plane < 3; ++plane)
    if (std::abs(seen[plane] - wanted[plane]) > 12)
      return false;
  return true;
}

// Milliseconds one sealing of `bytes` bytes takes with the session's cipher, at its median.
inline double sealMillis(std::size_t bytes) {
  const Bytes key(ChaChaPoly::keyLength, 7);
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, key);
  const Bytes plain(bytes, 0x5a);
  Bytes box(bytes + ChaChaPoly::overhead);
  std::vector<double> took;
  for (int i = 0; i < 21; ++i) {
    const auto started = std::chrono::steady_clock::now();
    sealer.sealInto(plain, box);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// The pictures the paints make: the whole screen one colour, as the capture's I420 holds it
// (BT.709, limited range), one for each colour the paints go through.
inline std::vector<std::shared_ptr<const CapturedFrame>>
paintPictures(int width, int height, const std::vector<Rgb>& colours) {
  std::vector<std::shared_ptr<const CapturedFrame>> pictures;
  for (const Rgb& colour : colours) {
    const auto level = [](double value) {
      return static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
    };
    const auto wanted = limitedI420(colour);
    const std::uint8_t values[3] = {level(wanted[0]), level(wanted[1]), level(wanted[2])};
    auto frame = CapturedFrame::make(width, height);
    for (std::size_t plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? height : height / 2;
      std::fill_n(frame->planes[plane], static_cast<std::size_t>(frame->strides[plane]) * rows,
                  values[plane]);
    }
    pictures.push_back(std::move(frame));
  }
  return pictures;
}

// What the encoder alone costs a paint: the kit's encoder on the paints' pictures in turn, each
// the whole screen in a new colour after the one before, as the stream hands them over. Each
// picture's packet comes out of its own call: the median call is the encode stage's floor. Each
// picture comes after two frame intervals of rest, as a paint comes to a still screen: an
// encoder called back to back keeps its threads and the processors awake, and on this kind of
// machine takes a quarter to a third less time than the same encoder woken by a paint.
inline void timePaintPictures(benchmark::State& state, VideoCodec codec, int width, int height,
                              const std::vector<Rgb>& colours, double frameIntervalMs) {
  const auto pictures = paintPictures(width, height, colours);
  std::atomic<std::int64_t> packets{0};
  auto encoder = kitFrameEncoderFactory()(codec, width, height,
                                          CaptureScreenStreamer::initialBitRate(width, height, 60),
                                          60, 60, [&packets](const VideoPacket&) { ++packets; });
  std::size_t next = 0;
  std::int64_t micros = 0;
  auto encodeNext = [&] {
    encoder->encode(*pictures[next], micros += 16'667);
    next = (next + 1) % pictures.size();
  };
  // Past the keyframe and the encoder's first pictures, as the paint's stream is.
  for (std::size_t i = 0; i < 2 * pictures.size(); ++i)
    encodeNext();
  std::vector<double> took;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(2 * frameIntervalMs));
    const auto started = std::chrono::steady_clock::now();
    encodeNext();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    took.push_back(seconds * 1000);
  }
  std::sort(took.begin(), took.end());
  state.counters["median_ms"] = took[took.size() / 2];
  state.counters["median_frames"] = took[took.size() / 2] / frameIntervalMs;
  state.counters["frame_interval_ms"] = frameIntervalMs;
}

} // namespace tamberlyn::bench
