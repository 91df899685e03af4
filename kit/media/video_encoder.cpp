#include "kit/media/video_encoder.h"

#include "kit/media/video_nal_units.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <x264.h>
#include <x265.h>

namespace tamberlyn {

namespace {

constexpr std::int64_t minimumRecommendedRate = 8'000'000;
constexpr std::int64_t maximumRecommendedRate = 80'000'000;
// BT.709 primaries, transfer and matrix, as the two codecs number them.
constexpr int bt709 = 1;
// Frames whose output never came are forgotten once this many wait.
constexpr std::size_t maxPendingTimes = 64;

int clampToInt(std::int64_t value, int low) {
  return static_cast<int>(std::clamp<std::int64_t>(value, low, std::numeric_limits<int>::max()));
}

int kilobits(std::int64_t bits) {
  return clampToInt(bits / 1000, 1);
}

} // namespace

// libx265 3.5 keeps about a kilobyte of every encoder it opens after the encoder is closed (and
// more when a stream is not ended as `X265Backend::endStream` ends it); that is the library's, and
// sanitized builds are told so rather than failing on it.
#if defined(__SANITIZE_ADDRESS__)
#define TAMBERLYN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBERLYN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(TAMBERLYN_ADDRESS_SANITIZER)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
#endif

// One library's encoder. `encode` with no frame drains a frame still held by the library.
class VideoEncoder::Backend {
public:
  using Output = std::function<void(ByteView annexB, std::int64_t pts)>;
  virtual ~Backend() = default;
  virtual void encode(const PictureView& frame, std::int64_t pts, bool forceKeyframe,
                      const Output& out) = 0;
  // True when the change opened a fresh stream (whose first frame must be a keyframe).
  virtual bool setBitRate(std::int64_t bitsPerSecond) = 0;
  // Emits the frames the library still holds; true when that ended the library's stream and,
  // with `reopen`, a fresh one was opened (whose first frame must then be a keyframe).
  virtual bool finish(const Output& out, bool reopen) = 0;
};

namespace {

class X264Backend final : public VideoEncoder::Backend {
public:
  X264Backend(int width, int height, std::int64_t bitRate, int fps, int keyint, int threads) {
    // superfast keeps the 8×8 transform, which is what makes the stream High profile.
    if (x264_param_default_preset(&param_, "superfast", "zerolatency") < 0)
      throw VideoCodecError(VideoCodecError::encoderCreation, -1);
    param_.i_log_level = X264_LOG_NONE;
    param_.i_width = width;
    param_.i_height = height;
    param_.i_csp = X264_CSP_I420;
    param_.i_bitdepth = 8;
    param_.i_fps_num = static_cast<std::uint32_t>(fps);
    param_.i_fps_den = 1;
    param_.i_timebase_num = 1;
    param_.i_timebase_den = static_cast<std::uint32_t>(fps);
    param_.b_vfr_input = 0;
    param_.i_keyint_max = keyint;
    param_.i_bframe = 0;
    param_.b_open_gop = 0;
    param_.i_threads = threads > 0 ? threads : VideoEncoder::h264SliceThreads();
    param_.b_annexb = 1;
    param_.b_repeat_headers = 1;
    param_.b_aud = 0;
    param_.vui.i_colorprim = bt709;
    param_.vui.i_transfer = bt709;
    param_.vui.i_colmatrix = bt709;
    param_.vui.b_fullrange = 0;
    param_.rc.i_rc_method = X264_RC_ABR;
    applyRate(bitRate);
    if (x264_param_apply_profile(&param_, "high") < 0)
      throw VideoCodecError(VideoCodecError::encoderCreation, -2);
    open();
  }
  ~X264Backend() override { x264_encoder_close(encoder_); }
  X264Backend(const X264Backend&) = delete;
  X264Backend& operator=(const X264Backend&) = delete;

  void encode(const PictureView& frame, std::int64_t pts, bool forceKeyframe,
              const Output& out) override {
    x264_picture_t picture;
    x264_picture_init(&picture);
    const bool nv12 = frame.format == PixelFormat::nv12;
    picture.img.i_csp = nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    picture.img.i_plane = nv12 ? 2 : 3;
    for (int i = 0; i < picture.img.i_plane; ++i) {
      const auto plane = static_cast<std::size_t>(i);
      // x264 only reads the input planes; its picture type is not const-qualified.
      picture.img.plane[i] = const_cast<std::uint8_t*>(frame.planes[plane]);
      picture.img.i_stride[i] = frame.strides[plane];
    }
    picture.i_pts = pts;
    picture.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    ++pending_;
    run(&picture, out);
  }

  bool setBitRate(std::int64_t bitsPerSecond) override {
    applyRate(bitsPerSecond);
    x264_encoder_reconfig(encoder_, &param_); // a refused change keeps the old rate
    return false;
  }

  bool finish(const Output& out, bool reopen) override {
    if (x264_encoder_delayed_frames(encoder_) <= 0)
      return false;
    while (x264_encoder_delayed_frames(encoder_) > 0) {
      if (!run(nullptr, out))
        break;
    }
    // A drained encoder has ended its stream; later frames go to a fresh one.
    if (!reopen)
      return true;
    x264_encoder_close(encoder_);
    encoder_ = nullptr;
    open();
    return true;
  }

private:
  void applyRate(std::int64_t bitRate) {
    const auto buffer = VideoEncoder::rateBuffer(bitRate);
    param_.rc.i_bitrate = kilobits(bitRate);
    param_.rc.i_vbv_max_bitrate = clampToInt(buffer.maxKilobitsPerSecond, 1);
    param_.rc.i_vbv_buffer_size = clampToInt(buffer.bufferKilobits, 1);
  }

  void open() {
    encoder_ = x264_encoder_open(&param_);
    if (encoder_ == nullptr)
      throw VideoCodecError(VideoCodecError::encoderCreation, -3);
    pending_ = 0;
  }

  // False when the library reported an error.
  bool run(x264_picture_t* picture, const Output& out) {
    x264_nal_t* units = nullptr;
    int count = 0;
    x264_picture_t output;
    const int size = x264_encoder_encode(encoder_, &units, &count, picture, &output);
    if (size < 0)
      return false;
    if (size > 0 && count > 0) {
      --pending_;
      // The units of one frame lie one after another in the library's buffer.
      out(ByteView(units[0].p_payload, static_cast<std::size_t>(size)), output.i_pts);
    }
    return true;
  }

  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  int pending_ = 0;
};

// libx265 keeps tables that its encoders share (the motion-vector costs of every quantizer one
// has used: a quarter of a megabyte each, over 10 MB once streams have run at many rates) until
// it is told to let them go, which it allows only while none of its encoders is open. Each
// encoder holds one use; the last to go lets them go.
class X265SharedTables {
public:
  explicit X265SharedTables(const x265_api* api) : api_(api) {
    const std::scoped_lock guard(users().mutex);
    ++users().count;
  }
  ~X265SharedTables() {
    const std::scoped_lock guard(users().mutex);
    if (--users().count == 0 && api_ != nullptr)
      api_->cleanup();
  }
  X265SharedTables(const X265SharedTables&) = delete;
  X265SharedTables& operator=(const X265SharedTables&) = delete;

private:
  struct Users {
    std::mutex mutex;
    int count = 0;
  };
  static Users& users() {
    static Users instance;
    return instance;
  }
  const x265_api* api_;
};

class X265Backend final : public VideoEncoder::Backend {
public:
  X265Backend(int width, int height, std::int64_t bitRate, int fps, int keyint, int threads)
      : api_(x265_api_get(8)), tables_(api_), width_(width), height_(height) {
    if (api_ == nullptr)
      throw VideoCodecError(VideoCodecError::encoderCreation, -1);
    param_ = api_->param_alloc();
    if (param_ == nullptr)
      throw VideoCodecError(VideoCodecError::encoderCreation, -1);
    try {
      configure(bitRate, fps, keyint, threads);
      open();
    } catch (...) {
      api_->param_free(param_);
      throw;
    }
  }
  ~X265Backend() override {
    close();
    api_->param_free(param_);
  }
  X265Backend(const X265Backend&) = delete;
  X265Backend& operator=(const X265Backend&) = delete;

  void encode(const PictureView& frame, std::int64_t pts, bool forceKeyframe,
              const Output& out) override {
    x265_picture picture;
    api_->picture_init(param_, &picture);
    picture.colorSpace = X265_CSP_I420;
    picture.bitDepth = 8;
    const PictureView planar = frame.format == PixelFormat::nv12 ? deinterleave(frame) : frame;
    for (std::size_t i = 0; i < 3; ++i) {
      picture.planes[i] = const_cast<std::uint8_t*>(planar.planes[i]);
      picture.stride[i] = planar.strides[i];
    }
    picture.pts = pts;
    picture.sliceType = forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    ++pending_;
    taken_ = true;
    lastPts_ = pts;
    run(&picture, out);
  }

  // libx265 3.5 accepts a new rate through x265_encoder_reconfig but its rate control keeps
  // the old one (neither the average, the rate buffer nor a constant-quality factor changes what
  // it produces, and it refuses outright when the rate would change the stream's level), so a
  // new rate takes a fresh encoder, whose first frame is a keyframe with its headers. A keyframe
  // costs several frames' worth of bytes, so only changes worth one are made: a lower rate at
  // once (it answers congestion, and the stream must fit the link), a higher one only once it is
  // half as much again as the rate the stream runs at. Smaller rises wait and add up; the stream
  // meanwhile stays under what the link allows.
  bool setBitRate(std::int64_t bitsPerSecond) override {
    const int wanted = kilobits(bitsPerSecond);
    const int running = param_->rc.bitrate;
    if (wanted == running ||
        (wanted > running && std::int64_t{wanted} * 2 < std::int64_t{running} * 3))
      return false;
    applyRate(bitsPerSecond);
    close();
    open();
    return true;
  }

  bool finish(const Output& out, bool reopen) override {
    if (pending_ <= 0)
      return false;
    endStream(out);
    if (!reopen)
      return true;
    close();
    open();
    return true;
  }

private:
  void configure(std::int64_t bitRate, int fps, int keyint, int threads) {
    if (api_->param_default_preset(param_, "ultrafast", "zerolatency") < 0)
      throw VideoCodecError(VideoCodecError::encoderCreation, -2);
    param_->logLevel = X265_LOG_NONE;
    param_->sourceWidth = width_;
    param_->sourceHeight = height_;
    param_->internalCsp = X265_CSP_I420;
    param_->fpsNum = static_cast<std::uint32_t>(fps);
    param_->fpsDenom = 1;
    // One frame thread, so every frame comes out of its own encode call; rows run in parallel.
    // Most of a stream's memory is the library's pictures, which no setting here reduces: it holds
    // four at a time (the two last, kept as references even when frames refer to one, the one being
    // encoded and the next input, taken before the oldest is let go), each with its source, its
    // reconstruction, a quarter-size copy for rate control and its coding data: 25 MB at 1080p.
    param_->frameNumThreads = 1;
    param_->bEnableWavefront = 1;
    // The sample-adaptive offset filter on keyframes only: the preset leaves it off everywhere;
    // on every frame it costs a fifth to a third more encoding time, on keyframes alone a tenth
    // to a fifth more for a keyframe and nothing for the others. The library allocates its buffers
    // either way but frees them at close only when the last picture it was given used the filter;
    // with it off everywhere each closed encoder left a fifth of a megabyte behind at 1080p, and
    // the host opens one for every session and every change of rate. `endStream` makes the last
    // picture a keyframe.
    param_->bEnableSAO = 1;
    param_->selectiveSAO = 1;
    if (threads > 0) {
      pools_ = std::to_string(threads);
      param_->numaPools = pools_.c_str();
    }
    param_->keyframeMax = keyint;
    param_->bOpenGOP = 0;
    param_->bframes = 0;
    param_->bAnnexB = 1;
    param_->bRepeatHeaders = 1;
    param_->bEnableAccessUnitDelimiters = 0;
    param_->bEmitInfoSEI = 0;
    param_->bEmitHRDSEI = 0;
    param_->vui.bEnableVideoSignalTypePresentFlag = 1;
    param_->vui.videoFormat = 5; // unspecified
    param_->vui.bEnableVideoFullRangeFlag = 0;
    param_->vui.bEnableColorDescriptionPresentFlag = 1;
    param_->vui.colorPrimaries = bt709;
    param_->vui.transferCharacteristics = bt709;
    param_->vui.matrixCoeffs = bt709;
    param_->rc.rateControlMode = X265_RC_ABR;
    applyRate(bitRate);
    if (api_->param_apply_profile(param_, "main") < 0)
      throw VideoCodecError(VideoCodecError::encoderCreation, -3);
  }

  void applyRate(std::int64_t bitRate) {
    const auto buffer = VideoEncoder::rateBuffer(bitRate);
    param_->rc.bitrate = kilobits(bitRate);
    param_->rc.vbvMaxBitrate = clampToInt(buffer.maxKilobitsPerSecond, 1);
    param_->rc.vbvBufferSize = clampToInt(buffer.bufferKilobits, 1);
  }

  void open() {
    encoder_ = api_->encoder_open(param_);
    if (encoder_ == nullptr)
      throw VideoCodecError(VideoCodecError::encoderCreation, -4);
    pending_ = 0;
    taken_ = false;
    lastIntra_ = false;
    ended_ = false;
  }

  // The library frees some of its buffers only when its stream was ended before closing.
  void close() {
    if (encoder_ == nullptr)
      return;
    endStream([](ByteView, std::int64_t) {});
    api_->encoder_close(encoder_);
    encoder_ = nullptr;
  }

  // Ends the library's stream, giving `out` the frames it still holds; it takes no frames after.
  // When the last picture it was given is not a keyframe, a blank (all-zero) keyframe follows it
  // that `out` never sees: the library frees its filter's buffers at close only after a picture
  // that used the filter, which it uses on keyframes alone. An encoder that took no frame frees
  // them anyway.
  void endStream(const Output& out) {
    if (ended_)
      return;
    ended_ = true;
    const std::int64_t closing = lastPts_ + 1;
    const Output own = [&out, closing](ByteView annexB, std::int64_t pts) {
      if (pts != closing)
        out(annexB, pts);
    };
    if (taken_ && (pending_ > 0 || !lastIntra_)) {
      Picture blank(PixelFormat::i420, width_, height_);
      x265_picture picture;
      api_->picture_init(param_, &picture);
      picture.colorSpace = X265_CSP_I420;
      picture.bitDepth = 8;
      for (std::size_t i = 0; i < 3; ++i) {
        picture.planes[i] = blank.plane(static_cast<int>(i));
        picture.stride[i] = blank.stride(static_cast<int>(i));
      }
      picture.pts = closing;
      picture.sliceType = X265_TYPE_IDR;
      ++pending_;
      run(&picture, own);
    }
    // A null picture starts the library's end of stream.
    while (run(nullptr, own) > 0) {
    }
  }

  // The library takes planar chroma only.
  PictureView deinterleave(const PictureView& frame) {
    if (planar_.width() != frame.width || planar_.height() != frame.height)
      planar_ = Picture(PixelFormat::i420, frame.width, frame.height);
    for (int row = 0; row < frame.height; ++row)
      std::copy_n(frame.planes[0] + static_cast<std::ptrdiff_t>(row) * frame.strides[0],
                  frame.width,
                  planar_.plane(0) + static_cast<std::ptrdiff_t>(row) * planar_.stride(0));
    for (int row = 0; row < frame.chromaHeight(); ++row) {
      const std::uint8_t* in =
          frame.planes[1] + static_cast<std::ptrdiff_t>(row) * frame.strides[1];
      std::uint8_t* cb = planar_.plane(1) + static_cast<std::ptrdiff_t>(row) * planar_.stride(1);
      std::uint8_t* cr = planar_.plane(2) + static_cast<std::ptrdiff_t>(row) * planar_.stride(2);
      for (int x = 0; x < frame.chromaWidth(); ++x) {
        cb[x] = in[2 * x];
        cr[x] = in[2 * x + 1];
      }
    }
    return planar_.view();
  }

  // The library's result: negative on error, 0 when no frame came out, positive otherwise.
  int run(x265_picture* picture, const Output& out) {
    x265_nal* units = nullptr;
    std::uint32_t count = 0;
    x265_picture output;
    api_->picture_init(param_, &output);
    const int result = api_->encoder_encode(encoder_, &units, &count, picture, &output);
    if (result <= 0 || count == 0)
      return result;
    --pending_;
    lastIntra_ = output.sliceType == X265_TYPE_IDR || output.sliceType == X265_TYPE_I;
    stream_.clear();
    for (std::uint32_t i = 0; i < count; ++i)
      stream_.insert(stream_.end(), units[i].payload, units[i].payload + units[i].sizeBytes);
    out(stream_, output.pts);
    return result;
  }

  const x265_api* api_;
  // Let go after the encoder is closed (members go after the destructor's body).
  X265SharedTables tables_;
  int width_;
  int height_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  std::string pools_;
  Picture planar_;
  Bytes stream_;
  int pending_ = 0;
  // Since the stream was opened: whether it took a frame, the last frame's number, whether the
  // last frame out was a keyframe and whether the stream was ended.
  bool taken_ = false;
  std::int64_t lastPts_ = 0;
  bool lastIntra_ = false;
  bool ended_ = false;
};

} // namespace

VideoEncoder::VideoEncoder(VideoCodec codec, int width, int height, std::int64_t bitRate,
                           int framesPerSecond, int keyframeInterval, PacketHandler onPacket,
                           int threads)
    : codec_(codec), width_(width), height_(height), onPacket_(std::move(onPacket)) {
  if (width < 16 || height < 16 || framesPerSecond < 1 || keyframeInterval < 1 || bitRate < 1)
    throw VideoCodecError(VideoCodecError::encoderCreation, -50);
  const int keyint = clampToInt(keyframeIntervalFrames(framesPerSecond, keyframeInterval), 1);
  if (codec == VideoCodec::h264)
    session_ =
        std::make_unique<X264Backend>(width, height, bitRate, framesPerSecond, keyint, threads);
  else
    session_ =
        std::make_unique<X265Backend>(width, height, bitRate, framesPerSecond, keyint, threads);
}

VideoEncoder::~VideoEncoder() {
  // Frames still inside the library reach the owner; no fresh stream is opened for nothing.
  if (session_)
    session_->finish([this](ByteView annexB, std::int64_t out) { emit(annexB, timeOf(out)); },
                     false);
}

bool VideoEncoder::takeKeyframeRequest() {
  const std::scoped_lock guard(lock_);
  return std::exchange(keyframeRequested_, false);
}

void VideoEncoder::requestKeyframe() {
  const std::scoped_lock guard(lock_);
  keyframeRequested_ = true;
}

void VideoEncoder::encode(const PictureView& frame, MediaTime time) {
  if (!session_ || frame.width != width_ || frame.height != height_)
    return;
  const bool forceKeyframe = takeKeyframeRequest();
  const std::int64_t pts = nextPts_++;
  times_.emplace(pts, time);
  while (times_.size() > maxPendingTimes)
    times_.erase(times_.begin());
  session_->encode(frame, pts, forceKeyframe,
                   [this](ByteView annexB, std::int64_t out) { emit(annexB, timeOf(out)); });
}

MediaTime VideoEncoder::timeOf(std::int64_t pts) {
  const auto found = times_.find(pts);
  if (found == times_.end())
    return MediaTime::invalid();
  const MediaTime time = found->second;
  times_.erase(times_.begin(), std::next(found));
  return time;
}

void VideoEncoder::emit(ByteView annexB, MediaTime time) {
  auto packet = videoPacketFromAnnexB(codec_, annexB, time);
  if (packet && onPacket_)
    onPacket_(*packet);
}

void VideoEncoder::setBitRate(std::int64_t bitsPerSecond) {
  if (session_ && bitsPerSecond > 0 && session_->setBitRate(bitsPerSecond))
    requestKeyframe();
}

void VideoEncoder::finish() {
  if (!session_)
    return;
  const bool reopened = session_->finish(
      [this](ByteView annexB, std::int64_t out) { emit(annexB, timeOf(out)); }, true);
  if (reopened)
    requestKeyframe();
}

std::int64_t VideoEncoder::recommendedBitRate(std::int64_t width, std::int64_t height) {
  std::int64_t raw = 0;
  if (__builtin_mul_overflow(width, height, &raw) || __builtin_mul_overflow(raw, 6, &raw))
    return maximumRecommendedRate;
  if (raw < minimumRecommendedRate)
    return minimumRecommendedRate;
  if (raw > maximumRecommendedRate)
    return maximumRecommendedRate;
  return raw;
}

VideoEncoder::DataRateLimits VideoEncoder::dataRateLimits(std::int64_t bitRate) {
  return {bitRate * 3 / 16, bitRate / 40};
}

VideoEncoder::RateBuffer VideoEncoder::rateBuffer(std::int64_t bitRate) {
  return {bitRate * 3 / 2000, bitRate / 5000};
}

std::int64_t VideoEncoder::keyframeIntervalFrames(int framesPerSecond, int keyframeInterval) {
  return std::int64_t{framesPerSecond} * keyframeInterval;
}

int VideoEncoder::h264SliceThreads() {
  constexpr unsigned mostSliceThreads = 4;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? X264_THREADS_AUTO
                         : static_cast<int>(std::min(processors, mostSliceThreads));
}

} // namespace tamberlyn
