#include "platform/linux/pipewire_video_stream.h"

#include "kit/runtime/log.h"

#include <atomic>
#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("pipewire");
  return instance;
}

} // namespace

struct PipeWireVideoStream::State {
  Handlers handlers;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  spa_video_info_raw format{};
  bool formatKnown = false;
  std::once_flag endedOnce;

  void end(const std::string& reason) {
    std::call_once(endedOnce, [&] {
      log().notice("the screen stream ended: {}", logPublic(reason));
      if (handlers.ended)
        handlers.ended(reason);
    });
  }

  ~State() {
    if (loop)
      pw_thread_loop_stop(loop);
    if (stream)
      pw_stream_destroy(stream);
    if (core)
      pw_core_disconnect(core);
    if (context)
      pw_context_destroy(context);
    if (loop)
      pw_thread_loop_destroy(loop);
  }
};

namespace {

using State = PipeWireVideoStream::State;

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<State*>(data);
  if (state == PW_STREAM_STATE_ERROR)
    s->end(std::string("stream error: ") + (error ? error : "unknown"));
  else if (state == PW_STREAM_STATE_UNCONNECTED)
    s->end("the stream was disconnected");
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<State*>(data);
  if (param == nullptr || id != SPA_PARAM_Format)
    return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0)
    return;
  s->format = info;
  s->formatKnown = true;
  // Buffers in memory this process can map; a header and damage regions where given.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(s->stream, params, 1);
}

void onProcess(void* data) {
  auto* s = static_cast<State*>(data);
  pw_buffer* newest = nullptr;
  // Only the newest picture matters: older ones go straight back.
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream)) {
    if (newest)
      pw_stream_queue_buffer(s->stream, newest);
    newest = buffer;
  }
  if (!newest)
    return;
  spa_buffer* buffer = newest->buffer;
  if (s->formatKnown && buffer->n_datas > 0 && buffer->datas[0].data && buffer->datas[0].chunk) {
    const spa_data& plane = buffer->datas[0];
    const auto width = static_cast<std::int64_t>(s->format.size.width);
    const auto height = static_cast<std::int64_t>(s->format.size.height);
    const std::int64_t stride = plane.chunk->stride != 0 ? plane.chunk->stride : width * 4;
    const auto offset = static_cast<std::int64_t>(plane.chunk->offset % plane.maxsize);
    const bool corrupted = (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    if (!corrupted && plane.chunk->size > 0 &&
        PipeWireVideoStream::fits(width, height, stride, offset,
                                  static_cast<std::int64_t>(plane.maxsize))) {
      PipeWirePicture picture;
      picture.pixels = static_cast<const std::uint8_t*>(plane.data) + offset;
      picture.width = static_cast<int>(width);
      picture.height = static_cast<int>(height);
      picture.stride = static_cast<int>(stride);
      picture.order =
          s->format.format == SPA_VIDEO_FORMAT_RGBx || s->format.format == SPA_VIDEO_FORMAT_RGBA
              ? PipeWirePicture::Order::rgbx
              : PipeWirePicture::Order::bgrx;
      if (s->handlers.picture)
        s->handlers.picture(picture);
    }
  }
  pw_stream_queue_buffer(s->stream, newest);
}

void onCoreError(void* data, std::uint32_t id, int, int result, const char* message) {
  auto* s = static_cast<State*>(data);
  if (id == PW_ID_CORE)
    s->end(std::string("PipeWire: ") + (message ? message : spa_strerror(result)));
}

const pw_stream_events streamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.process = onProcess;
  return events;
}();

const pw_core_events coreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

} // namespace

bool PipeWireVideoStream::fits(std::int64_t width, std::int64_t height, std::int64_t stride,
                               std::int64_t offset, std::int64_t bufferSize) {
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || offset < 0 || bufferSize < 0)
    return false;
  if (stride < width * 4)
    return false;
  return offset + stride * (height - 1) + width * 4 <= bufferSize;
}

PipeWireVideoStream::PipeWireVideoStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireVideoStream::~PipeWireVideoStream() = default;

std::unique_ptr<PipeWireVideoStream>
PipeWireVideoStream::open(std::uint32_t node, std::optional<Size> size, std::uint32_t maxFrameRate,
                          Handlers handlers, std::string& problem) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  auto state = std::make_unique<State>();
  state->handlers = std::move(handlers);
  state->loop = pw_thread_loop_new("tamberlyn-screen", nullptr);
  if (!state->loop) {
    problem = "PipeWire has no loop";
    return nullptr;
  }
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (!state->context || pw_thread_loop_start(state->loop) < 0) {
    problem = "PipeWire has no context";
    return nullptr;
  }
  pw_thread_loop_lock(state->loop);
  state->core = pw_context_connect(state->context, nullptr, 0);
  if (!state->core) {
    pw_thread_loop_unlock(state->loop);
    problem = "PipeWire does not answer";
    return nullptr;
  }
  pw_core_add_listener(state->core, &state->coreListener, &coreEvents, state.get());
  state->stream = pw_stream_new(state->core, "Tamberlyn screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!state->stream) {
    pw_thread_loop_unlock(state->loop);
    problem = "PipeWire refused the stream";
    return nullptr;
  }
  pw_stream_add_listener(state->stream, &state->streamListener, &streamEvents, state.get());

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle fixed = size ? SPA_RECTANGLE(static_cast<std::uint32_t>(size->width),
                                                   static_cast<std::uint32_t>(size->height))
                                   : SPA_RECTANGLE(1920, 1080);
  const spa_rectangle smallest = SPA_RECTANGLE(2, 2);
  const spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
  const spa_fraction rate = SPA_FRACTION(maxFrameRate, 1);
  const spa_fraction noRate = SPA_FRACTION(0, 1);
  const spa_pod* params[1];
  if (size) {
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &noRate, &rate)));
  } else {
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&fixed, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &noRate, &rate)));
  }
  const int connected = pw_stream_connect(
      state->stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  pw_thread_loop_unlock(state->loop);
  if (connected < 0) {
    problem = std::string("PipeWire refused the node: ") + spa_strerror(connected);
    return nullptr;
  }
  return std::unique_ptr<PipeWireVideoStream>(new PipeWireVideoStream(std::move(state)));
}

} // namespace tamberlyn

#pragma GCC diagnostic pop
