/*
 * Carries posted events to an X server: `post` turns an event into actions through the
 * translation, `perform` queues them as XTest requests and `flush` sends them. Pen events go
 * straight to the tablet when there is one. Characters not on the first two levels of the keymap
 * borrow key codes that `create` looked up once; `type` and `restoreKeymap` share the record of
 * which code carries what, and input of another kind ends the loan. Monitor bounds are cached
 * separately and dropped when `bounds` reads a RandR event.
 */
#include "platform/linux/xtest_event_poster.h"

#include "platform/linux/uinput_tablet.h"
#include "platform/linux/x11_pointer.h"

#include <algorithm>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace tamberlyn {

std::unique_ptr<XTestEventPoster> XTestEventPoster::create(const std::optional<std::string>& name,
                                                           std::unique_ptr<TabletDevice> tablet) {
  auto connection = X11Connection::open(name);
  if (!connection)
    return nullptr;
  Display* display = connection->display();
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
    return nullptr;
  int randrEvents = 0;
  // Monitors came with RandR 1.5, and `bounds` looks them up. The version XTest reported is
  // overwritten here, as only its presence matters.
  if (!XRRQueryExtension(display, &randrEvents, &errorBase) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return nullptr;
  // Events of this client still reach the desktop while another client grabs the server.
  XTestGrabControl(display, True);
  // Without this selection no change events would arrive, and `boundsCache_` would go on answering
  // with the old layout.
  XRRSelectInput(display, connection->rootWindow(),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RRResourceChangeNotifyMask);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<XTestEventPoster> poster(
      new XTestEventPoster(std::move(connection), std::move(tablet)));
  poster->randrEventBase_ = randrEvents;
  poster->findSpareKeyCodes();
  return poster;
}

XTestEventPoster::XTestEventPoster(std::shared_ptr<X11Connection> connection,
                                   std::unique_ptr<TabletDevice> tablet)
    : connection_(std::move(connection)), tablet_(std::move(tablet)) {}

XTestEventPoster::~XTestEventPoster() {
  // Keymap changes live in the server and outlast this client, so they are undone while
  // `connection_` is still open.
  restoreKeymap();
}

void XTestEventPoster::findSpareKeyCodes() {
  Display* display = connection_->display();
  int minimum = 0;
  int maximum = 0;
  XDisplayKeycodes(display, &minimum, &maximum);
  int perCode = 0;
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minimum), maximum - minimum + 1, &perCode);
  if (!map)
    return;
  // From the top down, where layouts leave codes unused; 8 is left alone, as some clients drop it.
  for (int code = maximum; code > std::max(minimum, 8); --code) {
    // The map is one flat array with `perCode` keysyms for a code: with a minimum of 8 and 7 per
    // code, code 10 starts at index 14.
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - minimum) * perCode;
    if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
      spare_.push_back(static_cast<unsigned>(code));
  }
  XFree(map);
}

void XTestEventPoster::readRandREvents() {
  Display* display = connection_->display();
  while (XEventsQueued(display, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // RandR events are numbered from the base the server gave, so the range covers screen changes
    // and the RRNotify family; other events are taken off the queue and dropped.
    // XRRUpdateConfiguration refreshes the screen size Xlib keeps, which `post` reads through
    // DisplayWidth and DisplayHeight.
    if (event.type >= randrEventBase_ && event.type <= randrEventBase_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      boundsCache_.clear();
    }
  }
}

void XTestEventPoster::forgetBounds() {
  boundsCache_.clear();
}

std::optional<ScreenRect> XTestEventPoster::bounds(std::uint32_t displayID) {
  // Waiting changes are read before the cache is asked, or a rectangle from before the change
  // could be returned.
  readRandREvents();
  if (auto found = boundsCache_.find(displayID); found != boundsCache_.end())
    return found->second;
  auto monitors = XRandRDisplayBounds::create(connection_);
  std::optional<ScreenRect> rect;
  if (monitors) {
    const auto id = displayID == 0 ? monitors->mainDisplay() : std::optional(displayID);
    if (id)
      rect = monitors->bounds(*id);
  }
  // A monitor the host is about to add is looked up again on the next event: only answers are
  // kept.
  if (rect)
    boundsCache_[displayID] = *rect;
  return rect;
}

void XTestEventPoster::post(const PostedEvent& event) {
  Display* display = connection_->display();
  const bool pen = event.proximity || event.subtype == PostedEvent::tabletPointSubtype;
  if (tablet_ && pen) {
    // The tablet writes at once: what XTest holds in the buffer goes first, in order.
    XFlush(display);
    const int screen = DefaultScreen(display);
    tablet_->post(event, DisplayWidth(display, screen), DisplayHeight(display, screen));
    return;
  }
  // An event that translates to nothing, such as the release of typed text, leaves the list empty
  // and so does not end a remapping.
  translation_.translate(event, actions_);
  for (const auto& action : actions_) {
    // A remapped code keeps its character until the next other input, so that clients that read
    // the keymap late still see it.
    if (action.kind != XInputAction::Kind::text && !remapped_.empty())
      restoreKeymap();
    perform(action);
  }
}

void XTestEventPoster::flush() {
  XFlush(connection_->display());
}

void XTestEventPoster::perform(const XInputAction& action) {
  Display* display = connection_->display();
  switch (action.kind) {
  case XInputAction::Kind::motion:
    // Screen -1 means the one the pointer is on. The last argument of these XTest calls is a
    // delay, and CurrentTime is 0, so nothing waits.
    XTestFakeMotionEvent(display, -1, action.x, action.y, CurrentTime);
    return;
  case XInputAction::Kind::button:
    XTestFakeButtonEvent(display, action.button, action.down ? True : False, CurrentTime);
    return;
  case XInputAction::Kind::key: {
    const KeyCode code = XKeysymToKeycode(display, action.keysym);
    if (code != 0)
      XTestFakeKeyEvent(display, code, action.down ? True : False, CurrentTime);
    return;
  }
  case XInputAction::Kind::text:
    type(action.keysyms);
    return;
  }
}

void XTestEventPoster::tap(unsigned keycode, bool withShift) {
  Display* display = connection_->display();
  const auto& held = translation_.heldModifiers();
  // A Shift that is already held does the work itself; releasing Shift_L here could end a hold the
  // translation still counts as down.
  const bool pressShift = withShift && !held.contains(XK_Shift_L) && !held.contains(XK_Shift_R);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (pressShift && shift)
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, keycode, True, CurrentTime);
  XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  if (pressShift && shift)
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
}

void XTestEventPoster::type(const std::vector<unsigned long>& keysyms) {
  Display* display = connection_->display();
  for (const auto sym : keysyms) {
    if (auto mapped = remapped_.find(sym); mapped != remapped_.end()) {
      // Moving the code to the back marks it as just used, so it is the last to be taken for
      // another character.
      remapOrder_.erase(std::find(remapOrder_.begin(), remapOrder_.end(), mapped->second));
      remapOrder_.push_back(mapped->second);
      tap(mapped->second, false);
      continue;
    }
    // The code found may carry the keysym on some other level or group, so the first two levels of
    // group 0 are checked. On a US layout 'a' matches level 0 and '!' level 1, which needs Shift.
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == sym) {
      tap(code, false);
      continue;
    }
    if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 1) == sym) {
      tap(code, true);
      continue;
    }
    // A spare code not yet in use, else the one used longest ago.
    unsigned spare = 0;
    for (const auto candidate : spare_) {
      if (std::find(remapOrder_.begin(), remapOrder_.end(), candidate) == remapOrder_.end()) {
        spare = candidate;
        break;
      }
    }
    // With spares A and B carrying é and ñ, typing é again makes the order B, A; a new ü then
    // takes B, and ñ loses its entry in `remapped_`. Both containers must name the same codes.
    if (spare == 0 && !remapOrder_.empty()) {
      spare = remapOrder_.front();
      remapOrder_.erase(remapOrder_.begin());
      std::erase_if(remapped_, [spare](const auto& entry) { return entry.second == spare; });
    }
    if (spare == 0)
      continue; // no code to type it with
    // The keysym fills the plain and the shifted level, so a held Shift does not change the
    // character.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(display, static_cast<int>(spare), 2, both, 1);
    remapped_[sym] = spare;
    remapOrder_.push_back(spare);
    tap(spare, false);
  }
}

void XTestEventPoster::restoreKeymap() {
  if (remapped_.empty())
    return;
  Display* display = connection_->display();
  for (const auto& [sym, code] : remapped_) {
    // A single NoSymbol is enough, as `findSpareKeyCodes` took only codes that had no keysym.
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display, static_cast<int>(code), 1, &none, 1);
  }
  remapped_.clear();
  remapOrder_.clear();
  // This waits until the server has handled the changes, and also sends events that were still
  // buffered for `flush`. The early return above spares ordinary input this round trip.
  XSync(display, False);
}

} // namespace tamberlyn
