/*
 * Turns one posted event into a list of X input actions, choosing by event type between pointer,
 * wheel and key handling. Two pieces of state last between events: the scroll distance not yet
 * worth a click, and the modifier keys now down. Events must therefore be translated once and in
 * the order they happened. Text is decoded from UTF-16 to code points and then to keysyms, while
 * other keys go through a fixed table and gain the modifiers their flags ask for.
 */
#include "platform/linux/xtest_translation.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Keysym constants only; no Xlib call is made here.
#include <X11/keysym.h>

namespace tamberlyn {
namespace {

// The device's virtual key codes (the layout of a US keyboard) and their keysyms. Command
// becomes Control, as shortcuts on this desktop expect.
constexpr std::pair<std::uint16_t, unsigned long> keyTable[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {10, XK_section},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {54, XK_Control_R},
    {55, XK_Control_L},
    {56, XK_Shift_L},
    {58, XK_Alt_L},
    {59, XK_Control_L},
    {60, XK_Shift_R},
    {61, XK_Alt_R},
    {62, XK_Control_R},
    {65, XK_KP_Decimal},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {71, XK_Num_Lock},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {81, XK_KP_Equal},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {99, XK_F3},
    {100, XK_F8},
    {101, XK_F9},
    {103, XK_F11},
    {105, XK_F13},
    {107, XK_F14},
    {109, XK_F10},
    {111, XK_F12},
    {113, XK_F15},
    {114, XK_Insert},
    {115, XK_Home},
    {116, XK_Prior},
    {117, XK_Delete},
    {118, XK_F4},
    {119, XK_End},
    {120, XK_F2},
    {121, XK_Next},
    {122, XK_F1},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
};

// Only these six are tracked as held. Num Lock, though in the table, is passed on like an ordinary
// key.
bool isModifierKeysym(unsigned long keysym) {
  return keysym == XK_Shift_L || keysym == XK_Shift_R || keysym == XK_Control_L ||
         keysym == XK_Control_R || keysym == XK_Alt_L || keysym == XK_Alt_R;
}

bool isMouseType(PostedEventType type) {
  switch (type) {
  case PostedEventType::leftMouseDown:
  case PostedEventType::leftMouseUp:
  case PostedEventType::rightMouseDown:
  case PostedEventType::rightMouseUp:
  case PostedEventType::mouseMoved:
  case PostedEventType::leftMouseDragged:
  case PostedEventType::rightMouseDragged:
  case PostedEventType::otherMouseDown:
  case PostedEventType::otherMouseUp:
  case PostedEventType::otherMouseDragged:
    return true;
  default:
    return false;
  }
}

// X carries pointer coordinates as signed 16-bit numbers, so 40000.2 becomes 32767. Clamping comes
// before the cast because converting a double outside the range of int is undefined.
int pixel(double value) {
  const double rounded = std::round(value);
  return static_cast<int>(std::clamp(rounded, -32768.0, 32767.0));
}

} // namespace

std::optional<unsigned long> XTestTranslation::keysym(std::uint16_t keyCode) {
  // Several codes may share a keysym: 55 and 59 both give XK_Control_L, so `key` counts them as
  // one modifier.
  for (const auto& [code, sym] : keyTable) {
    if (code == keyCode)
      return sym;
  }
  return std::nullopt;
}

std::optional<unsigned long> XTestTranslation::keysymForCodePoint(char32_t c) {
  if (c == U'\n' || c == U'\r')
    return XK_Return;
  if (c == U'\t')
    return XK_Tab;
  // Refuses the remaining control characters, surrogate halves and values past the end of Unicode.
  // `keysymsForText` relies on this to drop lone surrogates.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
    return std::nullopt;
  // Latin-1 keysyms are the code points themselves; everything else has a Unicode keysym.
  if (c <= 0xff)
    return static_cast<unsigned long>(c);
  // The euro sign, U+20AC, becomes 0x010020AC, while é, U+00E9, has already returned as 0xE9.
  return 0x01000000ul | static_cast<unsigned long>(c);
}

std::vector<unsigned long> XTestTranslation::keysymsForText(std::u16string_view text) {
  std::vector<unsigned long> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high half counts only with a low half right after it, and the length check keeps the look
    // ahead inside the text. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of
    // `i` then skips the low half.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    }
    if (const auto sym = keysymForCodePoint(c))
      out.push_back(*sym);
  }
  return out;
}

std::vector<XInputAction> XTestTranslation::translate(const PostedEvent& event) {
  std::vector<XInputAction> out;
  // This form advances the scroll and modifier state too, so using both forms for one event would
  // count it twice.
  translate(event, out);
  return out;
}

void XTestTranslation::translate(const PostedEvent& event, std::vector<XInputAction>& out) {
  out.clear();
  if (isMouseType(event.type)) {
    // Motion goes first so that the button acts at the event's own position; without coordinates
    // it acts where the pointer already is.
    if (event.x && event.y)
      out.push_back(XInputAction::motion(pixel(*event.x), pixel(*event.y)));
    // Tablet samples without a tablet device are the pointer with button 1.
    const unsigned button = event.mouseButton == 1 ? 3 : event.mouseButton == 2 ? 2 : 1;
    // The type only tells press from release. The button came from `mouseButton`, where 1 is X's
    // button 3 and 2 is X's button 2; moves and drags add nothing beyond the motion.
    switch (event.type) {
    case PostedEventType::leftMouseDown:
    case PostedEventType::rightMouseDown:
    case PostedEventType::otherMouseDown:
      out.push_back(XInputAction::press(button, true));
      break;
    case PostedEventType::leftMouseUp:
    case PostedEventType::rightMouseUp:
    case PostedEventType::otherMouseUp:
      out.push_back(XInputAction::press(button, false));
      break;
    default:
      break;
    }
    return;
  }
  switch (event.type) {
  case PostedEventType::scrollWheel:
    // Positive amounts scroll up and left: buttons 4 and 6.
    scroll(event.wheel1, 0, 4, 5, out);
    scroll(event.wheel2, 1, 6, 7, out);
    return;
  case PostedEventType::keyDown:
  case PostedEventType::keyUp:
  case PostedEventType::flagsChanged:
    key(event, out);
    return;
  default:
    // Proximity has no counterpart without a tablet device.
    return;
  }
}

void XTestTranslation::scroll(std::int32_t amount, int axis, unsigned positive, unsigned negative,
                              std::vector<XInputAction>& out) {
  auto& left = remainder_[static_cast<std::size_t>(axis)];
  left += amount;
  // Division truncates toward zero, so the rest keeps its sign and stays under one notch. Two
  // events of 15 give no click, then one click with 10 left; a following -15 leaves -5 and no
  // click.
  std::int64_t notches = left / pixelsPerNotch;
  left -= notches * pixelsPerNotch;
  // Clamping after the rest is taken off is what drops the excess: 1000 pixels make 50 notches, 30
  // are sent and the other 20 are forgotten.
  notches = std::clamp(notches, -maxNotchesPerEvent, maxNotchesPerEvent);
  const unsigned button = notches > 0 ? positive : negative;
  for (std::int64_t i = 0; i < (notches > 0 ? notches : -notches); ++i) {
    out.push_back(XInputAction::press(button, true));
    out.push_back(XInputAction::press(button, false));
  }
}

bool XTestTranslation::modifierHeld(unsigned long left, unsigned long right) const {
  // Either side will do: a held right Shift satisfies the shift flag, so no left one is added.
  return heldModifiers_.contains(left) || heldModifiers_.contains(right);
}

void XTestTranslation::key(const PostedEvent& event, std::vector<XInputAction>& out) {
  // A flagsChanged event has no direction in its type, so `keyDown` supplies it.
  const bool down = event.type == PostedEventType::keyDown ||
                    (event.type == PostedEventType::flagsChanged && event.keyDown);
  if (!event.unicode.empty()) {
    // Typed text goes by its characters, whatever the layout of this desktop.
    if (down)
      out.push_back(XInputAction::text(keysymsForText(event.unicode)));
    return;
  }
  const auto sym = keysym(event.keyCode);
  if (!sym)
    return;
  if (isModifierKeysym(*sym)) {
    // A repeated press, or a release of a modifier not held, changes nothing and is dropped, which
    // keeps the set in step with the actions sent.
    if (down == heldModifiers_.contains(*sym))
      return;
    if (down)
      heldModifiers_.insert(*sym);
    else
      heldModifiers_.erase(*sym);
    out.push_back(XInputAction::key(*sym, down));
    return;
  }
  // A release needs no modifiers around it, since those added for the press were let go right
  // after it.
  if (!down) {
    out.push_back(XInputAction::key(*sym, false));
    return;
  }
  // X reads modifiers from the keys that are down: the ones the flags name but no key holds are
  // pressed around this key only.
  std::vector<unsigned long> around;
  // The added modifiers are not put in `heldModifiers_`, as they are up again when this call ends.
  // With Control held and flags for shift and command, only Shift_L is added.
  if ((event.flags & EventFlags::shift) && !modifierHeld(XK_Shift_L, XK_Shift_R))
    around.push_back(XK_Shift_L);
  // Both flags lead to the same key, so an event that names both still adds one Control_L.
  if ((event.flags & (EventFlags::control | EventFlags::command)) &&
      !modifierHeld(XK_Control_L, XK_Control_R))
    around.push_back(XK_Control_L);
  if ((event.flags & EventFlags::alternate) && !modifierHeld(XK_Alt_L, XK_Alt_R))
    around.push_back(XK_Alt_L);
  for (const auto m : around)
    out.push_back(XInputAction::key(m, true));
  out.push_back(XInputAction::key(*sym, true));
  // Released in reverse, so the presses nest: Shift down, Control down, key down, Control up,
  // Shift up. The key itself stays down until its own keyUp event.
  for (auto m = around.rbegin(); m != around.rend(); ++m)
    out.push_back(XInputAction::key(*m, false));
}

} // namespace tamberlyn
