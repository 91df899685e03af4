// A Wayland client for the desktop tests: one fullscreen xdg-shell window filled with a known
// colour from a wl_shm buffer, and a line on standard output for each thing the compositor tells
// it, so a test can see what reached a real client:
//   shown WIDTHxHEIGHT                  the window's picture is on screen (its first frame done)
//   seat [keyboard] [pointer]           what the seat offers, at first and at each change
//   keymap LAYOUT                       the keyboard's keymap came; the name of its first layout
//   keyboard-focus                      the window has the keyboard
//   key down|up KEYSYM TEXT             a key, as the keysym (hex) and text the client's keymap
//                                       gives it with the modifiers held at that moment
//   modifiers DEPRESSED                 the held modifier mask changed
//   pointer X Y                         the pointer entered or moved (surface pixels, whole); over
//                                       the window it is a white 16 × 16 square, its hot spot at
//                                       the top left
//   button CODE down|up                 a pointer button (evdev code)
//   axis-source wheel|finger|continuous|wheel-tilt
//                                       what the scrolling that follows comes from
//   axis-steps vertical|horizontal N    wheel clicks (negative: up or left)
//   axis vertical|horizontal AMOUNT     scrolled distance in surface pixels (negative: up or
//                                       left), as a decimal
//   axis-stop vertical|horizontal       a scroll on that axis ended
// Usage: wayland-test-client [--colour RRGGBB] [--animate] [--output-at X,Y]; WAYLAND_DISPLAY
// names the compositor. With --output-at the window is fullscreen on the monitor whose top-left
// corner is at X,Y in the compositor's layout (an error when there is none), not where the
// compositor would put it.
// With --animate the window, once shown, scrolls a detailed picture (gradients with fine grain) by
// 16 pixels each frame the compositor asks for, as a moving screen for the benchmarks. It runs
// until the compositor goes or closes the window.
// A line "colour RRGGBB" on standard input fills the window with that colour at once (the scroll
// stops) and is answered with "painted RRGGBB" once the picture is committed, so a benchmark can
// time a change on screen until it is seen elsewhere.
#include "xdg-shell-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* shell = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_pointer* pointer = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* shellSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  wl_surface* cursor = nullptr;
  wl_buffer* cursorBuffer = nullptr;
  // Every monitor and its top-left corner in the compositor's layout.
  struct Output {
    wl_output* output = nullptr;
    int x = 0, y = 0;
  };
  std::vector<Output> outputs;
  std::uint32_t colour = 0xFF3366CC; // ARGB
  int width = 0, height = 0;         // as configured; 0 lets the client choose
  int bufferWidth = 0, bufferHeight = 0;
  bool configured = false;
  bool shown = false;
  bool closed = false;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* keyState = nullptr;
  std::uint32_t depressed = ~0u;
  // The moving picture: two buffers in one shared pool, each drawn while the other is shown.
  bool animate = false;
  wl_buffer* frames[2] = {nullptr, nullptr};
  std::uint32_t* framePixels[2] = {nullptr, nullptr};
  bool frameBusy[2] = {false, false};
  int step = 0;
  std::vector<std::uint32_t> picture; // twice the window's width, drawn once
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A wl_shm buffer of `width` × `height` filled with `argb`; none when memory cannot be had.
wl_buffer* filledBuffer(wl_shm* shm, int width, int height, std::uint32_t argb,
                        std::uint32_t format) {
  const int stride = width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  const int fd = ::memfd_create("wayland-test-client", MFD_CLOEXEC);
  if (fd < 0)
    return nullptr;
  void* pixels = ::ftruncate(fd, static_cast<off_t>(size)) == 0
                     ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (pixels == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* words = static_cast<std::uint32_t*>(pixels);
  for (std::size_t i = 0; i < size / 4; ++i)
    words[i] = argb;
  ::munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return buffer;
}

// The window's buffer at the configured size.
bool paint(Client& c) {
  const int width = c.width > 0 ? c.width : 640;
  const int height = c.height > 0 ? c.height : 480;
  if (c.buffer && width == c.bufferWidth && height == c.bufferHeight)
    return true;
  wl_buffer* buffer = filledBuffer(c.shm, width, height, c.colour, WL_SHM_FORMAT_XRGB8888);
  if (!buffer)
    return false;
  if (c.buffer)
    wl_buffer_destroy(c.buffer);
  c.buffer = buffer;
  c.bufferWidth = width;
  c.bufferHeight = height;
  return true;
}

void frameReleased(void* data, wl_buffer* buffer) {
  auto& c = *static_cast<Client*>(data);
  for (int i = 0; i < 2; ++i)
    if (c.frames[i] == buffer)
      c.frameBusy[i] = false;
}
const wl_buffer_listener frameBufferListener = {frameReleased};

// Two buffers of the window's size for the moving picture; false when memory cannot be had.
bool makeFrames(Client& c) {
  const int stride = c.bufferWidth * 4;
  const std::size_t one =
      static_cast<std::size_t>(stride) * static_cast<std::size_t>(c.bufferHeight);
  const int fd = ::memfd_create("wayland-test-client-frames", MFD_CLOEXEC);
  if (fd < 0)
    return false;
  void* pixels = ::ftruncate(fd, static_cast<off_t>(2 * one)) == 0
                     ? ::mmap(nullptr, 2 * one, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (pixels == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<std::int32_t>(2 * one));
  for (int i = 0; i < 2; ++i) {
    c.framePixels[i] = static_cast<std::uint32_t*>(pixels) + static_cast<std::size_t>(i) * one / 4;
    c.frames[i] = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * one), c.bufferWidth,
                                            c.bufferHeight, stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(c.frames[i], &frameBufferListener, &c);
  }
  wl_shm_pool_destroy(pool);
  ::close(fd);
  return true;
}

void frameDone(void* data, wl_callback* callback, std::uint32_t);
const wl_callback_listener frameListener = {frameDone};

// The detailed picture, twice the window's width, drawn once: each frame shows a window-wide
// part of it, so a frame costs a copy rather than a computation per pixel, and the compositor
// and the capture behind it set the pace, not the painting.
void makePicture(Client& c) {
  const int width = c.bufferWidth * 2;
  c.picture.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(c.bufferHeight));
  for (int y = 0; y < c.bufferHeight; ++y)
    for (int u = 0; u < width; ++u) {
      const std::uint32_t grain = (static_cast<std::uint32_t>(u * 7919 + y * 104729) >> 4) & 15;
      const std::uint32_t red = static_cast<std::uint32_t>(u * 255 / width) + grain;
      const std::uint32_t green = static_cast<std::uint32_t>(y * 255 / c.bufferHeight);
      const std::uint32_t blue = ((u / 32 + y / 32) % 2) ? 200 : 40;
      c.picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(u)] =
          0xFF000000u | (std::min<std::uint32_t>(255, red) << 16) | (green << 8) | blue;
    }
}

// The next step of the scroll, copied into a free buffer and shown.
void drawNextFrame(Client& c) {
  if (!c.frames[0] && !makeFrames(c))
    return;
  if (c.picture.empty())
    makePicture(c);
  const int free = !c.frameBusy[0] ? 0 : !c.frameBusy[1] ? 1 : -1;
  wl_callback_add_listener(wl_surface_frame(c.surface), &frameListener, &c);
  if (free < 0) {
    wl_surface_commit(c.surface);
    return;
  }
  c.step = (c.step + 16) % c.bufferWidth;
  const auto width = static_cast<std::size_t>(c.bufferWidth);
  for (int y = 0; y < c.bufferHeight; ++y)
    std::memcpy(c.framePixels[free] + static_cast<std::size_t>(y) * width,
                c.picture.data() + static_cast<std::size_t>(y) * width * 2 +
                    static_cast<std::size_t>(c.step),
                width * 4);
  c.frameBusy[free] = true;
  wl_surface_attach(c.surface, c.frames[free], 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, c.bufferWidth, c.bufferHeight);
  wl_surface_commit(c.surface);
}

// Fills the window with `argb` in a free buffer and shows it.
void fill(Client& c, std::uint32_t argb) {
  c.animate = false;
  if (!c.configured || (!c.frames[0] && !makeFrames(c)))
    return;
  const int free = !c.frameBusy[0] ? 0 : !c.frameBusy[1] ? 1 : -1;
  wl_buffer* buffer = nullptr;
  if (free >= 0) {
    std::fill_n(c.framePixels[free],
                static_cast<std::size_t>(c.bufferWidth) * static_cast<std::size_t>(c.bufferHeight),
                argb);
    c.frameBusy[free] = true;
    buffer = c.frames[free];
  } else {
    // Both still held by the compositor: one more, filled once.
    if (c.buffer)
      wl_buffer_destroy(c.buffer);
    c.buffer = filledBuffer(c.shm, c.bufferWidth, c.bufferHeight, argb, WL_SHM_FORMAT_XRGB8888);
    buffer = c.buffer;
  }
  if (!buffer)
    return;
  wl_surface_attach(c.surface, buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, c.bufferWidth, c.bufferHeight);
  wl_surface_commit(c.surface);
  wl_display_flush(c.display);
  char line[32];
  std::snprintf(line, sizeof line, "painted %06X", argb & 0xFFFFFF);
  say(line);
}

// The commands that came on standard input so far, complete lines only; false at its end.
bool readCommands(Client& c, std::string& pending) {
  char bytes[256];
  const ssize_t got = ::read(0, bytes, sizeof bytes);
  if (got <= 0)
    return got < 0 && errno == EINTR;
  pending.append(bytes, static_cast<std::size_t>(got));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    unsigned int rgb = 0;
    if (std::sscanf(line.c_str(), "colour %6x", &rgb) == 1)
      fill(c, 0xFF000000u | rgb);
  }
  return true;
}

void frameDone(void* data, wl_callback* callback, std::uint32_t) {
  auto& c = *static_cast<Client*>(data);
  wl_callback_destroy(callback);
  if (!c.shown) {
    c.shown = true;
    say("shown " + std::to_string(c.bufferWidth) + "x" + std::to_string(c.bufferHeight));
  }
  if (c.animate)
    drawNextFrame(c);
}

void shellPing(void*, xdg_wm_base* shell, std::uint32_t serial) {
  xdg_wm_base_pong(shell, serial);
}
const xdg_wm_base_listener shellListener = {shellPing};

void surfaceConfigure(void* data, xdg_surface* shellSurface, std::uint32_t serial) {
  auto& c = *static_cast<Client*>(data);
  xdg_surface_ack_configure(shellSurface, serial);
  c.configured = true;
  if (!paint(c)) {
    say("error: no buffer");
    c.closed = true;
    return;
  }
  wl_surface_attach(c.surface, c.buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, c.bufferWidth, c.bufferHeight);
  if (!c.shown)
    wl_callback_add_listener(wl_surface_frame(c.surface), &frameListener, &c);
  wl_surface_commit(c.surface);
}
const xdg_surface_listener surfaceListener = {surfaceConfigure};

void toplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                       wl_array*) {
  auto& c = *static_cast<Client*>(data);
  c.width = width;
  c.height = height;
}
void toplevelClose(void* data, xdg_toplevel*) {
  static_cast<Client*>(data)->closed = true;
}
void toplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener toplevelListener = {toplevelConfigure, toplevelClose, toplevelBounds,
                                                toplevelCapabilities};

void keymapGiven(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                 std::uint32_t size) {
  auto& c = *static_cast<Client*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    ::close(fd);
    return;
  }
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (text == MAP_FAILED)
    return;
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(c.xkb, static_cast<const char*>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(text, size);
  if (!keymap)
    return;
  xkb_state_unref(c.keyState);
  xkb_keymap_unref(c.keymap);
  c.keymap = keymap;
  c.keyState = xkb_state_new(keymap);
  const char* layout = xkb_keymap_layout_get_name(keymap, 0);
  say(std::string("keymap ") + (layout ? layout : "?"));
}
void keyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
  say("keyboard-focus");
}
void keyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyChanged(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                std::uint32_t state) {
  auto& c = *static_cast<Client*>(data);
  if (!c.keyState)
    return;
  const xkb_keycode_t code = key + 8; // evdev to XKB
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(c.keyState, code);
  char text[64] = {};
  xkb_state_key_get_utf8(c.keyState, code, text, sizeof text);
  char symbol[16];
  std::snprintf(symbol, sizeof symbol, "%x", keysym);
  // Control characters are shown by their keysym alone.
  std::string shown = static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7F ? text : "";
  say(std::string("key ") + (state == WL_KEYBOARD_KEY_STATE_PRESSED ? "down " : "up ") + symbol +
      (shown.empty() ? "" : " " + shown));
}
void modifiersChanged(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                      std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
  auto& c = *static_cast<Client*>(data);
  if (c.keyState)
    xkb_state_update_mask(c.keyState, depressed, latched, locked, 0, 0, group);
  if (depressed != c.depressed) {
    c.depressed = depressed;
    say("modifiers " + std::to_string(depressed));
  }
}
void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener = {keymapGiven, keyboardEnter,    keyboardLeave,
                                               keyChanged,  modifiersChanged, repeatInfo};

void pointerAt(wl_fixed_t x, wl_fixed_t y) {
  say("pointer " + std::to_string(wl_fixed_to_int(x)) + " " + std::to_string(wl_fixed_to_int(y)));
}
void pointerEnter(void* data, wl_pointer* pointer, std::uint32_t serial, wl_surface*, wl_fixed_t x,
                  wl_fixed_t y) {
  auto& c = *static_cast<Client*>(data);
  // A Wayland client draws its own pointer: without one it would be hidden over the window.
  if (!c.cursor) {
    c.cursorBuffer = filledBuffer(c.shm, 16, 16, 0xFFFFFFFF, WL_SHM_FORMAT_ARGB8888);
    c.cursor = wl_compositor_create_surface(c.compositor);
    wl_surface_attach(c.cursor, c.cursorBuffer, 0, 0);
    wl_surface_damage_buffer(c.cursor, 0, 0, 16, 16);
    wl_surface_commit(c.cursor);
  }
  wl_pointer_set_cursor(pointer, serial, c.cursor, 0, 0);
  pointerAt(x, y);
}
void pointerLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void pointerMotion(void*, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  pointerAt(x, y);
}
void pointerButton(void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                   std::uint32_t state) {
  say("button " + std::to_string(button) +
      (state == WL_POINTER_BUTTON_STATE_PRESSED ? " down" : " up"));
}
const char* axisName(std::uint32_t axis) {
  return axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "vertical" : "horizontal";
}
void pointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%g", wl_fixed_to_double(value));
  say(std::string("axis ") + axisName(axis) + " " + amount);
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, std::uint32_t source) {
  const char* names[] = {"wheel", "finger", "continuous", "wheel-tilt"};
  say(std::string("axis-source ") + (source < 4 ? names[source] : std::to_string(source).c_str()));
}
void pointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t axis) {
  say(std::string("axis-stop ") + axisName(axis));
}
void pointerAxisDiscrete(void*, wl_pointer*, std::uint32_t axis, std::int32_t steps) {
  say(std::string("axis-steps ") + axisName(axis) + " " + std::to_string(steps));
}
void pointerAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener pointerListener = {
    pointerEnter, pointerLeave,      pointerMotion,   pointerButton,       pointerAxis,
    pointerFrame, pointerAxisSource, pointerAxisStop, pointerAxisDiscrete, pointerAxisValue120};

void seatCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto& c = *static_cast<Client*>(data);
  say(std::string("seat") + (capabilities & WL_SEAT_CAPABILITY_KEYBOARD ? " keyboard" : "") +
      (capabilities & WL_SEAT_CAPABILITY_POINTER ? " pointer" : ""));
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !c.keyboard) {
    c.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c.keyboard, &keyboardListener, &c);
  }
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !c.pointer) {
    c.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c.pointer, &pointerListener, &c);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {seatCapabilities, seatName};

void outputGeometry(void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t,
                    std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
  auto& c = *static_cast<Client*>(data);
  for (auto& known : c.outputs)
    if (known.output == output) {
      known.x = x;
      known.y = y;
    }
}
void outputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, std::int32_t) {}
const wl_output_listener outputListener = {outputGeometry, outputMode, outputDone, outputScale};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  auto& c = *static_cast<Client*>(data);
  const std::string kind = interface;
  if (kind == wl_compositor_interface.name) {
    c.compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (kind == wl_shm_interface.name) {
    c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (kind == xdg_wm_base_interface.name) {
    c.shell =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c.shell, &shellListener, &c);
  } else if (kind == wl_seat_interface.name && !c.seat) {
    c.seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(c.seat, &seatListener, &c);
  } else if (kind == wl_output_interface.name) {
    auto* output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
    c.outputs.push_back({output, 0, 0});
    wl_output_add_listener(output, &outputListener, &c);
  }
}
void globalRemoved(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemoved};

} // namespace

int main(int argc, char** argv) {
  Client c;
  bool onOutput = false;
  int outputX = 0, outputY = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--colour" && i + 1 < argc) {
      c.colour = 0xFF000000u | static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (option == "--animate") {
      c.animate = true;
    } else if (option == "--output-at" && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%d,%d", &outputX, &outputY) == 2) {
      onOutput = true;
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--colour RRGGBB] [--animate] [--output-at X,Y]\n", argv[0]);
      return 2;
    }
  }
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::fprintf(stderr, "no Wayland compositor: %s\n", std::strerror(errno));
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &registryListener, &c);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.shell) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.shellSurface = xdg_wm_base_get_xdg_surface(c.shell, c.surface);
  xdg_surface_add_listener(c.shellSurface, &surfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.shellSurface);
  xdg_toplevel_add_listener(c.toplevel, &toplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel, "Tamberlyn test client");
  xdg_toplevel_set_app_id(c.toplevel, "tamberlyn-test-client");
  wl_output* output = nullptr;
  if (onOutput) {
    // The monitors' places come with the events that follow their binding.
    wl_display_roundtrip(c.display);
    for (const auto& known : c.outputs)
      if (known.x == outputX && known.y == outputY)
        output = known.output;
    if (!output) {
      std::fprintf(stderr, "no monitor at %d,%d\n", outputX, outputY);
      return 1;
    }
  }
  xdg_toplevel_set_fullscreen(c.toplevel, output);
  wl_surface_commit(c.surface);
  // The compositor's events and the commands on standard input, whichever comes first.
  std::string commands;
  bool reading = true;
  while (!c.closed) {
    while (wl_display_prepare_read(c.display) != 0)
      if (wl_display_dispatch_pending(c.display) < 0)
        c.closed = true;
    if (c.closed)
      break;
    wl_display_flush(c.display);
    pollfd waiting[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(waiting, reading ? 2 : 1, -1) < 0) {
      wl_display_cancel_read(c.display);
      if (errno == EINTR)
        continue;
      break;
    }
    if (waiting[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (wl_display_read_events(c.display) < 0)
        break;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0)
      break;
    if (reading && (waiting[1].revents & (POLLIN | POLLHUP)))
      reading = readCommands(c, commands);
  }
  say("ended");
  return 0;
}
