#include "platform/linux/x11_screen_capture.h"

#include "kit/runtime/log.h"
#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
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

} // namespace

struct X11ScreenCapture::State {
  std::shared_ptr<X11Connection> connection;
  std::atomic<bool> lost{false};
  Damage damage = 0;
  XserverRegion region = 0;

  Configuration configuration;
  Handlers handlers;
  bool running = false;
  bool needsFrame = true;

  // The shared-memory image of the monitor, sized from its checked geometry.
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  Rect grabbed;
  SwsContext* scaler = nullptr;

  // Where the cursor was drawn last.
  int cursorX = -1, cursorY = -1;
  unsigned long cursorSerial = 0;

  Display* display() const { return connection->display(); }

  void releaseImage() {
    if (image) {
      XShmDetach(display(), &shm);
      XDestroyImage(image);
      shmdt(shm.shmaddr);
      image = nullptr;
      shm = {};
    }
  }

  bool makeImage(const Rect& rect) {
    releaseImage();
    Display* d = display();
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen),
                            static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, nullptr, &shm,
                            static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    if (!image)
      return false;
    if (image->bits_per_pixel != 32 || image->red_mask != 0xff0000 || image->blue_mask != 0xff ||
        image->bytes_per_line < rect.width * 4) {
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    const auto size =
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(rect.height);
    shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    image->data = shm.shmaddr;
    shm.readOnly = False;
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm);
    XSync(d, False);
    // Marked for removal at once: it goes when both sides detach, even if we crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm.shmaddr != reinterpret_cast<char*>(-1))
        shmdt(shm.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
      shm = {};
      return false;
    }
    grabbed = rect;
    return true;
  }

  // Draws the cursor's premultiplied ARGB picture over the grabbed BGRX pixels.
  void drawCursor(const XFixesCursorImage& cursor) {
    const int left = cursor.x - cursor.xhot - grabbed.x;
    const int top = cursor.y - cursor.yhot - grabbed.y;
    for (int row = 0; row < cursor.height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= grabbed.height)
        continue;
      auto* line = reinterpret_cast<std::uint8_t*>(image->data) +
                   static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
      for (int column = 0; column < cursor.width; ++column) {
        const int x = left + column;
        if (x < 0 || x >= grabbed.width)
          continue;
        const auto argb = static_cast<std::uint32_t>(
            cursor.pixels[static_cast<std::size_t>(row) * cursor.width + column] & 0xffffffffUL);
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0)
          continue;
        std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(x) * 4;
        const std::uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
        for (int c = 0; c < 3; ++c)
          pixel[c] = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, source[c] + pixel[c] * (255 - alpha) / 255));
      }
    }
  }

  ~State() {
    releaseImage();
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

std::shared_ptr<X11ScreenCapture> X11ScreenCapture::open(std::shared_ptr<Executor> videoQueue,
                                                         const std::optional<std::string>& name) {
  static std::once_flag handler;
  std::call_once(handler, [] { XSetIOErrorHandler(logLostConnection); });
  auto connection = X11Connection::open(name);
  if (!connection)
    return nullptr;
  Display* d = connection->display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XShmQueryExtension(d) || !XDamageQueryExtension(d, &eventBase, &errorBase) ||
      !XFixesQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return nullptr;
  XFixesQueryVersion(d, &major, &minor);
  int damageMajor = 0, damageMinor = 0;
  XDamageQueryVersion(d, &damageMajor, &damageMinor);
  auto state = std::make_unique<State>();
  state->connection = std::move(connection);
  // A lost server ends this capture, not the process.
  XSetIOErrorExitHandler(d, onConnectionLost, &state->lost);
  state->damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  state->region = XFixesCreateRegion(d, nullptr, 0);
  return std::shared_ptr<X11ScreenCapture>(
      new X11ScreenCapture(std::move(videoQueue), std::move(state)));
}

X11ScreenCapture::X11ScreenCapture(std::shared_ptr<Executor> videoQueue,
                                   std::unique_ptr<State> state)
    : queue_(std::move(videoQueue)), state_(std::move(state)) {}

X11ScreenCapture::~X11ScreenCapture() {
  timer_.cancel();
}

std::optional<ScreenCaptureSource::Target>
X11ScreenCapture::findDisplay(std::optional<std::uint32_t> display) {
  if (state_->lost)
    return std::nullopt;
  auto monitor = x11::chooseMonitor(state_->display(), display);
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
  state_->configuration = configuration;
  state_->handlers = std::move(handlers);
  state_->running = true;
  state_->needsFrame = true;
  const auto period = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(configuration.maxFrameRate)));
  timer_ = queue_->every(Duration::zero(), period, period / 10, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->tick();
  });
  return std::nullopt;
}

void X11ScreenCapture::update(std::int64_t width, std::int64_t height) {
  if (width < 2 || height < 2 || width > maximumSide || height > maximumSide)
    return;
  state_->configuration.width = width;
  state_->configuration.height = height;
  state_->needsFrame = true;
}

void X11ScreenCapture::stop() {
  state_->running = false;
  timer_.cancel();
}

void X11ScreenCapture::end(const std::string& reason) {
  stop();
  log().notice("screen capture ended: {}", logPublic(reason));
  if (state_->handlers.stopped)
    state_->handlers.stopped(reason);
}

void X11ScreenCapture::tick() {
  State& s = *state_;
  if (!s.running)
    return;
  if (s.lost) {
    end(std::string(serverLost));
    return;
  }
  Display* d = s.display();
  auto monitor = x11::findMonitor(d, s.configuration.displayID);
  if (s.lost) {
    end(std::string(serverLost));
    return;
  }
  if (!monitor) {
    end(std::string(displayGone));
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
    end(std::string(displayGone));
    return;
  }

  bool changed = s.needsFrame || !(rect == s.grabbed) || !s.image;
  // What was drawn since the last look.
  XDamageSubtract(d, s.damage, 0, s.region);
  int count = 0;
  XRectangle* parts = XFixesFetchRegion(d, s.region, &count);
  for (int i = 0; parts && i < count && !changed; ++i)
    changed = rect.intersects(parts[i].x, parts[i].y, parts[i].width, parts[i].height);
  if (parts)
    XFree(parts);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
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
    end(std::string(serverLost));
    return;
  }
  if (!changed) {
    if (cursor)
      XFree(cursor);
    return;
  }
  if ((!(rect == s.grabbed) || !s.image) && !s.makeImage(rect)) {
    if (cursor)
      XFree(cursor);
    end(std::string("The screen could not be read."));
    return;
  }
  const bool grabbed = XShmGetImage(d, DefaultRootWindow(d), s.image, rect.x, rect.y, AllPlanes);
  if (!grabbed || s.lost) {
    if (cursor)
      XFree(cursor);
    if (s.lost)
      end(std::string(serverLost));
    return; // a grab that failed once (a monitor changing under us) is tried again next tick
  }
  if (cursor) {
    s.drawCursor(*cursor);
    XFree(cursor);
  }
  s.needsFrame = false;

  const int width = static_cast<int>(s.configuration.width) & ~1;
  const int height = static_cast<int>(s.configuration.height) & ~1;
  s.scaler = sws_getCachedContext(s.scaler, rect.width, rect.height, AV_PIX_FMT_BGR0, width, height,
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s.scaler) {
    end(std::string("The screen could not be converted."));
    return;
  }
  // RGB in full range to BT.709 in limited (video) range, as the encoder and device expect.
  sws_setColorspaceDetails(s.scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  auto frame = CapturedFrame::make(width, height);
  const std::uint8_t* source[4] = {reinterpret_cast<const std::uint8_t*>(s.image->data), nullptr,
                                   nullptr, nullptr};
  const int sourceStride[4] = {s.image->bytes_per_line, 0, 0, 0};
  std::uint8_t* destination[4] = {frame->planes[0], frame->planes[1], frame->planes[2], nullptr};
  const int destinationStride[4] = {frame->strides[0], frame->strides[1], frame->strides[2], 0};
  sws_scale(s.scaler, source, sourceStride, 0, rect.height, destination, destinationStride);
  if (s.handlers.frame)
    s.handlers.frame(std::move(frame));
}

} // namespace tamberlyn
