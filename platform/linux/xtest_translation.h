#pragma once
// How a posted system event becomes X input: absolute motion, buttons 1 to 3, wheel clicks on
// buttons 4 to 7, keys as keysyms and typed text as a list of keysyms. Pure state and arithmetic,
// so that every rule can be checked without a server; `XTestEventPoster` carries the result out.
#include "platform/event_poster.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tamberlyn {

struct XInputAction {
  enum class Kind { motion, button, key, text };
  Kind kind = Kind::motion;
  int x = 0;
  int y = 0;
  unsigned button = 0;
  bool down = false;
  unsigned long keysym = 0;
  std::vector<unsigned long> keysyms; // text, in order

  static XInputAction motion(int x, int y) { return {Kind::motion, x, y, 0, false, 0, {}}; }
  static XInputAction press(unsigned button, bool down) {
    return {Kind::button, 0, 0, button, down, 0, {}};
  }
  static XInputAction key(unsigned long keysym, bool down) {
    return {Kind::key, 0, 0, 0, down, keysym, {}};
  }
  static XInputAction text(std::vector<unsigned long> keysyms) {
    return {Kind::text, 0, 0, 0, false, 0, std::move(keysyms)};
  }
  friend bool operator==(const XInputAction&, const XInputAction&) = default;
};

class XTestTranslation {
public:
  // Pixels of smooth scrolling that make one wheel click.
  static constexpr std::int64_t pixelsPerNotch = 20;
  // At most this many clicks per axis and event; what lies beyond is dropped, not saved up.
  static constexpr std::int64_t maxNotchesPerEvent = 30;

  // The keysym a device's key code stands for; nothing for keys X has no use for (Caps Lock,
  // which is never toggled from here, and Function).
  static std::optional<unsigned long> keysym(std::uint16_t keyCode);
  // The keysym that types one Unicode code point; nothing for controls X cannot type.
  static std::optional<unsigned long> keysymForCodePoint(char32_t codePoint);
  // Keysyms of UTF-16 text, lone surrogates dropped.
  static std::vector<unsigned long> keysymsForText(std::u16string_view text);

  std::vector<XInputAction> translate(const PostedEvent& event);
  // The same into `out`, emptied first: a poster that keeps one list reuses its memory.
  void translate(const PostedEvent& event, std::vector<XInputAction>& out);

  std::array<std::int64_t, 2> scrollRemainder() const { return remainder_; }
  const std::set<unsigned long>& heldModifiers() const { return heldModifiers_; }

private:
  void scroll(std::int32_t amount, int axis, unsigned positive, unsigned negative,
              std::vector<XInputAction>& out);
  void key(const PostedEvent& event, std::vector<XInputAction>& out);
  bool modifierHeld(unsigned long left, unsigned long right) const;

  std::array<std::int64_t, 2> remainder_{}; // vertical, horizontal
  std::set<unsigned long> heldModifiers_;   // keysyms of modifier keys down
};

} // namespace tamberlyn
