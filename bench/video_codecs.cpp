// The video codecs against the libraries they wrap, on the same preloaded pictures and settings:
// the screen encoder per 1080p frame (H.264 and HEVC, 1 and 4 threads) beside libx264 and
// libx265 driven directly, the camera decoder per 720p frame beside libavcodec alone, and the
// letterboxing of a camera picture into the virtual camera's 1280 × 720 frame.
#include "kit/media/video_decoder.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_letterbox.h"
#include "kit/media/video_nal_units.h"
#include "kit/media/video_sample_builder.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>
#include <x264.h>
#include <x265.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace tamberlyn;

namespace {

// Each benchmark builds its input and opens its codec before the timed loop, so an iteration holds
// little beyond one frame's work. The three encoder benchmarks cycle through one cached set of
// synthetic screen pictures and take their rate and buffer limits from the same functions, which
// keeps their times comparable. The two decoder benchmarks share a cached packet stream, itself
// encoded from the same kind of picture. A change to a shared picture or rate moves both sides of
// a comparison, while the settings spelled out for the bare libraries have to be kept in step with
// the wrapper by hand.
constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr int screenFps = 60;
constexpr int keyframeSeconds = 60;
// Pictures kept in memory and reused in a ring: iteration 16 encodes picture 0 again.
constexpr int preloaded = 16;

// A desktop-like picture: flat panels with text-like detail that scrolls a little each frame.
Picture screenPicture(int width, int height, int frame) {
  Picture p(PixelFormat::i420, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = p.plane(0) + static_cast<std::ptrdiff_t>(y) * p.stride(0);
    for (int x = 0; x < width; ++x) {
      // Panels are 240 × 180 pixels in three luma levels, 180, 200 and 220, stepping along both
      // axes.
      const int panel = ((x / 240) + (y / 180)) % 3;
      // Dark pixels fill 3 of every 23 columns, in alternate bands of 12 rows. The frame number
      // shifts only the pattern inside the bands: pixel (0, 0) gives 0 % 23 = 0 in frame 0 and is
      // dark, but 39 % 23 = 16 in frame 1 and shows the panel.
      const bool glyph = ((x * 7 + (y + frame * 3) * 13) % 23) < 3 && (y / 12) % 2 == 0;
      row[x] = static_cast<std::uint8_t>(glyph ? 40 : 180 + panel * 20);
    }
  }
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < p.planeHeight(plane); ++y) {
      std::uint8_t* row = p.plane(plane) + static_cast<std::ptrdiff_t>(y) * p.stride(plane);
      // Chroma is half size, rounded up for odd widths. Its steps of 120 columns and 90 rows are
      // 240 and 180 in luma, so colour edges fall on panel edges.
      for (int x = 0; x < (width + 1) / 2; ++x)
        row[x] = static_cast<std::uint8_t>(plane == 1 ? 128 + (x / 120) % 3 * 8
                                                      : 128 - (y / 90) % 3 * 8);
    }
  return p;
}

const std::vector<Picture>& screenPictures() {
  // Built once, on the first call. Callers fetch the reference before their loop, which keeps the
  // drawing out of the measured time.
  static const std::vector<Picture> pictures = [] {
    std::vector<Picture> out;
    for (int i = 0; i < preloaded; ++i)
      out.push_back(screenPicture(screenWidth, screenHeight, i));
    return out;
  }();
  return pictures;
}

std::int64_t screenRate() {
  return VideoEncoder::recommendedBitRate(screenWidth, screenHeight);
}

void framesPerSecond(benchmark::State& state) {
  // A rate counter is divided by the elapsed time, so this goes after the loop, when the iteration
  // count is final: 120 iterations in 2 s report 60.
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VideoEncoder(benchmark::State& state, VideoCodec codec) {
  const auto& pictures = screenPictures();
  std::int64_t bytes = 0;
  // The callback adds to `bytes` by reference, so `bytes` is declared first and outlives the
  // encoder. The last argument is the thread count from the registration.
  VideoEncoder encoder(
      codec, screenWidth, screenHeight, screenRate(), screenFps, keyframeSeconds,
      [&](const VideoPacket& p) { bytes += static_cast<std::int64_t>(p.data.size()); },
      static_cast<int>(state.range(0)));
  std::int64_t i = 0;
  for (auto _ : state) {
    // The picture index wraps but the timestamp does not, so time keeps rising when the pictures
    // repeat.
    encoder.encode(pictures[static_cast<std::size_t>(i % preloaded)].view(), MediaTime::micros(i));
    ++i;
  }
  framesPerSecond(state);
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(i);
}

// libx264 alone, with the encoder's settings.
void BM_X264Alone(benchmark::State& state) {
  const auto& pictures = screenPictures();
  x264_param_t param;
  // The zerolatency tune turns off lookahead and frame-parallel threading, so each call returns
  // its own frame and more threads split that frame into slices. Nothing is left to flush at the
  // end.
  x264_param_default_preset(&param, "superfast", "zerolatency");
  param.i_log_level = X264_LOG_NONE;
  param.i_width = screenWidth;
  param.i_height = screenHeight;
  param.i_csp = X264_CSP_I420;
  param.i_bitdepth = 8;
  param.i_fps_num = screenFps;
  param.i_fps_den = 1;
  // With a time base of 1/60 s, a pts that grows by one is exactly one frame.
  param.i_timebase_num = 1;
  param.i_timebase_den = screenFps;
  param.b_vfr_input = 0;
  param.i_keyint_max = screenFps * keyframeSeconds;
  param.i_bframe = 0;
  param.b_open_gop = 0;
  param.i_threads = static_cast<int>(state.range(0));
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.b_aud = 0;
  param.vui.i_colorprim = param.vui.i_transfer = param.vui.i_colmatrix = 1;
  param.vui.b_fullrange = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  const auto buffer = VideoEncoder::rateBuffer(screenRate());
  // libx264 takes kilobits per second, while the shared rate is in bits.
  param.rc.i_bitrate = static_cast<int>(screenRate() / 1000);
  param.rc.i_vbv_max_bitrate = static_cast<int>(buffer.maxKilobitsPerSecond);
  param.rc.i_vbv_buffer_size = static_cast<int>(buffer.bufferKilobits);
  // Applied after the other settings, because it restricts what is already in `param` to what the
  // profile allows.
  x264_param_apply_profile(&param, "high");
  x264_t* encoder = x264_encoder_open(&param);
  std::int64_t i = 0;
  for (auto _ : state) {
    const PictureView view = pictures[static_cast<std::size_t>(i % preloaded)].view();
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int k = 0; k < 3; ++k) {
      // The library's picture struct wants mutable pointers, but the encoder only reads the input,
      // so the cached pictures stay intact for later iterations.
      in.img.plane[k] = const_cast<std::uint8_t*>(view.planes[static_cast<std::size_t>(k)]);
      in.img.i_stride[k] = view.strides[static_cast<std::size_t>(k)];
    }
    in.i_pts = i++;
    x264_nal_t* units = nullptr;
    int count = 0;
    x264_picture_t out;
    benchmark::DoNotOptimize(x264_encoder_encode(encoder, &units, &count, &in, &out));
  }
  x264_encoder_close(encoder);
  framesPerSecond(state);
}

// libx265 alone, with the encoder's settings.
void BM_X265Alone(benchmark::State& state) {
  const auto& pictures = screenPictures();
  const x265_api* api = x265_api_get(8);
  x265_param* param = api->param_alloc();
  api->param_default_preset(param, "ultrafast", "zerolatency");
  param->logLevel = X265_LOG_NONE;
  param->sourceWidth = screenWidth;
  param->sourceHeight = screenHeight;
  param->internalCsp = X265_CSP_I420;
  param->fpsNum = screenFps;
  param->fpsDenom = 1;
  // One frame is encoded at a time, so extra threads help only through wavefront rows within that
  // frame, drawn from the pool sized below.
  param->frameNumThreads = 1;
  param->bEnableWavefront = 1;
  const std::string pools = std::to_string(state.range(0));
  // Only the pointer is stored, so `pools` must stay alive while the parameters are in use.
  param->numaPools = pools.c_str();
  param->keyframeMax = screenFps * keyframeSeconds;
  param->bOpenGOP = 0;
  param->bframes = 0;
  param->bAnnexB = 1;
  param->bRepeatHeaders = 1;
  param->bEnableAccessUnitDelimiters = 0;
  param->bEmitInfoSEI = 0;
  param->bEmitHRDSEI = 0;
  param->vui.bEnableVideoSignalTypePresentFlag = 1;
  param->vui.videoFormat = 5;
  param->vui.bEnableVideoFullRangeFlag = 0;
  param->vui.bEnableColorDescriptionPresentFlag = 1;
  param->vui.colorPrimaries = param->vui.transferCharacteristics = param->vui.matrixCoeffs = 1;
  param->rc.rateControlMode = X265_RC_ABR;
  const auto buffer = VideoEncoder::rateBuffer(screenRate());
  param->rc.bitrate = static_cast<int>(screenRate() / 1000);
  param->rc.vbvMaxBitrate = static_cast<int>(buffer.maxKilobitsPerSecond);
  param->rc.vbvBufferSize = static_cast<int>(buffer.bufferKilobits);
  api->param_apply_profile(param, "main");
  x265_encoder* encoder = api->encoder_open(param);
  std::int64_t i = 0;
  for (auto _ : state) {
    const PictureView view = pictures[static_cast<std::size_t>(i % preloaded)].view();
    x265_picture in;
    api->picture_init(param, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    for (std::size_t k = 0; k < 3; ++k) {
      in.planes[k] = const_cast<std::uint8_t*>(view.planes[k]);
      in.stride[k] = view.strides[k];
    }
    in.pts = i++;
    x265_nal* units = nullptr;
    std::uint32_t count = 0;
    benchmark::DoNotOptimize(api->encoder_encode(encoder, &units, &count, &in, nullptr));
  }
  // A null input asks for frames still held inside the encoder; zero, or a negative error, ends
  // the loop. It runs outside the timing and before the close.
  while (api->encoder_encode(encoder, nullptr, nullptr, nullptr, nullptr) > 0) {
  }
  api->encoder_close(encoder);
  api->param_free(param);
  framesPerSecond(state);
}

// A camera stream as a device sends it: 720p H.264, a keyframe first.
const std::vector<VideoPacket>& cameraPackets() {
  // Encoded once and shared by both decoder benchmarks. Sixty frames at 30 fps are 2 s, well
  // inside the 60 s keyframe interval, so nearly the whole stream is inter frames.
  static const std::vector<VideoPacket> packets = [] {
    std::vector<VideoPacket> out;
    VideoEncoder encoder(VideoCodec::h264, 1280, 720, 4'000'000, 30, 60,
                         [&](const VideoPacket& p) { out.push_back(p); });
    for (int i = 0; i < 60; ++i)
      encoder.encode(screenPicture(1280, 720, i).view(), MediaTime::micros(i * 33'333));
    return out;
  }();
  return packets;
}

void BM_CameraDecoder(benchmark::State& state) {
  const auto& packets = cameraPackets();
  VideoSampleBuilder builder;
  std::int64_t pictures = 0;
  VideoDecoder decoder([&](const Picture&, MediaTime) { ++pictures; });
  std::size_t i = 0;
  for (auto _ : state) {
    if (auto sample = builder.sampleBuffer(packets[i]))
      benchmark::DoNotOptimize(decoder.decode(*sample));
    // Wrapping returns to the opening keyframe, from which decoding can start afresh.
    i = (i + 1) % packets.size();
  }
  framesPerSecond(state);
  // Shown beside the iteration count, this reveals packets that yielded no picture, since those
  // still count as iterations.
  state.counters["pictures"] = static_cast<double>(pictures);
}

// libavcodec alone on the same stream in Annex-B form, one thread, no conversion.
void BM_AvcodecAlone(benchmark::State& state) {
  const auto& packets = cameraPackets();
  // Converted ahead of the loop. The context gets no extradata, so the parameter sets must precede
  // the units in the stream itself.
  std::vector<Bytes> annexB;
  for (const VideoPacket& packet : packets) {
    Bytes stream;
    for (const Bytes& set : packet.parameterSets)
      appendAnnexBUnit(stream, set);
    const auto units = splitLengthPrefixed(packet.data);
    for (const ByteView unit : *units)
      appendAnnexBUnit(stream, unit);
    annexB.push_back(std::move(stream));
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t i = 0;
  for (auto _ : state) {
    // Allocates the zeroed padding that libavcodec requires after the data, which a plain vector
    // lacks. This allocation and the copy are part of the measured time.
    av_new_packet(packet, static_cast<int>(annexB[i].size()));
    std::copy(annexB[i].begin(), annexB[i].end(), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    // Takes out every finished frame until the decoder wants more input; otherwise a later send
    // could be refused.
    while (avcodec_receive_frame(context, frame) == 0)
      av_frame_unref(frame);
    i = (i + 1) % annexB.size();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  framesPerSecond(state);
}

// One decoded camera picture (NV12) into the virtual camera's frame.
void BM_Letterbox(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  Picture picture(PixelFormat::nv12, width, height);
  // The stride times the height covers row padding too, so one fill reaches the whole luma plane.
  std::fill(picture.plane(0), picture.plane(0) + picture.stride(0) * height, 120);
  Picture frame(PixelFormat::nv12, 1280, 720);
  VideoLetterbox letterbox;
  for (auto _ : state)
    benchmark::DoNotOptimize(letterbox.scale(picture.view(), frame));
  framesPerSecond(state);
}

} // namespace

// Wall time is used because encoding may run on the codec's own threads, which the calling
// thread's CPU time would miss. The arguments are thread counts.
BENCHMARK_CAPTURE(BM_VideoEncoder, H264, VideoCodec::h264)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_X264Alone)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VideoEncoder, HEVC, VideoCodec::hevc)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_X265Alone)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CameraDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AvcodecAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
// The sizes cover three cases: 1920 × 1080 shrinks by 1.5, portrait 1080 × 1920 fits the height at
// 405 columns with bars beside it, and 640 × 360 doubles.
BENCHMARK(BM_Letterbox)
    ->Args({1920, 1080})
    ->Args({1080, 1920})
    ->Args({640, 360})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
