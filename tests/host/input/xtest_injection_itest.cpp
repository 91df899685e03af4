// The input injector posting through XTest on a private Xvfb: a test window records where the
// pointer lands, the buttons, wheel clicks, keys with their modifiers and typed text, and the
// keymap is the same afterwards.
#include "host/input/event_input_injector.h"
#include "host/input/x11_input_injection.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "tests/platform/support/x_server.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "tests/platform/support/x_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace tamberlyn {
namespace {

using test::eventually;

struct Seen {
  int type = 0;
  int x = 0;
  int y = 0;
  unsigned button = 0;
  unsigned state = 0;
  KeySym keysym = NoSymbol;
  std::string text;
};

class XTestPosterTest : public test::XvfbTest<XTestPosterTest> {
protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (serverMissing())
      return;
    window_ = X11Connection::open(server_->displayName());
    ASSERT_TRUE(window_);
    Display* d = window_->display();
    win_ = XCreateSimpleWindow(d, window_->rootWindow(), 0, 0, 1280, 800, 0, 0, 0);
    XSelectInput(d, win_,
                 ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     PointerMotionMask);
    XMapWindow(d, win_);
    XSync(d, False);
    // Keys go to the window whatever the pointer does.
    XSetInputFocus(d, win_, RevertToParent, CurrentTime);
    XSync(d, False);
    keymapBefore_ = keymap();
    makeInjector();
  }

  void TearDown() override {
    injector_.reset();
    poster_.reset();
    if (window_) {
      XDestroyWindow(window_->display(), win_);
      XSync(window_->display(), False);
    }
  }

  void makeInjector() {
    injector_.reset();
    poster_ = std::shared_ptr<XTestEventPoster>(XTestEventPoster::create(server_->displayName()));
    ASSERT_TRUE(poster_);
    EventInputInjector::Setup setup;
    setup.poster = poster_;
    setup.displayBounds = [poster = poster_.get()](DisplayID id) { return poster->bounds(id); };
    injector_ = std::make_unique<EventInputInjector>(std::move(setup));
  }

  std::vector<KeySym> keymap() {
    Display* d = window_->display();
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(d, &minimum, &maximum);
    int per = 0;
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(minimum), maximum - minimum + 1, &per);
    std::vector<KeySym> out(map, map + (maximum - minimum + 1) * per);
    XFree(map);
    return out;
  }

  // Reads the window's events until `count` of the wanted types arrived (or time is up).
  std::vector<Seen> collect(std::size_t count, std::initializer_list<int> types) {
    std::vector<Seen> seen;
    Display* d = window_->display();
    eventually(
        [&] {
          while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MappingNotify) {
              XRefreshKeyboardMapping(&event.xmapping);
              continue;
            }
            if (std::find(types.begin(), types.end(), event.type) == types.end())
              continue;
            Seen s;
            s.type = event.type;
            if (event.type == KeyPress || event.type == KeyRelease) {
              char buffer[16] = {};
              const int n = XLookupString(&event.xkey, buffer, sizeof buffer, &s.keysym, nullptr);
              s.text.assign(buffer, static_cast<std::size_t>(std::max(n, 0)));
              s.state = event.xkey.state;
              if (s.keysym == NoSymbol) {
                // This client may have read the keymap before a code was remapped for typing:
                // the server's current map, which holds until other input, says what it types.
                int per = 0;
                KeySym* syms =
                    XGetKeyboardMapping(d, static_cast<KeyCode>(event.xkey.keycode), 1, &per);
                if (syms) {
                  s.keysym = syms[0];
                  XFree(syms);
                }
              }
            } else if (event.type == MotionNotify) {
              s.x = event.xmotion.x_root;
              s.y = event.xmotion.y_root;
              s.state = event.xmotion.state;
            } else {
              s.x = event.xbutton.x_root;
              s.y = event.xbutton.y_root;
              s.button = event.xbutton.button;
              s.state = event.xbutton.state;
            }
            seen.push_back(s);
          }
          return seen.size() >= count;
        },
        std::chrono::seconds(5));
    return seen;
  }

  std::pair<int, int> pointer() {
    Window root = 0;
    Window child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(window_->display(), window_->rootWindow(), &root, &child, &x, &y, &wx, &wy,
                  &mask);
    return {x, y};
  }

  void handle(InputEvent event) { injector_->handle(event); }

  // Adds or moves a 320 × 200 monitor without outputs.
  void setMonitor(Atom name, int x, int y) {
    test::removeMonitor(*window_, name);
    test::setMonitor(*window_, name, {x, y, 320, 200});
  }

  std::shared_ptr<X11Connection> window_;
  Window win_ = 0;
  std::vector<KeySym> keymapBefore_;
  std::shared_ptr<XTestEventPoster> poster_;
  std::unique_ptr<EventInputInjector> injector_;
};

TEST_F(XTestPosterTest, PointerLandsOnTheMappedMonitorsPixels) {
  if (serverMissing())
    return;
  // The main display (display 0) is the whole screen here.
  handle(InputEvent::PointerMove{0.5, 0.5});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{640, 400}; }));
  handle(InputEvent::PointerMove{1, 1});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{1279, 799}; }));

  // A monitor of the host's own beside the main one, named by its atom.
  Display* d = window_->display();
  const Atom name = XInternAtom(d, "TAMBERLYN-TEST", False);
  const auto id = static_cast<DisplayID>(name);
  EXPECT_FALSE(poster_->bounds(id));
  setMonitor(name, 640, 400);
  // An unknown display was not remembered as missing.
  EXPECT_EQ(poster_->bounds(id), (ScreenRect{640, 400, 320, 200}));

  auto injector = makeX11InputInjector(server_->displayName());
  ASSERT_TRUE(injector);
  injector->setDisplayID(id);
  injector->handle(InputEvent::PointerMove{0, 0});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{640, 400}; }));
  injector->handle(InputEvent::PointerMove{1, 1});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{959, 599}; }));
  // Moved without a RandR event, the monitor keeps its old place until the next streaming run
  // maps the injector again.
  setMonitor(name, 0, 0);
  injector->handle(InputEvent::PointerMove{0, 0});
  EXPECT_TRUE(eventually([&] { return pointer() == std::pair{640, 400}; }));
  injector->setDisplayID(id);
  injector->handle(InputEvent::PointerMove{1, 1});
  EXPECT_TRUE(eventually([&] {
    return pointer() == std::pair{319, 199};
  })) << pointer().first
      << "," << pointer().second;
  test::removeMonitor(*window_, name);
}

TEST_F(XTestPosterTest, ButtonsAndWheelClicksReachTheWindow) {
  if (serverMissing())
    return;
  handle(InputEvent::PointerButton{MouseButton::left, true, 0.25, 0.5, 1});
  handle(InputEvent::PointerButton{MouseButton::left, false, 0.25, 0.5, 1});
  handle(InputEvent::PointerButton{MouseButton::right, true, 0.5, 0.5, 1});
  handle(InputEvent::PointerButton{MouseButton::right, false, 0.5, 0.5, 1});
  handle(InputEvent::PointerButton{MouseButton::middle, true, 0.5, 0.5, 1});
  handle(InputEvent::PointerButton{MouseButton::middle, false, 0.5, 0.5, 1});
  handle(InputEvent::Scroll{0, 45}); // two clicks up, 5 pixels kept
  handle(InputEvent::Scroll{-20, 0});
  const auto seen = collect(12, {ButtonPress, ButtonRelease});
  std::vector<std::pair<int, unsigned>> buttons;
  for (const auto& s : seen)
    buttons.emplace_back(s.type, s.button);
  EXPECT_EQ(buttons, (std::vector<std::pair<int, unsigned>>{{ButtonPress, 1},
                                                            {ButtonRelease, 1},
                                                            {ButtonPress, 3},
                                                            {ButtonRelease, 3},
                                                            {ButtonPress, 2},
                                                            {ButtonRelease, 2},
                                                            {ButtonPress, 4},
                                                            {ButtonRelease, 4},
                                                            {ButtonPress, 4},
                                                            {ButtonRelease, 4},
                                                            {ButtonPress, 7},
                                                            {ButtonRelease, 7}}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].x, 320);
  EXPECT_EQ(seen[0].y, 400);
}

TEST_F(XTestPosterTest, KeysCarryTheirModifiersAndNothingStaysDown) {
  if (serverMissing())
    return;
  handle(InputEvent::Key{8, true, {KeyModifiers::command}}); // Command-C: Control-c here
  handle(InputEvent::Key{8, false, {KeyModifiers::command}});
  handle(InputEvent::Key{0, true, {KeyModifiers::shift}});
  handle(InputEvent::Key{0, false, {KeyModifiers::shift}});
  handle(InputEvent::Key{36, true, {}});
  handle(InputEvent::Key{36, false, {}});
  const auto seen = collect(3, {KeyPress});
  std::vector<std::pair<KeySym, unsigned>> keys;
  for (const auto& s : seen) {
    if (!IsModifierKey(s.keysym))
      keys.emplace_back(s.keysym, s.state & (ShiftMask | ControlMask | Mod1Mask));
  }
  EXPECT_EQ(keys, (std::vector<std::pair<KeySym, unsigned>>{
                      {XK_c, ControlMask}, {XK_A, ShiftMask}, {XK_Return, 0u}}));

  // A modifier and a key held when the session ends are both released.
  handle(InputEvent::Key{56, true, {KeyModifiers::shift}});
  handle(InputEvent::Key{0, true, {KeyModifiers::shift}});
  injector_->releaseAll();
  XSync(window_->display(), False);
  EXPECT_TRUE(eventually([&] {
    char down[32] = {};
    XQueryKeymap(window_->display(), down);
    return std::all_of(std::begin(down), std::end(down), [](char k) { return k == 0; });
  }));
}

TEST_F(XTestPosterTest, TextIsTypedWhateverItsScriptAndTheKeymapComesBack) {
  if (serverMissing())
    return;
  ASSERT_GT(poster_->spareKeyCodeCount(), 0u);
  const std::string text = "H\xc3\xa9llo \xe2\x82\xac\xce\xb1!";
  handle(InputEvent::Text{text});
  const auto seen = collect(9, {KeyPress});
  std::string typed;
  std::vector<KeySym> syms;
  for (const auto& s : seen) {
    if (IsModifierKey(s.keysym))
      continue;
    syms.push_back(s.keysym);
  }
  EXPECT_EQ(syms, (std::vector<KeySym>{XK_H, XK_eacute, XK_l, XK_l, XK_o, XK_space, 0x010020ac,
                                       0x010003b1, XK_exclam}));
  // The next other input puts the keymap back. The poster's own connection changes it, so this
  // one sees each change once the server has it.
  handle(InputEvent::PointerMove{0.1, 0.1});
  EXPECT_TRUE(eventually([&] { return keymap() == keymapBefore_; }));

  // Ended straight after typing, the poster puts it back too.
  handle(InputEvent::Text{"\xc3\xb1"});
  EXPECT_TRUE(eventually([&] { return keymap() != keymapBefore_; }));
  injector_.reset();
  poster_.reset();
  EXPECT_TRUE(eventually([&] { return keymap() == keymapBefore_; }));
}

} // namespace
} // namespace tamberlyn
