#pragma once
// Remote input events: one event per `input` frame, as a JSON object with exactly one member
// named after the case.
#include "kit/protocol/frame.h"
#include "kit/protocol/json.h"
#include "kit/protocol/pencil_sample.h"
#include "kit/runtime/bytes.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamberlyn {

// In JSON its raw number; any other number is a decoding error.
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };
std::optional<MouseButton> mouseButtonFromRawValue(std::uint8_t raw);

// A set of modifier flags over a 32-bit raw value; in JSON the raw number.
struct KeyModifiers {
  std::uint32_t rawValue = 0;

  constexpr KeyModifiers() = default;
  constexpr explicit KeyModifiers(std::uint32_t raw) : rawValue(raw) {}
  // The union of the members listed.
  constexpr KeyModifiers(std::initializer_list<KeyModifiers> members) {
    for (const auto member : members) {
      rawValue |= member.rawValue;
    }
  }

  static const KeyModifiers command;
  static const KeyModifiers option;
  static const KeyModifiers control;
  static const KeyModifiers shift;
  static const KeyModifiers capsLock;

  // Every flag of `other` is in this set.
  constexpr bool contains(KeyModifiers other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isEmpty() const { return rawValue == 0; }
  friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(a.rawValue | b.rawValue);
  }
  friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
    return KeyModifiers(a.rawValue & b.rawValue);
  }
  friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};
inline constexpr KeyModifiers KeyModifiers::command{1u};
inline constexpr KeyModifiers KeyModifiers::option{2u};
inline constexpr KeyModifiers KeyModifiers::control{4u};
inline constexpr KeyModifiers KeyModifiers::shift{8u};
inline constexpr KeyModifiers KeyModifiers::capsLock{16u};

struct InputEvent {
  // Positions are fractions of the streamed screen: 0 at the left and top, 1 at the right and
  // bottom edge.
  struct PointerMove {
    static constexpr std::string_view name = "pointerMove";
    double x = 0;
    double y = 0;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
  };
  struct PointerButton {
    static constexpr std::string_view name = "pointerButton";
    MouseButton button = MouseButton::left;
    bool down = false;
    double x = 0;
    double y = 0;
    std::int64_t clickCount = 1;
    friend bool operator==(const PointerButton&, const PointerButton&) = default;
  };
  struct Scroll {
    static constexpr std::string_view name = "scroll";
    double dx = 0;
    double dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    static constexpr std::string_view name = "key";
    std::uint16_t keyCode = 0; // a Mac virtual key code, posted unchanged
    bool down = false;
    KeyModifiers modifiers;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    static constexpr std::string_view name = "text";
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Pencil {
    static constexpr std::string_view name = "pencil";
    PencilSample value;
    friend bool operator==(const Pencil&, const Pencil&) = default;
  };
  struct ReleaseAll {
    static constexpr std::string_view name = "releaseAll";
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };

  using Value = std::variant<PointerMove, PointerButton, Scroll, Key, Text, Pencil, ReleaseAll>;

  Value value;

  InputEvent() : value(ReleaseAll{}) {}
  template <typename Case>
  requires std::constructible_from<Value, Case&&> InputEvent(Case&& c)
      : value(std::forward<Case>(c)) {}

  std::string_view caseName() const;
  template <typename Case> const Case* get() const { return std::get_if<Case>(&value); }

  // The checks a receiver applies before acting on the event.
  bool isValid() const;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

namespace InputCoding {

// The largest JSON payload of an input event, either way.
inline constexpr std::size_t maxPayloadSize = 0x40000;
// The longest text of a `text` event, in UTF-8 bytes.
inline constexpr std::size_t maxTextBytes = 65'536;

enum class Failure { invalidInput };

class Error : public std::runtime_error {
public:
  explicit Error(Failure failure);
  Failure failure() const { return failure_; }

private:
  Failure failure_;
};

// Refuses a payload above `maxPayloadSize` before parsing (Error), then parses (JsonDecodeError)
// and validates (Error).
InputEvent decode(ByteView payload);
// Validates (Error), encodes (JsonEncodeError), and refuses a result above `maxPayloadSize`.
Bytes encode(const InputEvent& event);
// An `input` frame carrying `encode(event)`.
Frame frame(const InputEvent& event);

} // namespace InputCoding

} // namespace tamberlyn
