/*
 * Receives a PipeWire screen stream and hands the newest picture, the pointer and the changed
 * areas to the caller's handlers. `open` builds the loop, context, core and stream inside one
 * `State`, offers the formats it can take and connects; after that the library's callbacks drive
 * the work on the loop's thread. `onParamChanged` has to settle the format before `onProcess` can
 * use a buffer, because the geometry checked by `fits` comes from it. `onProcess` drains the
 * queue, gathers metadata from the drained buffers, calls the picture handler and gives the
 * buffers back. Errors and disconnects meet in `State::end`.
 */
#include "platform/linux/pipewire_video_stream.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

namespace tamberlyn {
namespace {

// Built on first use; the language makes that initialisation thread-safe, so the PipeWire thread
// may be the first to log.
const Log& log() {
  static const Log instance("pipewire");
  return instance;
}

} // namespace

// Owns the PipeWire objects and serves as the `data` argument of the callbacks. The listeners keep
// its address and the addresses of its hooks, so it must stay where it was allocated until the
// stream and core are gone.
struct PipeWireVideoStream::State {
  Handlers handlers;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  // Meaningful once `formatKnown` is true; `onParamChanged` writes both and `onProcess` reads
  // them, on the same loop thread.
  spa_video_info_raw format{};
  bool formatKnown = false;
  // Outlives a single round: a buffer may bring a new position without a picture, and the handler
  // then still gets the picture from an earlier buffer.
  PipeWireCursor cursor;
  std::once_flag endedOnce;

  // One failure can arrive several ways, for example as a core error and then as an unconnected
  // stream. The first reason is logged and passed on, and later ones are dropped.
  void end(const std::string& reason) {
    std::call_once(endedOnce, [&] {
      log().notice("the screen stream ended: {}", logPublic(reason));
      if (handlers.ended)
        handlers.ended(reason);
    });
  }

  // Stopping the loop joins its thread, so no callback can run while the objects are torn down.
  // That is why this must run neither on the loop's thread, such as inside a handler, nor with the
  // loop's lock held. The rest goes in reverse order of creation, with the loop last because the
  // context runs on it. The null checks let a half-finished `open` clean up the same way.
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

// States other than error and unconnected, such as paused or streaming, need no action here.
// `error` may be null, and a std::string must not be built from that.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<State*>(data);
  if (state == PW_STREAM_STATE_ERROR)
    s->end(std::string("stream error: ") + (error ? error : "unknown"));
  else if (state == PW_STREAM_STATE_UNCONNECTED)
    s->end("the stream was disconnected");
}

// Takes the negotiated format and answers with the buffers and metadata wanted for it. Other
// parameters are ignored, and so is a null one, which leaves the last known format in place.
void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<State*>(data);
  if (param == nullptr || id != SPA_PARAM_Format)
    return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  // Parsed into a local first, so a failed parse leaves the format in use untouched.
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0)
    return;
  s->format = info;
  s->formatKnown = true;
  // Buffers in memory this process can map, with the pointer and the changed areas where the
  // compositor gives them.
  std::uint8_t buffer[1024];
  // The pods built below lie inside `buffer`, so it has to live until pw_stream_update_params has
  // been called.
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[3];
  // Eight buffers are preferred and 2 to 16 accepted. `onProcess` keeps one picture back while it
  // drains, so the compositor needs at least one more to write into. The data types are a bit
  // mask, hence the shifts.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  // Bytes for a square pointer picture with its two headers. Side 64 needs 64 * 64 * 4 = 16384
  // bytes of pixels, and side 1024 needs 4194304, which still fits an int.
  const auto cursorSize = [](int side) {
    return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
  };
  // Prefers room for a 64-pixel pointer and accepts 1 up to `maximumCursorSide`, the same limit
  // `readCursorMeta` enforces on what arrives.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(cursorSize(64), cursorSize(1), cursorSize(maximumCursorSide))));
  // Asks for room for 16 changed areas and settles for as little as one; `readDamageMeta` goes by
  // the size that was really given.
  constexpr int regions = 16;
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region)) * regions,
                               static_cast<int>(sizeof(spa_meta_region)),
                               static_cast<int>(sizeof(spa_meta_region)) * regions)));
  pw_stream_update_params(s->stream, params, 3);
}

// The buffer's pixels, when it holds a whole picture that fits it; null for a buffer that
// carries news of the pointer alone, or a damaged or short one.
const std::uint8_t* pixelsOf(const State& s, const spa_buffer& buffer, int& stride) {
  // The data pointer is null when the memory was not mapped. The test of `maxsize` also protects
  // the modulo below from dividing by zero.
  if (buffer.n_datas == 0 || !buffer.datas[0].data || !buffer.datas[0].chunk ||
      buffer.datas[0].maxsize == 0)
    return nullptr;
  const spa_data& plane = buffer.datas[0];
  const auto width = static_cast<std::int64_t>(s.format.size.width);
  const auto height = static_cast<std::int64_t>(s.format.size.height);
  // A stride of 0 is taken as tightly packed rows: a width of 1920 gives 7680 bytes. A negative
  // stride is kept here and then refused by `fits`.
  const std::int64_t rowBytes = plane.chunk->stride != 0 ? plane.chunk->stride : width * 4;
  // The chunk's offset counts modulo the buffer size: 5000 in a buffer of 4096 bytes means 904.
  const auto offset = static_cast<std::int64_t>(plane.chunk->offset % plane.maxsize);
  if ((plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0 || plane.chunk->size == 0 ||
      !PipeWireVideoStream::fits(width, height, rowBytes, offset,
                                 static_cast<std::int64_t>(plane.maxsize)))
    return nullptr;
  // The cast loses nothing: the value is either the chunk's own 32-bit stride or four times a
  // width that `fits` has limited to 16384.
  stride = static_cast<int>(rowBytes);
  return static_cast<const std::uint8_t*>(plane.data) + offset;
}

// Folds one buffer's pointer metadata into `cursor`, the stream's knowledge of the pointer: its
// newest place, and its picture until a new one comes. False when the buffer told nothing.
bool gatherCursor(const spa_buffer& buffer, PipeWireCursor& cursor, bool& newPicture) {
  // `newPicture` is raised here and never lowered, because one round may fold in several buffers
  // and a later one without a picture must not hide an earlier one with it.
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
  if (!meta)
    return false;
  // A malformed block counts as no news and leaves `cursor` as it was.
  auto read = readCursorMeta(meta->data, meta->size);
  if (!read)
    return false;
  // For a pointer off the stream these become false, 0 and 0. The stored picture stays, so the
  // pointer can come back without its picture being sent again.
  cursor.inside = read->inside;
  cursor.x = read->x;
  cursor.y = read->y;
  // A hidden pointer also arrives as a new picture, with size 0 × 0 and no pixels, and so replaces
  // the one shown before.
  if (read->newPicture) {
    newPicture = true;
    cursor.hasPicture = true;
    cursor.width = read->width;
    cursor.height = read->height;
    cursor.hotX = read->hotX;
    cursor.hotY = read->hotY;
    cursor.argb = std::move(read->argb);
  }
  return true;
}

// Drains the queue and makes at most one handler call for the round. Each dequeued buffer has to
// be queued again on every path, or the stream runs out of buffers.
void onProcess(void* data) {
  auto* s = static_cast<State*>(data);
  if (!s->formatKnown) {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream))
      pw_stream_queue_buffer(s->stream, buffer);
    return;
  }
  PipeWirePicture picture;
  picture.width = static_cast<int>(s->format.size.width);
  picture.height = static_cast<int>(s->format.size.height);
  // `open` offers two RGB and two BGR formats. The variants with alpha share the order of those
  // without, so the fourth byte's meaning is not passed on.
  picture.order =
      s->format.format == SPA_VIDEO_FORMAT_RGBx || s->format.format == SPA_VIDEO_FORMAT_RGBA
          ? PipeWirePicture::Order::rgbx
          : PipeWirePicture::Order::bgrx;
  // Only the newest picture matters, but what changed is the sum of every picture since the
  // last round, and the pointer's news may come with any of them.
  pw_buffer* newest = nullptr;
  bool cursorNews = false;
  bool newPicture = false;
  std::vector<PipeWireRegion> damage;
  bool damageKnown = true;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream)) {
    // The call stands left of `||` on purpose: the other way round, news from one buffer would
    // skip the metadata of those after it.
    cursorNews = gatherCursor(*buffer->buffer, s->cursor, newPicture) || cursorNews;
    int stride = 0;
    const std::uint8_t* pixels = pixelsOf(*s, *buffer->buffer, stride);
    // The pointer's news has already been copied out, so a buffer without usable pixels can go
    // back at once.
    if (!pixels) {
      pw_stream_queue_buffer(s->stream, buffer);
      continue;
    }
    if (const spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_VideoDamage)) {
      const auto regions = readDamageMeta(meta->data, meta->size, picture.width, picture.height);
      damage.insert(damage.end(), regions.begin(), regions.end());
    } else {
      // One picture without damage metadata makes the sum incomplete, so the whole round then
      // reports its damage as unknown.
      damageKnown = false;
    }
    // The picture held so far is superseded and goes back. With pictures A, B and C waiting, A and
    // B return in this loop and C after the handler.
    if (newest)
      pw_stream_queue_buffer(s->stream, newest);
    newest = buffer;
    picture.pixels = pixels;
    picture.stride = stride;
  }
  // An empty list is still handed on: it says that nothing changed, while an absent one says that
  // this is not known.
  if (newest && damageKnown)
    picture.damage = std::move(damage);
  if (cursorNews) {
    // Set afresh in each round with pointer news, so the flag from an earlier round does not
    // linger in the kept cursor.
    s->cursor.newPicture = newPicture;
    picture.cursor = &s->cursor;
  }
  // A round with pointer news alone still calls the handler, with null `pixels`.
  if ((picture.pixels || picture.cursor) && s->handlers.picture)
    s->handlers.picture(picture);
  // Queued only after the handler returns, since `picture.pixels` points into this buffer and the
  // compositor may write to it once it is back.
  if (newest)
    pw_stream_queue_buffer(s->stream, newest);
}

// Errors on ids other than the core's do not end the stream here; the stream's own failures come
// through `onStateChanged`.
void onCoreError(void* data, std::uint32_t id, int, int result, const char* message) {
  auto* s = static_cast<State*>(data);
  if (id == PW_ID_CORE)
    s->end(std::string("PipeWire: ") + (message ? message : spa_strerror(result)));
}

// The library keeps a pointer to this table, so it needs static storage. `version` tells it which
// fields exist, and callbacks left null are not called.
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

// The last row needs its pixels but not its padding. 1920 × 1080 with stride 8192 and offset 0
// needs 8192 * 1079 + 7680 = 8846848 bytes, less than the 8847360 of 1080 full rows. The size
// limits match the range offered in `open`, and with 32-bit strides they keep the sum far inside
// 64 bits.
bool PipeWireVideoStream::fits(std::int64_t width, std::int64_t height, std::int64_t stride,
                               std::int64_t offset, std::int64_t bufferSize) {
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || offset < 0 || bufferSize < 0)
    return false;
  // This also refuses zero and negative strides, so rows run forward through the buffer.
  if (stride < width * 4)
    return false;
  return offset + stride * (height - 1) + width * 4 <= bufferSize;
}

// Has three outcomes: nothing for a malformed block, a cursor without `newPicture` when just the
// place is told, and a cursor with a new, possibly empty, picture.
std::optional<PipeWireCursor> readCursorMeta(const void* data, std::size_t size) {
  if (!data || size < sizeof(spa_meta_cursor))
    return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  spa_meta_cursor meta{};
  // Copying the header needs no alignment of the block and makes sure that the values checked are
  // the values used.
  std::memcpy(&meta, bytes, sizeof meta);
  PipeWireCursor cursor;
  // The compositor marks a pointer that is not over the stream with id 0.
  if (meta.id == 0)
    return cursor;
  cursor.inside = true;
  cursor.x = meta.position.x;
  cursor.y = meta.position.y;
  // Offset 0 means that no bitmap follows, so this update carries the position alone.
  if (meta.bitmap_offset == 0)
    return cursor;
  if (meta.bitmap_offset < sizeof(spa_meta_cursor) ||
      std::size_t{meta.bitmap_offset} + sizeof(spa_meta_bitmap) > size)
    return std::nullopt;
  spa_meta_bitmap bitmap{};
  std::memcpy(&bitmap, bytes + meta.bitmap_offset, sizeof bitmap);
  // Format 0: no news of the picture.
  if (bitmap.format == SPA_VIDEO_FORMAT_UNKNOWN)
    return cursor;
  // Set before the test for emptiness, so that hiding the pointer reaches the caller as a change
  // of picture.
  cursor.newPicture = true;
  cursor.hasPicture = true;
  // No pixels, or an empty picture: the pointer is hidden.
  if (bitmap.offset == 0 || bitmap.size.width == 0 || bitmap.size.height == 0)
    return cursor;
  const auto width = std::int64_t{bitmap.size.width};
  const auto height = std::int64_t{bitmap.size.height};
  const std::int64_t stride = bitmap.stride;
  // Checked before the sum below, whose terms these limits keep small. A bitmap offset inside its
  // own header would read header bytes as pixels.
  if (width > maximumCursorSide || height > maximumCursorSide || stride < width * 4 ||
      bitmap.offset < sizeof(spa_meta_bitmap))
    return std::nullopt;
  // The pixel offset counts from the bitmap header, not from the block: a header at 28 with pixel
  // offset 20 puts the first pixel at byte 48.
  const std::int64_t start = std::int64_t{meta.bitmap_offset} + bitmap.offset;
  if (start + stride * (height - 1) + width * 4 > static_cast<std::int64_t>(size))
    return std::nullopt;
  // A hot spot on the far edge, equal to the width or height, is accepted.
  if (meta.hotspot.x < 0 || meta.hotspot.y < 0 || meta.hotspot.x > width || meta.hotspot.y > height)
    return std::nullopt;
  // Where each byte of a pixel goes in an ARGB word, for the orders the compositor may use.
  int shifts[4];
  // The bytes 30 20 10 ff (hex) in RGBA order and 10 20 30 ff in BGRA order both become the word
  // ff302010. Formats without alpha are refused.
  switch (bitmap.format) {
  case SPA_VIDEO_FORMAT_RGBA:
    shifts[0] = 16, shifts[1] = 8, shifts[2] = 0, shifts[3] = 24;
    break;
  case SPA_VIDEO_FORMAT_BGRA:
    shifts[0] = 0, shifts[1] = 8, shifts[2] = 16, shifts[3] = 24;
    break;
  case SPA_VIDEO_FORMAT_ARGB:
    shifts[0] = 24, shifts[1] = 16, shifts[2] = 8, shifts[3] = 0;
    break;
  case SPA_VIDEO_FORMAT_ABGR:
    shifts[0] = 24, shifts[1] = 0, shifts[2] = 8, shifts[3] = 16;
    break;
  default:
    return std::nullopt;
  }
  cursor.width = static_cast<int>(width);
  cursor.height = static_cast<int>(height);
  cursor.hotX = meta.hotspot.x;
  cursor.hotY = meta.hotspot.y;
  cursor.argb.resize(static_cast<std::size_t>(width * height));
  for (std::int64_t row = 0; row < height; ++row) {
    // Rows are read at the source's stride but stored without padding, so `argb` is indexed by
    // width alone.
    const std::uint8_t* line = bytes + start + row * stride;
    for (std::int64_t column = 0; column < width; ++column) {
      const std::uint8_t* pixel = line + column * 4;
      std::uint32_t value = 0;
      for (int c = 0; c < 4; ++c)
        value |= std::uint32_t{pixel[c]} << shifts[c];
      // ARGB words from here on: alpha in the top byte.
      const std::uint32_t alpha = value >> 24;
      const std::uint32_t channels[3] = {(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff};
      std::uint32_t argb = alpha << 24;
      // Premultiplied pixels never exceed their alpha; a straight one is premultiplied here.
      const bool straight = std::any_of(std::begin(channels), std::end(channels),
                                        [&](std::uint32_t v) { return v > alpha; });
      for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to the nearest value: channel 200 at alpha 128 gives (25600 + 127) /
        // 255 = 100. At alpha 0 a straight channel becomes 0.
        const std::uint32_t v = straight ? (channels[c] * alpha + 127) / 255 : channels[c];
        argb |= v << (16 - 8 * c);
      }
      cursor.argb[static_cast<std::size_t>(row * width + column)] = argb;
    }
  }
  return cursor;
}

std::vector<PipeWireRegion> readDamageMeta(const void* data, std::size_t size, int width,
                                           int height) {
  std::vector<PipeWireRegion> regions;
  if (!data)
    return regions;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A trailing piece shorter than an entry is ignored: 40 bytes hold two 16-byte entries, and the
  // last 8 bytes are not read.
  for (std::size_t at = 0; at + sizeof(spa_meta_region) <= size; at += sizeof(spa_meta_region)) {
    spa_meta_region entry{};
    std::memcpy(&entry, bytes + at, sizeof entry);
    if (!spa_meta_region_is_valid(&entry))
      break;
    // The edges are computed in 64 bits because a position plus a size can exceed an int. A region
    // at x -10 with width 30 is clipped to left 0 and right 20, so its width becomes 20.
    const std::int64_t left = std::max<std::int64_t>(entry.region.position.x, 0);
    const std::int64_t top = std::max<std::int64_t>(entry.region.position.y, 0);
    const std::int64_t right = std::min<std::int64_t>(
        std::int64_t{entry.region.position.x} + entry.region.size.width, width);
    const std::int64_t bottom = std::min<std::int64_t>(
        std::int64_t{entry.region.position.y} + entry.region.size.height, height);
    // An area outside the picture is skipped rather than ending the list, as further entries may
    // lie inside.
    if (right <= left || bottom <= top)
      continue;
    regions.push_back({static_cast<int>(left), static_cast<int>(top),
                       static_cast<int>(right - left), static_cast<int>(bottom - top)});
  }
  return regions;
}

PipeWireVideoStream::PipeWireVideoStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete `State`, which the header
// merely declares.
PipeWireVideoStream::~PipeWireVideoStream() = default;

// Any early return destroys `state`, whose destructor frees whatever has been made so far. A
// returned stream means that the connection was requested; later failures come through
// `handlers.ended`.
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
  // The context is made before the thread starts, so no lock is needed yet.
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (!state->context || pw_thread_loop_start(state->loop) < 0) {
    problem = "PipeWire has no context";
    return nullptr;
  }
  // The loop's thread is running now, so PipeWire calls need its lock. Holding it also keeps
  // callbacks from running before both listeners and the connection are in place.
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
    // Unlocked before returning because the destructor stops the loop, which must not be done with
    // the lock held.
    pw_thread_loop_unlock(state->loop);
    problem = "PipeWire refused the stream";
    return nullptr;
  }
  pw_stream_add_listener(state->stream, &state->streamListener, &streamEvents, state.get());

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Without a requested size, 1920 × 1080 is just the preferred value within the range offered
  // below.
  const spa_rectangle fixed = size ? SPA_RECTANGLE(static_cast<std::uint32_t>(size->width),
                                                   static_cast<std::uint32_t>(size->height))
                                   : SPA_RECTANGLE(1920, 1080);
  const spa_rectangle smallest = SPA_RECTANGLE(2, 2);
  const spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
  const spa_fraction rate = SPA_FRACTION(maxFrameRate, 1);
  // A frame rate of 0/1 stands for a variable rate; the upper limit travels separately as the
  // maximum frame rate.
  const spa_fraction noRate = SPA_FRACTION(0, 1);
  const spa_pod* params[1];
  if (size) {
    // One fixed rectangle leaves the other side no choice of size. In the format list the first
    // entry is the default and the rest are the alternatives, so BGRx appears twice and the count
    // is 5.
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
  // MAP_BUFFERS makes the library map the memory, which gives `pixelsOf` its data pointer. As
  // real-time processing is not requested, `onProcess` runs on the loop's thread like the other
  // callbacks.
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
