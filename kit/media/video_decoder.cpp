#include "kit/media/video_decoder.h"

#include "kit/media/video_nal_units.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tamberlyn {

namespace {

// Threads for one picture's slices: one per processor, at most four (a 1080p picture has 17 to 34
// rows of blocks, and more threads than that gain little against their start-up).
int sliceThreads() {
  constexpr unsigned mostThreads = 4;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : static_cast<int>(std::min(processors, mostThreads));
}

// Hostile camera streams would fill the log with the library's complaints; failures are
// reported through the decoder's outcome instead.
void quietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Refuses pictures beyond the limits before any picture memory is taken.
int limitedBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const auto* limits = static_cast<const VideoDecoder::Limits*>(context->opaque);
  if (limits != nullptr && (frame->width > limits->maxWidth || frame->height > limits->maxHeight))
    return AVERROR(EINVAL);
  return avcodec_default_get_buffer2(context, frame, flags);
}

} // namespace

struct VideoDecoder::Session {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  // The next sample goes in after the format's parameter sets.
  bool needsParameterSets = true;
  Bytes stream;
  Picture picture;

  ~Session() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

VideoDecoder::VideoDecoder(FrameHandler onFrame, Limits limits)
    : onFrame_(std::move(onFrame)), limits_(limits) {
  quietLibraryLog();
}

VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::hasSession() const {
  return session_ != nullptr;
}

void VideoDecoder::makeSession(const std::shared_ptr<const VideoFormatDescription>& format) {
  session_.reset();
  formatDescription_ = format;
  const AVCodec* codec =
      avcodec_find_decoder(format->codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (codec == nullptr)
    return;
  auto session = std::make_unique<Session>();
  session->context = avcodec_alloc_context3(codec);
  session->packet = av_packet_alloc();
  session->frame = av_frame_alloc();
  if (session->context == nullptr || session->packet == nullptr || session->frame == nullptr)
    return;
  AVCodecContext* context = session->context;
  context->max_pixels = limits_.maxPixels;
  context->opaque = &limits_;
  context->get_buffer2 = limitedBuffer;
  // Low delay, and threads that share one picture's slices or rows (never frames): every picture
  // still comes out of the call that put its sample in, and a 1080p picture is decoded in parallel
  // wherever the stream allows it (H.264's slices, HEVC's rows in wavefront order).
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = sliceThreads();
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context, codec, nullptr) < 0)
    return;
  ++sessionsMade_;
  session_ = std::move(session);
}

VideoDecoder::Outcome VideoDecoder::decode(const CompressedSample& sample) {
  if (!sample.format)
    return Outcome::dropped;
  if (!session_ || !formatDescription_ || !(*formatDescription_ == *sample.format))
    makeSession(sample.format);
  if (!session_)
    return Outcome::dropped;
  const auto units = splitLengthPrefixed(sample.data);
  if (!units || units->empty())
    return Outcome::dropped;

  Bytes& stream = session_->stream;
  stream.clear();
  if (session_->needsParameterSets) {
    for (const Bytes& set : formatDescription_->parameterSets)
      appendAnnexBUnit(stream, set);
    session_->needsParameterSets = false;
  }
  for (const ByteView unit : *units)
    appendAnnexBUnit(stream, unit);

  AVPacket* packet = session_->packet;
  if (av_new_packet(packet, static_cast<int>(stream.size())) < 0)
    return Outcome::failed;
  std::memcpy(packet->data, stream.data(), stream.size());
  packet->pts = sample.presentationTime.toMicros();
  if (!sample.notSync)
    packet->flags |= AV_PKT_FLAG_KEY;
  const int sent = avcodec_send_packet(session_->context, packet);
  av_packet_unref(packet);
  if (sent < 0 && sent != AVERROR(EAGAIN))
    return Outcome::failed;
  deliver();
  return Outcome::decoded;
}

void VideoDecoder::deliver() {
  AVFrame* frame = session_->frame;
  while (avcodec_receive_frame(session_->context, frame) == 0) {
    if (frame->width < 1 || frame->height < 1 || frame->width > limits_.maxWidth ||
        frame->height > limits_.maxHeight) {
      av_frame_unref(frame);
      continue;
    }
    session_->scaler = sws_getCachedContext(
        session_->scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        frame->width, frame->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (session_->scaler != nullptr) {
      // One picture is reused while the size stays: receivers copy what they keep.
      Picture& picture = session_->picture;
      if (picture.width() != frame->width || picture.height() != frame->height)
        picture = Picture(PixelFormat::nv12, frame->width, frame->height);
      std::uint8_t* planes[4] = {picture.plane(0), picture.plane(1), nullptr, nullptr};
      const int strides[4] = {picture.stride(0), picture.stride(1), 0, 0};
      const int rows = sws_scale(session_->scaler, frame->data, frame->linesize, 0, frame->height,
                                 planes, strides);
      const std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                   ? frame->best_effort_timestamp
                                   : frame->pts;
      if (rows > 0 && onFrame_)
        onFrame_(picture, pts == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime::micros(pts));
    }
    av_frame_unref(frame);
  }
}

} // namespace tamberlyn
