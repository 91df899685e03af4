#include "platform/linux/x11_screen_capture.h"

#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/captured_frame_pool.h"
#include "platform/linux/cursor_drawing.h"
#include "platform/linux/rgbx_to_i420.h"
#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "platform/linux/x11_monitors.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("capture");
  return instance;
}

// X caps coordinates at 16 bits; anything larger is not a real monitor.
constexpr int maximumSide = 32767;
constexpr std::string_view serverLost = "The X server connection was lost.";
constexpr std::string_view displayGone = "The captured display is no longer there.";
// The longest a look-up waits for the grab queue, which answers at once between runs.
constexpr auto lookupLimit = std::chrono::seconds(5);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool intersects(int ox, int oy, int ow, int oh) const {
    return ox < x + width && x < ox + ow && oy < y + height && y < oy + oh;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

void onConnectionLost(Display* /*display*/, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Xlib's own handler for a lost connection ends the process before the connection's exit
// handler runs. This one only logs: a connection with an exit handler of its own (the
// capture's) then carries on, and any other still ends the process through Xlib's default exit
// handler, as before.
int logLostConnection(Display* /*display*/) {
  Log("x11").error("the X server connection was lost");
  return 0;
}

// Bands converted side by side; the encoder wants most of the machine for itself.
int conversionThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

void keepBuffer(void* /*opaque*/, std::uint8_t* /*data*/) {}

// An AVFrame that points at memory someone else owns; libswscale then neither copies it nor
// frees it.
struct BorrowedFrame {
  AVFrame* frame = av_frame_alloc();
  BorrowedFrame(int width, int height, AVPixelFormat format, std::uint8_t* data, std::size_t size) {
    if (!frame)
      return;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->buf[0] = av_buffer_create(data, size, keepBuffer, nullptr, 0);
  }
  ~BorrowedFrame() { av_frame_free(&frame); }
  BorrowedFrame(const BorrowedFrame&) = delete;
  BorrowedFrame& operator=(const BorrowedFrame&) = delete;
  bool valid() const { return frame && frame->buf[0]; }
};

} // namespace

// An image in a segment of memory shared with the X server, which copies pixels straight into
// it: 32-bit BGRX only.
class SharedImage {
public:
  SharedImage() = default;
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;
  // Released by its owner, which knows whether the connection still takes requests.
  ~SharedImage() = default;

  XImage* image() const { return image_; }

  // `populated`: the segment's pages are made and mapped here at once, in one call, rather than
  // one fault at a time as this side first reads them; the server then maps pages that exist.
  bool make(Display* d, int width, int height, bool populated = false) {
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen),
                             static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr,
                             &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image_)
      return false;
    if (image_->bits_per_pixel != 32 || image_->red_mask != 0xff0000 || image_->blue_mask != 0xff ||
        image_->bytes_per_line < width * 4) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    const auto size =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(height);
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (populated && shm_.shmaddr != reinterpret_cast<char*>(-1))
      populateForWriting(shm_.shmaddr, size);
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_);
    XSync(d, False);
    // Marked for removal at once: it goes when both sides detach, even if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1))
        shmdt(shm_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      shm_ = {};
      return false;
    }
    return true;
  }

  // `lost`: the connection takes no more requests; the segment goes with the process's detach.
  void release(Display* d, bool lost) {
    if (!image_)
      return;
    if (!lost)
      XShmDetach(d, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    image_ = nullptr;
    shm_ = {};
  }

private:
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
};

// Bands of a first picture on their way from the thread reading them to the one converting
// them, in order. Each band's image is filled again once the band has been converted: a band is
// read only while fewer than `inFlight` are waiting or being converted.
class BandHandoff {
public:
  // Rows `row` to `row + rows` of the picture, read as rows `first` to `last` of the screen.
  struct Band {
    XImage* image = nullptr;
    int row = 0;
    int rows = 0;
    int first = 0;
    int last = 0;
  };
  static constexpr std::size_t inFlight = 2;

  void waitForRoom() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unconverted_ < inFlight; });
  }
  void hand(Band band) {
    {
      const std::scoped_lock lock(mutex_);
      waiting_.push_back(band);
      ++unconverted_;
    }
    changed_.notify_all();
  }
  // No more bands come; the converting thread ends once it has taken those waiting.
  void finish() {
    {
      const std::scoped_lock lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  // Returns once every band handed over has been converted.
  void waitUntilConverted() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unconverted_ == 0; });
  }
  // On the converting thread: converts every band handed over, in order, until `finish`.
  template <typename Convert> void convertAll(Convert& convert) {
    for (;;) {
      Band band;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || !waiting_.empty(); });
        if (waiting_.empty())
          return;
        band = waiting_.front();
        waiting_.pop_front();
      }
      convert(band);
      {
        const std::scoped_lock lock(mutex_);
        --unconverted_;
      }
      changed_.notify_all();
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Band> waiting_;
  std::size_t unconverted_ = 0;
  bool finished_ = false;
};

struct X11ScreenCapture::State : std::enable_shared_from_this<X11ScreenCapture::State> {
  std::shared_ptr<Executor> grabQueue;
  std::shared_ptr<X11Connection> connection;
  std::atomic<bool> lost{false};
  // The connection's socket, looked at from other threads for whatever came while no run read it.
  int socket = -1;
  Damage damage = 0;
  XserverRegion region = 0;

  Configuration configuration;
  bool running = false;
  bool needsFrame = true;
  TimerHandle timer;
  // The least time between two grabs, from the stream's frame rate.
  std::chrono::steady_clock::duration period{};
  // When the last frame was grabbed.
  std::optional<std::chrono::steady_clock::time_point> lastGrab;
  // A look asked for by damage, at once or once a period has passed since the last grab: a
  // change on a still screen is grabbed when the server reports it, not at the next tick.
  TimerHandle soon;
  bool lookScheduled = false;
  int damageEventBase = 0;
  // The connection's socket, watched for the server's damage events where the grab queue runs
  // on Asio; the socket stays Xlib's.
  std::optional<asio::posix::stream_descriptor> socketWatch;
  // Hands a finished frame or the end of the run to the video queue.
  std::function<void(std::shared_ptr<const CapturedFrame>)> deliver;
  std::function<void(const std::string&)> end;
  // A delivered frame the video queue has not taken yet: no grab until it has.
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);

  // The shared-memory image of the monitor, sized from its checked geometry.
  SharedImage monitor;
  Rect grabbed;
  SwsContext* scaler = nullptr;
  int scalerFrom[2] = {0, 0};
  int scalerTo[2] = {0, 0};
  // Nothing when no thread can be started: each band is then converted before the next is read.
  static std::unique_ptr<ThreadExecutor> startBandConverter() {
    try {
      return std::make_unique<ThreadExecutor>("capture.bands");
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  // Rows read at a time for a capture's first picture (an eighth of a megabyte at 1920 wide).
  // Each band costs a round trip, and its images are kept between runs: at 1080p, bands of 32
  // rows had the first picture about 1.5 ms sooner than 16 but kept half a megabyte at rest
  // where 16 keep a quarter, more than the host at rest can spare beside its next HEVC encoder.
  static constexpr int bandRows = 16;
  // The thread that converts the first picture's bands, started as the capture opens and kept
  // for the first pictures of later runs: starting one when the picture is wanted costs this
  // machine most of a millisecond while the device waits.
  std::unique_ptr<ThreadExecutor> bandConverter;
  // The first picture's band images, one per band in flight (a quarter of a megabyte at 1080p),
  // kept for later runs' first pictures. The server faults in each page of a new segment the
  // first time it writes it, and this side each page as it makes it: where a fault costs ten
  // microseconds, as on a virtual machine, images made anew for each first picture cost it
  // milliseconds (3 ms of 5 with 32-row bands).
  std::array<SharedImage, BandHandoff::inFlight> bands;
  int bandWidth = 0;
  int bandHeight = 0;
  // Frames the encoder is done with, filled again by later grabs.
  std::shared_ptr<CapturedFramePool> frames = CapturedFramePool::create();

  // Where the cursor was drawn last.
  int cursorX = -1, cursorY = -1;
  unsigned long cursorSerial = 0;
  std::vector<std::uint32_t> cursorPixels;

  Display* display() const { return connection->display(); }

  void releaseImage() {
    // With no image there may be no connection either.
    if (monitor.image())
      monitor.release(display(), lost);
  }
  void releaseBands() {
    for (auto& band : bands)
      if (band.image())
        band.release(display(), lost);
    bandWidth = bandHeight = 0;
  }
  // Band images `width` pixels wide and `height` rows high; false when they cannot be made.
  bool prepareBands(int width, int height) {
    if (bandWidth == width && bandHeight == height)
      return true;
    releaseBands();
    for (auto& band : bands)
      if (!band.make(display(), width, height, true)) {
        releaseBands();
        return false;
      }
    bandWidth = width;
    bandHeight = height;
    return true;
  }

  bool makeImage(const Rect& rect) {
    releaseImage();
    if (!monitor.make(display(), rect.width, rect.height))
      return false;
    grabbed = rect;
    return true;
  }

  // Draws the cursor's premultiplied ARGB picture over BGRX pixels of the screen's rectangle
  // `area`, of which `pixels` holds `rows` rows from `firstRow` on.
  void drawCursor(const XFixesCursorImage& cursor, std::uint8_t* pixels, int stride,
                  const Rect& area, int firstRow, int rows) {
    // XFixes hands one pixel per `unsigned long`; the drawing takes 32-bit words.
    cursorPixels.resize(static_cast<std::size_t>(cursor.width) * cursor.height);
    for (std::size_t i = 0; i < cursorPixels.size(); ++i)
      cursorPixels[i] = static_cast<std::uint32_t>(cursor.pixels[i] & 0xffffffffUL);
    drawCursorOver(PixelPlane{pixels, area.width, rows, stride, false},
                   CursorOverlay{cursor.x - cursor.xhot - area.x,
                                 cursor.y - cursor.yhot - area.y - firstRow, cursor.width,
                                 cursor.height, cursorPixels.data()});
  }

  // A capture's first picture, read a band of rows at a time and converted as it comes. The
  // shared segment of the whole monitor that later frames use is new memory to the server and to
  // this process (8 MB at 1080p), and each of its pages costs both a fault the first time it is
  // touched, all before the first picture; the bands go through two small segments, filled in
  // turn and kept for later runs, whose pages fault once. The server copies out the next band
  // while a helper thread converts the last one. `picture` takes the finished frame once its last
  // band is converted; it is not called when the server's pixels are not 32-bit BGRX or a band
  // could not be read.
  void grabInBands(const Rect& rect, const XFixesCursorImage* cursor,
                   const std::function<void(std::shared_ptr<CapturedFrame>)>& picture) {
    Display* d = display();
    const int width = static_cast<int>(configuration.width) & ~1;
    const int height = static_cast<int>(configuration.height) & ~1;
    const bool ownConversion = convertsItself(rect.width, rect.height, width, height);
    // Scaled, a scaler takes the bands in slices, in order, on one thread.
    SwsContext* banded = nullptr;
    if (!ownConversion) {
      banded = sws_getContext(rect.width, rect.height, AV_PIX_FMT_BGR0, width, height,
                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!banded)
        return;
      sws_setColorspaceDetails(banded, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }
    auto frame = frames->take(width, height);
    // The library reads four planes' pointers and strides.
    std::uint8_t* const planes[4] = {frame->planes[0], frame->planes[1], frame->planes[2], nullptr};
    const int strides[4] = {frame->strides[0], frame->strides[1], frame->strides[2], 0};
    auto convert = [&](const BandHandoff::Band& band) {
      auto* pixels = reinterpret_cast<std::uint8_t*>(band.image->data);
      const int stride = band.image->bytes_per_line;
      if (cursor)
        drawCursor(*cursor, pixels, stride, rect, band.first, band.last - band.first);
      if (ownConversion) {
        convertRgbxRows({pixels, stride, rect.width, rect.height, band.first, false},
                        target(*frame), band.row / 2, (band.row + band.rows) / 2);
      } else {
        const std::uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
        const int sourceStride[4] = {stride, 0, 0, 0};
        sws_scale(banded, source, sourceStride, band.row, band.rows, planes, strides);
      }
    };
    // One image per band in flight; the chroma of a band unscaled weighs a row above and below.
    if (!prepareBands(rect.width, std::min(bandRows + 2, rect.height))) {
      sws_freeContext(banded);
      return;
    }
    // Shared with the converting thread, which may still be leaving it when the last band is
    // converted; its copy of `convert` is called for no band after that.
    const auto handoff = std::make_shared<BandHandoff>();
    if (!bandConverter)
      bandConverter = startBandConverter();
    ThreadExecutor* const converter = bandConverter.get();
    if (converter)
      converter->post([handoff, convert]() mutable { handoff->convertAll(convert); });
    bool complete = true;
    std::size_t next = 0;
    for (int row = 0; row < rect.height && complete; row += bandRows) {
      const int rows = std::min(bandRows, rect.height - row);
      // Unscaled, a band's chroma also weighs the rows just above and below it: read with it.
      const int first = ownConversion ? std::max(row - 1, 0) : row;
      const int last = ownConversion ? std::min(row + rows + 1, rect.height) : row + rows;
      if (converter)
        handoff->waitForRoom();
      XImage* image = bands[next].image();
      next = (next + 1) % bands.size();
      // The server fills as many rows as the image says it has.
      image->height = last - first;
      complete =
          XShmGetImage(d, DefaultRootWindow(d), image, rect.x, rect.y + first, AllPlanes) && !lost;
      if (!complete)
        break;
      const BandHandoff::Band band{image, row, rows, first, last};
      if (converter)
        handoff->hand(band);
      else
        convert(band);
    }
    if (converter) {
      handoff->finish();
      handoff->waitUntilConverted();
    }
    sws_freeContext(banded);
    if (complete)
      picture(std::move(frame));
  }

  static I420Planes target(CapturedFrame& frame) {
    return {{frame.planes[0], frame.planes[1], frame.planes[2]}, frame.strides};
  }

  // A scaler for `from` to `to` that converts in bands on several threads.
  bool prepareScaler(int fromWidth, int fromHeight, int toWidth, int toHeight) {
    if (scaler && scalerFrom[0] == fromWidth && scalerFrom[1] == fromHeight &&
        scalerTo[0] == toWidth && scalerTo[1] == toHeight)
      return true;
    sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (!scaler)
      return false;
    av_opt_set_int(scaler, "srcw", fromWidth, 0);
    av_opt_set_int(scaler, "srch", fromHeight, 0);
    av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(scaler, "dstw", toWidth, 0);
    av_opt_set_int(scaler, "dsth", toHeight, 0);
    av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler, "threads", conversionThreads(), 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
      sws_freeContext(scaler);
      scaler = nullptr;
      return false;
    }
    // RGB in full range to BT.709 in limited (video) range, as the encoder and device expect.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    scalerFrom[0] = fromWidth;
    scalerFrom[1] = fromHeight;
    scalerTo[0] = toWidth;
    scalerTo[1] = toHeight;
    return true;
  }

  // The grabbed picture as a new I420 frame of the stream's size; nothing when it failed.
  std::shared_ptr<CapturedFrame> convert() {
    const int width = static_cast<int>(configuration.width) & ~1;
    const int height = static_cast<int>(configuration.height) & ~1;
    const XImage* image = monitor.image();
    if (convertsItself(grabbed.width, grabbed.height, width, height)) {
      // Unscaled, as a stream of the whole monitor is: the capture's own conversion, on this
      // queue alone, beside the encoder of the frame before.
      auto frame = frames->take(width, height);
      convertRgbxToI420({reinterpret_cast<const std::uint8_t*>(image->data), image->bytes_per_line,
                         width, height, 0, false},
                        target(*frame));
      return frame;
    }
    if (!prepareScaler(grabbed.width, grabbed.height, width, height))
      return nullptr;
    auto frame = frames->take(width, height);
    BorrowedFrame source(grabbed.width, grabbed.height, AV_PIX_FMT_BGR0,
                         reinterpret_cast<std::uint8_t*>(image->data),
                         static_cast<std::size_t>(image->bytes_per_line) *
                             static_cast<std::size_t>(grabbed.height));
    BorrowedFrame destination(width, height, AV_PIX_FMT_YUV420P, frame->storage.data(),
                              frame->storage.size());
    if (!source.valid() || !destination.valid())
      return nullptr;
    source.frame->data[0] = reinterpret_cast<std::uint8_t*>(image->data);
    source.frame->linesize[0] = image->bytes_per_line;
    for (std::size_t plane = 0; plane < 3; ++plane) {
      destination.frame->data[plane] = frame->planes[plane];
      destination.frame->linesize[plane] = frame->strides[plane];
    }
    if (sws_scale_frame(scaler, destination.frame, source.frame) < 0)
      return nullptr;
    return frame;
  }

  void tick();
  // Takes the events Xlib holds or the socket brings; a damage event among them asks for a look.
  void takeEvents(bool fromSocket);
  void lookSoon();
  void watchSocket();
  void stopWatching() {
    if (!socketWatch)
      return;
    std::error_code ignored;
    socketWatch->cancel(ignored);
    // The descriptor is Xlib's to close.
    (void)socketWatch->release();
    socketWatch.reset();
  }
  void stop() {
    running = false;
    timer.cancel();
    soon.cancel();
    lookScheduled = false;
    stopWatching();
  }
  // Between runs: the capture is kept for the next one, holding only what makes its first
  // picture quick (the connection, the band images and the first picture's converting thread).
  // The screen's image and the frames go, and so does the damage: nothing reads events between
  // runs, and the server would queue one for every change meanwhile. Events already on their way
  // are dropped.
  void rest() {
    stop();
    if (lost)
      return;
    Display* d = display();
    if (damage)
      XDamageDestroy(d, damage);
    damage = 0;
    releaseImage();
    grabbed = {};
    frames = CapturedFramePool::create();
    XSync(d, True);
  }
  void finish(const std::string& reason) {
    stop();
    log().notice("screen capture ended: {}", logPublic(reason));
    if (end)
      end(reason);
  }

  ~State() {
    stopWatching();
    releaseImage();
    releaseBands();
    if (scaler)
      sws_freeContext(scaler);
    if (connection && !lost) {
      if (region)
        XFixesDestroyRegion(display(), region);
      if (damage)
        XDamageDestroy(display(), damage);
      XSync(display(), False);
    }
  }
};

namespace {

// A connection whose loss ends what uses it, not the process.
std::shared_ptr<X11Connection> openConnection(const std::optional<std::string>& name,
                                              std::atomic<bool>& lost) {
  auto connection = X11Connection::open(name);
  if (connection)
    XSetIOErrorExitHandler(connection->display(), onConnectionLost, &lost);
  return connection;
}

} // namespace

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::open(std::shared_ptr<Executor> videoQueue,
                                                         const std::optional<std::string>& name,
                                                         std::shared_ptr<Executor> grabQueue) {
  static std::once_flag handler;
  std::call_once(handler, [] { XSetIOErrorHandler(logLostConnection); });
  if (!grabQueue)
    grabQueue = videoQueue;
  auto state = std::make_shared<State>();
  state->grabQueue = grabQueue;
  // The first picture's converting thread starts on the grab queue, idle until the capture
  // starts, while this thread opens the connection.
  grabQueue->post([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock(); s && !s->bandConverter)
      s->bandConverter = State::startBandConverter();
  });
  state->connection = openConnection(name, state->lost);
  if (!state->connection)
    return nullptr;
  Display* d = state->connection->display();
  state->socket = ConnectionNumber(d);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XShmQueryExtension(d) || !XDamageQueryExtension(d, &state->damageEventBase, &errorBase) ||
      !XFixesQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return nullptr;
  XFixesQueryVersion(d, &major, &minor);
  int damageMajor = 0, damageMinor = 0;
  XDamageQueryVersion(d, &damageMajor, &damageMinor);
  state->damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  state->region = XFixesCreateRegion(d, nullptr, 0);
  XFlush(d);
  return std::shared_ptr<X11ScreenCapture>(
      new X11ScreenCapture(std::move(videoQueue), std::move(grabQueue), name, std::move(state)));
}

X11ScreenCapture::X11ScreenCapture(std::shared_ptr<Executor> videoQueue,
                                   std::shared_ptr<Executor> grabQueue,
                                   std::optional<std::string> displayName,
                                   std::shared_ptr<State> state)
    : queue_(std::move(videoQueue)), grabQueue_(std::move(grabQueue)),
      displayName_(std::move(displayName)), state_(std::move(state)) {}

X11ScreenCapture::~X11ScreenCapture() {
  // The grab side is stopped and let go on its own queue, where a grab may be running now, and
  // where Xlib holds the connection's lock when the server was lost under it.
  if (grabQueue_->isCurrent()) {
    state_->stop();
    return;
  }
  grabQueue_->post([state = std::move(state_)] { state->stop(); });
}

std::optional<ScreenCaptureSource::Target>
X11ScreenCapture::findDisplay(std::optional<std::uint32_t> display) {
  if (state_->lost)
    return std::nullopt;
  std::optional<x11::MonitorInfo> monitor;
  if (run_ == 0) {
    // Until the first start hands it to the grab queue, the capture's own connection is idle
    // and answers: a connection opened for the look-up costs its opening and a dozen round
    // trips while the device waits for its first picture.
    monitor = x11::chooseMonitor(state_->connection->display(), display);
    if (state_->lost)
      return std::nullopt;
  } else if (grabQueue_->isCurrent()) {
    monitor = x11::chooseMonitor(state_->connection->display(), display);
  } else {
    // Later, the connection is the grab queue's: the look-up runs there (idle between runs),
    // and this queue waits for it.
    auto asked = std::make_shared<std::promise<std::optional<x11::MonitorInfo>>>();
    auto answer = asked->get_future();
    grabQueue_->post([state = std::weak_ptr<State>(state_), display, asked] {
      auto s = state.lock();
      asked->set_value(s && !s->lost ? x11::chooseMonitor(s->display(), display) : std::nullopt);
    });
    if (answer.wait_for(lookupLimit) != std::future_status::ready)
      return std::nullopt;
    monitor = answer.get();
  }
  if (state_->lost)
    return std::nullopt;
  if (!monitor || monitor->width <= 0 || monitor->height <= 0)
    return std::nullopt;
  return Target{monitor->id, monitor->width, monitor->height};
}

std::optional<std::string> X11ScreenCapture::start(const Configuration& configuration,
                                                   Handlers handlers) {
  if (state_->lost)
    return std::string(serverLost);
  if (configuration.width < 2 || configuration.height < 2 || configuration.width > maximumSide ||
      configuration.height > maximumSide || configuration.maxFrameRate <= 0)
    return std::string("The capture size is not supported.");
  handlers_ = std::move(handlers);
  running_ = true;
  const std::uint64_t run = ++run_;
  auto deliver = [video = queue_, weak = weak_from_this(), run,
                  waiting = state_->waiting](std::shared_ptr<const CapturedFrame> frame) {
    waiting->store(true);
    video->post([weak, run, waiting, frame = std::move(frame)]() mutable {
      // Taken: the next frame may be grabbed while this one is encoded.
      waiting->store(false);
      auto self = weak.lock();
      if (self && self->running_ && self->run_ == run && self->handlers_.frame)
        self->handlers_.frame(std::move(frame));
    });
  };
  auto end = [video = queue_, weak = weak_from_this(), run](const std::string& reason) {
    video->post([weak, run, reason] {
      if (auto self = weak.lock())
        self->ended(run, reason);
    });
  };
  grabQueue_->post([state = std::weak_ptr<State>(state_), configuration,
                    deliver = std::move(deliver), end = std::move(end)]() mutable {
    auto s = state.lock();
    if (!s)
      return;
    if (!s->damage && !s->lost)
      s->damage =
          XDamageCreate(s->display(), DefaultRootWindow(s->display()), XDamageReportNonEmpty);
    s->configuration = configuration;
    s->deliver = std::move(deliver);
    s->end = std::move(end);
    s->running = true;
    s->needsFrame = true;
    s->waiting->store(false);
    s->lastGrab.reset();
    const auto period = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(configuration.maxFrameRate)));
    s->period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    // The ticks still look for what sends no damage (the cursor, a new size) and for damage
    // whose event was read along with a reply.
    s->timer = s->grabQueue->every(Duration::zero(), period, period / 10, [state] {
      if (auto self = state.lock())
        self->tick();
    });
    s->watchSocket();
  });
  return std::nullopt;
}

void X11ScreenCapture::update(std::int64_t width, std::int64_t height) {
  if (width < 2 || height < 2 || width > maximumSide || height > maximumSide)
    return;
  grabQueue_->post([state = std::weak_ptr<State>(state_), width, height] {
    if (auto s = state.lock()) {
      s->configuration.width = width;
      s->configuration.height = height;
      s->needsFrame = true;
    }
  });
}

void X11ScreenCapture::stop() {
  running_ = false;
  grabQueue_->post([state = std::weak_ptr<State>(state_)] {
    if (auto s = state.lock())
      s->rest();
  });
}

bool X11ScreenCapture::quiet() const {
  if (state_->lost)
    return false;
  // Between runs nothing is asked of the server and it sends nothing: anything to read (an
  // error, the end of a lost connection) says the connection is no longer the one it was.
  pollfd socket{state_->socket, POLLIN, 0};
  return ::poll(&socket, 1, 0) == 0;
}

void X11ScreenCapture::ended(std::uint64_t run, const std::string& reason) {
  if (!running_ || run != run_)
    return;
  running_ = false;
  if (handlers_.stopped)
    handlers_.stopped(reason);
}

void X11ScreenCapture::State::tick() {
  State& s = *this;
  if (!s.running)
    return;
  if (s.lost) {
    finish(std::string(serverLost));
    return;
  }
  // The last frame still waits for the video queue: what changed since stays in the damage.
  if (s.waiting->load())
    return;
  const auto begun = std::chrono::steady_clock::now();
  // Never more frames than the stream's rate: damage seen sooner has asked for a look at the
  // time the rate allows.
  if (s.lastGrab && begun < *s.lastGrab + s.period - s.period / 10)
    return;
  Display* d = s.display();
  auto monitor = x11::findMonitor(d, s.configuration.displayID);
  if (s.lost) {
    finish(std::string(serverLost));
    return;
  }
  if (!monitor) {
    finish(std::string(displayGone));
    return;
  }
  // The monitor's rectangle, clipped to the screen: a monitor may be declared past its edge.
  const int screenWidth = DisplayWidth(d, DefaultScreen(d));
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  Rect rect;
  rect.x = std::clamp(monitor->x, 0, screenWidth);
  rect.y = std::clamp(monitor->y, 0, screenHeight);
  rect.width = std::min(monitor->x + monitor->width, screenWidth) - rect.x;
  rect.height = std::min(monitor->y + monitor->height, screenHeight) - rect.y;
  if (rect.width < 2 || rect.height < 2 || rect.width > maximumSide || rect.height > maximumSide) {
    finish(std::string(displayGone));
    return;
  }

  bool changed = s.needsFrame || !(rect == s.grabbed);
  if (changed) {
    // Grabbed anyway (a run's first look): the damage is only cleared, which asks the server
    // nothing back.
    XDamageSubtract(d, s.damage, 0, 0);
  } else {
    // What was drawn since the last look.
    XDamageSubtract(d, s.damage, 0, s.region);
    int count = 0;
    XRectangle* parts = XFixesFetchRegion(d, s.region, &count);
    for (int i = 0; parts && i < count && !changed; ++i)
      changed = rect.intersects(parts[i].x, parts[i].y, parts[i].width, parts[i].height);
    if (parts)
      XFree(parts);
  }
  takeEvents(false);
  XFixesCursorImage* cursor = s.configuration.showsCursor ? XFixesGetCursorImage(d) : nullptr;
  if (cursor && (cursor->x != s.cursorX || cursor->y != s.cursorY ||
                 cursor->cursor_serial != s.cursorSerial)) {
    const Rect now{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                   cursor->height};
    const Rect before{s.cursorX - cursor->xhot, s.cursorY - cursor->yhot, cursor->width,
                      cursor->height};
    if (now.intersects(rect.x, rect.y, rect.width, rect.height) ||
        before.intersects(rect.x, rect.y, rect.width, rect.height))
      changed = true;
    s.cursorX = cursor->x;
    s.cursorY = cursor->y;
    s.cursorSerial = cursor->cursor_serial;
  }
  if (s.lost) {
    if (cursor)
      XFree(cursor);
    finish(std::string(serverLost));
    return;
  }
  if (!changed) {
    if (cursor)
      XFree(cursor);
    return;
  }
  if (!s.monitor.image() && !(rect == s.grabbed)) {
    // The first picture, in bands; the shared segment is made for the frames after it.
    bool pictured = false;
    s.grabInBands(rect, cursor, [&s, &pictured, begun](std::shared_ptr<CapturedFrame> frame) {
      if (s.lost)
        return;
      pictured = true;
      // Read and converted band by band: the grab ends with the conversion.
      frame->times.grabStarted = begun;
      frame->times.grabbed = frame->times.converted = std::chrono::steady_clock::now();
      if (s.deliver)
        s.deliver(std::move(frame));
    });
    if (cursor)
      XFree(cursor);
    if (s.lost) {
      finish(std::string(serverLost));
      return;
    }
    s.grabbed = rect;
    s.needsFrame = !pictured;
    if (pictured)
      s.lastGrab = begun;
    return;
  }
  if ((!(rect == s.grabbed) || !s.monitor.image()) && !s.makeImage(rect)) {
    if (cursor)
      XFree(cursor);
    finish(std::string("The screen could not be read."));
    return;
  }
  const bool grabbed =
      XShmGetImage(d, DefaultRootWindow(d), s.monitor.image(), rect.x, rect.y, AllPlanes);
  if (!grabbed || s.lost) {
    if (cursor)
      XFree(cursor);
    if (s.lost) {
      finish(std::string(serverLost));
      return;
    }
    // A grab that failed once (a monitor changing under us) is tried again next tick: the
    // damage it was for has been taken already.
    s.needsFrame = true;
    return;
  }
  if (cursor) {
    s.drawCursor(*cursor, reinterpret_cast<std::uint8_t*>(s.monitor.image()->data),
                 s.monitor.image()->bytes_per_line, rect, 0, rect.height);
    XFree(cursor);
  }
  s.needsFrame = false;

  const auto grabbedAt = std::chrono::steady_clock::now();
  auto frame = s.convert();
  if (!frame) {
    finish(std::string("The screen could not be converted."));
    return;
  }
  frame->times = {begun, grabbedAt, std::chrono::steady_clock::now()};
  s.lastGrab = begun;
  if (s.deliver)
    s.deliver(std::move(frame));
  // Damage read along with the grab's replies sits in Xlib's queue, where the socket's watch
  // does not see it.
  takeEvents(false);
}

void X11ScreenCapture::State::takeEvents(bool fromSocket) {
  if (lost)
    return;
  Display* d = display();
  // From the socket's watch, what the socket brings is read too; otherwise only what Xlib has.
  bool damaged = false;
  while (XEventsQueued(d, fromSocket ? QueuedAfterReading : QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    damaged = damaged || event.type == damageEventBase + XDamageNotify;
  }
  if (damaged)
    lookSoon();
}

void X11ScreenCapture::State::lookSoon() {
  if (!running || lookScheduled)
    return;
  lookScheduled = true;
  const auto now = std::chrono::steady_clock::now();
  const auto due = lastGrab ? *lastGrab + period : now;
  const auto delay = std::chrono::duration_cast<Duration>(
      std::max(due - now, std::chrono::steady_clock::duration::zero()));
  soon = grabQueue->after(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    self->lookScheduled = false;
    self->tick();
  });
}

void X11ScreenCapture::State::watchSocket() {
  auto* asioQueue = dynamic_cast<AsioExecutor*>(grabQueue.get());
  if (!asioQueue || lost || !running)
    return;
  if (!socketWatch) {
    socketWatch.emplace(asioQueue->context());
    // Without a watch the ticks alone find the damage.
    std::error_code error;
    socketWatch->assign(ConnectionNumber(display()), error);
    if (error) {
      socketWatch.reset();
      return;
    }
  }
  socketWatch->async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = weak_from_this(), queue = grabQueue](const std::error_code& error) {
        if (error)
          return;
        // Back through the queue, so that the work runs as the queue's own.
        queue->post([weak] {
          auto self = weak.lock();
          if (!self || !self->running || !self->socketWatch)
            return;
          // Watched again before the socket is read: the watch reports only data that comes
          // after it began, and events may come while these are read.
          self->watchSocket();
          self->takeEvents(true);
          if (self->lost)
            self->finish(std::string(serverLost));
        });
      });
}

// A kept capture as one stream uses it: what the stream does goes to the capture, and the capture
// goes back to its keeper when the stream lets go of it.
class X11CaptureKeeper::Lent final : public ScreenCaptureSource {
public:
  Lent(std::weak_ptr<X11CaptureKeeper> keeper, std::shared_ptr<X11ScreenCapture> capture)
      : keeper_(std::move(keeper)), capture_(std::move(capture)) {}
  ~Lent() override {
    // A run that was never stopped may still grab; one that ended by itself has lost its
    // server or its monitor.
    if (running_ || ended_->load())
      return;
    if (auto keeper = keeper_.lock())
      keeper->giveBack(std::move(capture_));
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  std::optional<Target> findDisplay(std::optional<std::uint32_t> display) override {
    return capture_->findDisplay(display);
  }
  std::optional<std::string> start(const Configuration& configuration, Handlers handlers) override {
    handlers.stopped = [ended = ended_,
                        stopped = std::move(handlers.stopped)](const std::string& reason) {
      ended->store(true);
      if (stopped)
        stopped(reason);
    };
    auto failed = capture_->start(configuration, std::move(handlers));
    running_ = running_ || !failed;
    return failed;
  }
  void update(std::int64_t width, std::int64_t height) override { capture_->update(width, height); }
  void stop() override {
    capture_->stop();
    running_ = false;
  }

private:
  std::weak_ptr<X11CaptureKeeper> keeper_;
  std::shared_ptr<X11ScreenCapture> capture_;
  // Set by the video queue; read when the stream lets go, after its last use.
  std::atomic<bool> running_{false};
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<X11CaptureKeeper> X11CaptureKeeper::create(std::shared_ptr<Executor> videoQueue,
                                                           std::optional<std::string> displayName,
                                                           std::shared_ptr<Executor> grabQueue) {
  return std::shared_ptr<X11CaptureKeeper>(
      new X11CaptureKeeper(std::move(videoQueue), std::move(displayName), std::move(grabQueue)));
}

X11CaptureKeeper::X11CaptureKeeper(std::shared_ptr<Executor> videoQueue,
                                   std::optional<std::string> displayName,
                                   std::shared_ptr<Executor> grabQueue)
    : videoQueue_(std::move(videoQueue)), displayName_(std::move(displayName)),
      grabQueue_(std::move(grabQueue)) {}

std::shared_ptr<ScreenCaptureSource> X11CaptureKeeper::take() {
  std::shared_ptr<X11ScreenCapture> capture;
  {
    const std::scoped_lock guard(mutex_);
    capture = std::move(kept_);
  }
  if (capture && !capture->quiet())
    capture.reset();
  if (!capture)
    capture = X11ScreenCapture::open(videoQueue_, displayName_, grabQueue_);
  if (!capture)
    return nullptr;
  return std::make_shared<Lent>(weak_from_this(), std::move(capture));
}

bool X11CaptureKeeper::holdsOne() const {
  const std::scoped_lock guard(mutex_);
  return kept_ != nullptr;
}

void X11CaptureKeeper::giveBack(std::shared_ptr<X11ScreenCapture> capture) {
  const std::scoped_lock guard(mutex_);
  if (!kept_)
    kept_ = std::move(capture);
}

} // namespace tamberlyn
