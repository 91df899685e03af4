// What X input each posted event becomes, and how pen samples are encoded for a uinput tablet;
// no server needed.
#include "platform/linux/uinput_tablet.h"
#include "platform/linux/xtest_translation.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input.h>

namespace tamberlyn {
namespace {

using A = XInputAction;

// Direction is passed apart from the type because flagsChanged stands for both the press and the
// release of a modifier key.
PostedEvent keyEvent(PostedEventType type, std::uint16_t code, bool down, std::uint64_t flags) {
  PostedEvent e;
  e.type = type;
  e.keyCode = code;
  e.keyDown = down;
  e.flags = flags;
  return e;
}
PostedEvent keyDown(std::uint16_t code, std::uint64_t flags = 0) {
  return keyEvent(PostedEventType::keyDown, code, true, flags);
}
PostedEvent scroll(std::int32_t vertical, std::int32_t horizontal) {
  PostedEvent e;
  e.type = PostedEventType::scrollWheel;
  e.wheel1 = vertical;
  e.wheel2 = horizontal;
  return e;
}
PostedEvent mouse(PostedEventType type, double x, double y, std::int64_t button = 0) {
  PostedEvent e;
  e.type = type;
  e.x = x;
  e.y = y;
  e.mouseButton = button;
  return e;
}

TEST(XTestTranslation, KeyCodesBecomeKeysyms) {
  struct Case {
    std::uint16_t code;
    unsigned long keysym;
  };
  // Code 0 is a real key (a), so a missing key can't be shown by code zero. The mapping is not one
  // to one either: 55 and 59 both give Control_L, 54 and 62 both give Control_R.
  const Case cases[] = {
      {0, XK_a},          {4, XK_h},          {18, XK_1},         {36, XK_Return},
      {48, XK_Tab},       {49, XK_space},     {51, XK_BackSpace}, {53, XK_Escape},
      {117, XK_Delete},   {115, XK_Home},     {119, XK_End},      {116, XK_Prior},
      {121, XK_Next},     {123, XK_Left},     {124, XK_Right},    {125, XK_Down},
      {126, XK_Up},       {122, XK_F1},       {120, XK_F2},       {99, XK_F3},
      {118, XK_F4},       {96, XK_F5},        {97, XK_F6},        {98, XK_F7},
      {100, XK_F8},       {101, XK_F9},       {109, XK_F10},      {103, XK_F11},
      {111, XK_F12},      {55, XK_Control_L}, {54, XK_Control_R}, {56, XK_Shift_L},
      {60, XK_Shift_R},   {58, XK_Alt_L},     {61, XK_Alt_R},     {59, XK_Control_L},
      {62, XK_Control_R}, {50, XK_grave},     {42, XK_backslash}, {39, XK_apostrophe},
  };
  for (const auto& c : cases)
    EXPECT_EQ(XTestTranslation::keysym(c.code), c.keysym) << c.code;
  EXPECT_FALSE(XTestTranslation::keysym(57)); // Caps Lock is never toggled from here
  EXPECT_FALSE(XTestTranslation::keysym(63));
  // The largest 16-bit code must come back empty like any other unmapped one, so a lookup has to
  // stay in bounds over the whole range.
  EXPECT_FALSE(XTestTranslation::keysym(0xffff));
}

TEST(XTestTranslation, CharactersBecomeLatin1OrUnicodeKeysyms) {
  // U+00E9 is Latin-1 and keeps its value, while U+20AC lies above it and becomes 0x01000000 +
  // 0x20ac = 0x010020ac. U+1F600 takes two UTF-16 units, which must be joined into the single
  // keysym 0x0101f600. Newline and tab become the keys that type them.
  EXPECT_EQ(XTestTranslation::keysymsForText(u"a\u00e9\u20ac\U0001F600\n\t"),
            (std::vector<unsigned long>{'a', 0xe9, 0x010020ac, 0x0101f600, XK_Return, XK_Tab}));
  // Lone surrogates and controls have nothing to type.
  EXPECT_EQ(XTestTranslation::keysymsForText(std::u16string(u"x") + char16_t(0xd800) + u"\x07y"),
            (std::vector<unsigned long>{'x', 'y'}));
}

TEST(XTestTranslation, MissingModifiersArePressedAroundAnOrdinaryKeyOnly) {
  struct Case {
    const char* name;
    // Fed to the same translation first, with their results ignored, just to leave modifiers held.
    std::vector<PostedEvent> before;
    PostedEvent event;
    std::vector<A> actions;
  };
  const std::uint64_t shift = EventFlags::shift;
  const std::uint64_t command = EventFlags::command;
  // Missing modifiers are released in the reverse of the order they were pressed, and command
  // comes out as Control_L. The keysym stays lower case under shift, since the held Shift_L does
  // the shifting. Right shift (60) already satisfies the shift flag, so no Shift_L is added. A key
  // up or a modifier's own event gets nothing wrapped around it, whatever its flags say.
  const Case cases[] = {
      {"plain", {}, keyDown(0), {A::key(XK_a, true)}},
      {"command and shift",
       {},
       keyDown(8, command | shift),
       {A::key(XK_Shift_L, true), A::key(XK_Control_L, true), A::key(XK_c, true),
        A::key(XK_Control_L, false), A::key(XK_Shift_L, false)}},
      {"option",
       {},
       keyDown(0, EventFlags::alternate),
       {A::key(XK_Alt_L, true), A::key(XK_a, true), A::key(XK_Alt_L, false)}},
      {"shift held by its key",
       {keyEvent(PostedEventType::flagsChanged, 60, true, shift)},
       keyDown(0, shift),
       {A::key(XK_a, true)}},
      {"caps lock flag", {}, keyDown(0, EventFlags::alphaShift), {A::key(XK_a, true)}},
      {"key up", {}, keyEvent(PostedEventType::keyUp, 0, false, shift), {A::key(XK_a, false)}},
      {"modifier key",
       {},
       keyEvent(PostedEventType::flagsChanged, 55, true, command),
       {A::key(XK_Control_L, true)}},
      {"caps lock key", {}, keyDown(57, EventFlags::alphaShift), {}},
  };
  for (const auto& c : cases) {
    // A new translation for each case, so a modifier held in one can't hide a missing press in the
    // next.
    XTestTranslation translation;
    for (const auto& e : c.before)
      translation.translate(e);
    EXPECT_EQ(translation.translate(c.event), c.actions) << c.name;
  }
}

TEST(XTestTranslation, ModifierKeysAreTrackedAndReleasedOnce) {
  XTestTranslation translation;
  translation.translate(keyEvent(PostedEventType::flagsChanged, 56, true, EventFlags::shift));
  EXPECT_TRUE(translation.heldModifiers().contains(XK_Shift_L));
  // A repeated press gives nothing because the key is already held. The flags are 0 here, yet no
  // release is expected: keyDown decides the direction, not the flags.
  EXPECT_TRUE(translation.translate(keyEvent(PostedEventType::flagsChanged, 56, true, 0)).empty());
  EXPECT_EQ(translation.translate(keyEvent(PostedEventType::flagsChanged, 56, false, 0)),
            std::vector<A>{A::key(XK_Shift_L, false)});
  // The first release emptied the held state, so a second one must not send another release to X.
  EXPECT_TRUE(translation.translate(keyEvent(PostedEventType::flagsChanged, 56, false, 0)).empty());
}

TEST(XTestTranslation, TypedTextGoesByItsCharactersOnKeyDownOnly) {
  XTestTranslation translation;
  // The shift flag is set, but no Shift_L press is expected around the text: the character H
  // already carries its case.
  auto down = keyDown(4, EventFlags::shift);
  down.unicode = u"H";
  // Without the text this would be a release of h. The text was typed whole on key down, so no key
  // is left to release.
  auto up = keyEvent(PostedEventType::keyUp, 4, false, EventFlags::shift);
  up.unicode = u"H";
  EXPECT_EQ(translation.translate(down), std::vector<A>{A::text({'H'})});
  EXPECT_TRUE(translation.translate(up).empty());
}

TEST(XTestTranslation, ScrollBecomesWheelClicksKeepingTheRemainder) {
  XTestTranslation translation;
  // One notch is a press and a release of the wheel button, so n notches make 2n actions.
  const auto clicks = [](unsigned button, int n) {
    std::vector<A> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(A::press(button, true));
      out.push_back(A::press(button, false));
    }
    return out;
  };
  // A notch is 20 pixels: 45 gives two clicks up (button 4) and leaves 5. The next 15 completes 5
  // + 15 = 20, one more click with nothing left.
  EXPECT_EQ(translation.translate(scroll(45, 0)), clicks(4, 2));
  EXPECT_EQ(translation.scrollRemainder()[0], 5);
  EXPECT_EQ(translation.translate(scroll(15, 0)), clicks(4, 1));
  EXPECT_EQ(translation.scrollRemainder()[0], 0);
  EXPECT_TRUE(translation.translate(scroll(-19, 0)).empty());
  // The -19 before gave no click but was kept, so -1 brings it to -20 and one click of button 5.
  // The horizontal -20 is a full notch of its own on button 7, and vertical clicks come before
  // horizontal ones.
  EXPECT_EQ(translation.translate(scroll(-1, -20)), [&] {
    auto v = clicks(5, 1);
    auto h = clicks(7, 1);
    v.insert(v.end(), h.begin(), h.end());
    return v;
  }());
  EXPECT_EQ(translation.translate(scroll(0, 40)), clicks(6, 2));
  // An enormous amount is capped per event and not saved up for later.
  const auto huge = translation.translate(scroll(2147483647, 0));
  // Two actions per notch, hence the factor 2. The remainder must stay under one notch, or the
  // amount cut off by the cap would keep scrolling on later events.
  EXPECT_EQ(huge.size(), 2u * XTestTranslation::maxNotchesPerEvent);
  EXPECT_LT(std::abs(translation.scrollRemainder()[0]), XTestTranslation::pixelsPerNotch);
  // This is the smallest 32-bit value, written as a subtraction because 2147483648 does not fit an
  // int. Its magnitude doesn't fit in 32 bits either, so negating it there would overflow before
  // the cap applied.
  EXPECT_EQ(translation.translate(scroll(-2147483647 - 1, 0)).size(),
            2u * XTestTranslation::maxNotchesPerEvent);
}

TEST(XTestTranslation, PointerAndPenFallBackToMotionAndButtons) {
  XTestTranslation translation;
  using T = PostedEventType;
  // Coordinates are rounded to the nearest pixel, not cut off: 959.5 becomes 960 and 10.2 becomes
  // 10.
  EXPECT_EQ(translation.translate(mouse(T::mouseMoved, 959.5, 10.2)),
            std::vector<A>{A::motion(960, 10)});
  // Motion comes first so that the button acts at the event's own position. Button numbers differ
  // from X's: the right button, 1 here, is X button 3, and button 2 below is X button 2.
  EXPECT_EQ(translation.translate(mouse(T::rightMouseDown, 1, 2, 1)),
            (std::vector<A>{A::motion(1, 2), A::press(3, true)}));
  EXPECT_EQ(translation.translate(mouse(T::otherMouseUp, 1, 2, 2)),
            (std::vector<A>{A::motion(1, 2), A::press(2, false)}));
  // A pen touching down is button 1 where it touches; proximity has no counterpart.
  auto pen = mouse(T::leftMouseDown, 5, 6);
  pen.subtype = PostedEvent::tabletPointSubtype;
  pen.tablet = TabletPoint{};
  EXPECT_EQ(translation.translate(pen), (std::vector<A>{A::motion(5, 6), A::press(1, true)}));
  PostedEvent proximity;
  proximity.type = T::tabletProximity;
  proximity.proximity = TabletProximity{};
  EXPECT_TRUE(translation.translate(proximity).empty());
}

TEST(TabletEncoding, PenStrokeIsReportedSampleBySample) {
  // One encoder serves the whole stroke, since it remembers whether the pen is in range and
  // touching. The steps below depend on their order.
  TabletEncoding encoding;
  PostedEvent enter;
  enter.type = PostedEventType::tabletProximity;
  enter.x = 1919;
  enter.y = 0;
  enter.proximity = TabletProximity{1, 1, 1, 3, true, 10183};
  // The last pixel maps to the top of the axis: 1919 / (1920 - 1) * 65535 = 65535. SYN_REPORT
  // closes the group, so readers take position and tool as one change.
  EXPECT_EQ(encoding.encode(enter, 1920, 1080),
            (std::vector<EvdevInput>{{EV_ABS, ABS_X, 65535},
                                     {EV_ABS, ABS_Y, 0},
                                     {EV_KEY, BTN_TOOL_RUBBER, 1},
                                     {EV_SYN, SYN_REPORT, 0}}));
  PostedEvent down;
  down.type = PostedEventType::leftMouseDown;
  down.x = 959.5;
  down.y = 539.5;
  down.subtype = PostedEvent::tabletPointSubtype;
  down.tablet = TabletPoint{1, 0, 0, 0, 1, 0.5, -1, 0.5, 0};
  // The position comes from the event's x and y: 959.5 / 1919 and 539.5 / 1079 are both one half,
  // and 32767.5 rounds to 32768. Tilt runs from -1 to 1 and is scaled by 90 degrees, so -1 gives
  // -90 and 0.5 gives 45.
  EXPECT_EQ(encoding.encode(down, 1920, 1080),
            (std::vector<EvdevInput>{{EV_ABS, ABS_X, 32768},
                                     {EV_ABS, ABS_Y, 32768},
                                     {EV_ABS, ABS_PRESSURE, 2048},
                                     {EV_ABS, ABS_TILT_X, -90},
                                     {EV_ABS, ABS_TILT_Y, 45},
                                     {EV_ABS, ABS_DISTANCE, 0},
                                     {EV_KEY, BTN_TOUCH, 1},
                                     {EV_SYN, SYN_REPORT, 0}}));
  // Leaving while touching lifts the pen first.
  PostedEvent leave = enter;
  // Copied from the entering event, so both name the same tool and the release below matches the
  // BTN_TOOL_RUBBER pressed earlier.
  leave.proximity->enterProximity = false;
  EXPECT_EQ(encoding.encode(leave, 1920, 1080),
            (std::vector<EvdevInput>{{EV_ABS, ABS_PRESSURE, 0},
                                     {EV_KEY, BTN_TOUCH, 0},
                                     {EV_KEY, BTN_TOOL_RUBBER, 0},
                                     {EV_SYN, SYN_REPORT, 0}}));
  // Out of range, samples and a second leave say nothing.
  EXPECT_TRUE(encoding.encode(down, 1920, 1080).empty());
  EXPECT_TRUE(encoding.encode(leave, 1920, 1080).empty());
}

} // namespace
} // namespace tamberlyn
