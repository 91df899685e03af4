/*
 * Converts input events to and from JSON payloads and checks their values in both directions.
 * Decoding goes from bytes to a JSON tree, picks the case by its member name, fills that case
 * through a table of decoders and then validates the result; encoding validates first and builds
 * the JSON after. Overloads of `valid`, `payloadOf` and `read` hold what differs between cases,
 * and the name and decoder tables are generated from the variant itself, so their indexes agree
 * with it.
 */
#include "kit/protocol/input_event.h"

#include <array>
#include <cmath>

namespace tamberlyn {

namespace {

using E = InputEvent;
constexpr std::string_view unnamed = "_0";
constexpr std::string_view invalidInputDescription = "The input event is not valid";

bool isFraction(double value) {
  return std::isfinite(value) && value >= 0 && value <= 1;
}

// The limits apply to the rounded value, so a receiver can round first and convert after.
// 2147483647.4 rounds down and passes; 2147483647.5 rounds to 2147483648 and fails.
bool roundsIntoInt32(double value) {
  if (!std::isfinite(value)) {
    return false;
  }
  const double rounded = std::round(value); // halves away from zero
  return rounded >= -2147483648.0 && rounded <= 2147483647.0;
}

// One validity rule per case; a case without one does not compile.
bool valid(const E::PointerMove& e) {
  return isFraction(e.x) && isFraction(e.y);
}
bool valid(const E::PointerButton& e) {
  return isFraction(e.x) && isFraction(e.y) && e.clickCount >= 1 && e.clickCount <= 3;
}
bool valid(const E::Scroll& e) {
  return roundsIntoInt32(e.dx) && roundsIntoInt32(e.dy);
}
bool valid(const E::Key& e) {
  // Five flags are defined, with values 1 to 16, so any set of them is at most 31. A higher bit
  // means an unknown flag and makes the event invalid.
  return e.modifiers.rawValue < 32;
}
bool valid(const E::Text& e) {
  return e.value.size() <= InputCoding::maxTextBytes;
}
bool valid(const E::Pencil& e) {
  return e.value.isValid();
}
bool valid(const E::ReleaseAll&) {
  return true;
}

Json payloadOf(const E::PointerMove& e) {
  Json p = Json::object();
  writeMember(p, "x", e.x);
  writeMember(p, "y", e.y);
  return p;
}
Json payloadOf(const E::PointerButton& e) {
  Json p = Json::object();
  writeMember(p, "button", static_cast<std::uint8_t>(e.button));
  writeMember(p, "down", e.down);
  writeMember(p, "x", e.x);
  writeMember(p, "y", e.y);
  writeMember(p, "clickCount", e.clickCount);
  return p;
}
Json payloadOf(const E::Scroll& e) {
  Json p = Json::object();
  writeMember(p, "dx", e.dx);
  writeMember(p, "dy", e.dy);
  return p;
}
Json payloadOf(const E::Key& e) {
  Json p = Json::object();
  writeMember(p, "keyCode", e.keyCode);
  writeMember(p, "down", e.down);
  writeMember(p, "modifiers", e.modifiers.rawValue);
  return p;
}
Json payloadOf(const E::Text& e) {
  Json p = Json::object();
  writeMember(p, unnamed, e.value);
  return p;
}
Json payloadOf(const E::Pencil& e) {
  Json p = Json::object();
  writeMember(p, unnamed, e.value);
  return p;
}
Json payloadOf(const E::ReleaseAll&) {
  return Json::object();
}

// A raw value of 3 fits the byte but names no button, so it is refused here as a decoding error,
// before the event is validated.
MouseButton readButton(const Json& p) {
  const auto raw = readMember<std::uint8_t>(p, "button");
  if (auto button = mouseButtonFromRawValue(raw)) {
    return *button;
  }
  throw JsonDecodeError("button: Unknown mouse button");
}

// The `read` overloads fill in fields without judging ranges: an `x` of 1.5 is read as it stands
// and refused later by `isValid`.
void read(const Json& p, E::PointerMove& e) {
  e.x = readMember<double>(p, "x");
  e.y = readMember<double>(p, "y");
}
void read(const Json& p, E::PointerButton& e) {
  e.button = readButton(p);
  e.down = readMember<bool>(p, "down");
  e.x = readMember<double>(p, "x");
  e.y = readMember<double>(p, "y");
  e.clickCount = readMember<std::int64_t>(p, "clickCount");
}
void read(const Json& p, E::Scroll& e) {
  e.dx = readMember<double>(p, "dx");
  e.dy = readMember<double>(p, "dy");
}
void read(const Json& p, E::Key& e) {
  e.keyCode = readMember<std::uint16_t>(p, "keyCode");
  e.down = readMember<bool>(p, "down");
  e.modifiers = KeyModifiers(readMember<std::uint32_t>(p, "modifiers"));
}
void read(const Json& p, E::Text& e) {
  e.value = readMember<std::string>(p, unnamed);
}
void read(const Json& p, E::Pencil& e) {
  e.value = readMember<PencilSample>(p, unnamed);
}
void read(const Json&, E::ReleaseAll&) {}

constexpr std::size_t caseCount = std::variant_size_v<E::Value>;

// The pack expands in the order of the variant's alternatives, so entry i names alternative i.
// Reordering `InputEvent::Value` therefore reorders this table and the decoder table together.
template <std::size_t... I>
constexpr std::array<std::string_view, caseCount> makeCaseNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, E::Value>::name...};
}
constexpr auto caseNames = makeCaseNames(std::make_index_sequence<caseCount>{});

// Each instance has the same signature whatever its case, which lets a runtime index choose among
// them.
template <std::size_t I> InputEvent decodeCase(const Json& payload) {
  std::variant_alternative_t<I, E::Value> e;
  read(payload, e);
  return e;
}

using CaseDecoder = InputEvent (*)(const Json&);
template <std::size_t... I>
constexpr std::array<CaseDecoder, caseCount> makeDecoders(std::index_sequence<I...>) {
  return {&decodeCase<I>...};
}
constexpr auto caseDecoders = makeDecoders(std::make_index_sequence<caseCount>{});

} // namespace

std::optional<MouseButton> mouseButtonFromRawValue(std::uint8_t raw) {
  // One upper bound is enough because the buttons are numbered from 0 to 2 without gaps.
  if (raw > static_cast<std::uint8_t>(MouseButton::middle)) {
    return std::nullopt;
  }
  return static_cast<MouseButton>(raw);
}

std::string_view InputEvent::caseName() const {
  return caseNames[value.index()];
}

bool InputEvent::isValid() const {
  return std::visit([](const auto& e) { return valid(e); }, value);
}

namespace InputCoding {

Error::Error(Failure failure)
    : std::runtime_error(std::string(invalidInputDescription)), failure_(failure) {}

InputEvent decode(ByteView payload) {
  if (payload.size() > maxPayloadSize) {
    throw Error(Failure::invalidInput);
  }
  const Json root = parseJson(payload);
  const auto selected = selectCase(root, caseNames);
  InputEvent event;
  try {
    // `selectCase` searched `caseNames`, so its index also fits `caseDecoders`.
    event = caseDecoders[selected.index](selected.payload);
  } catch (const JsonDecodeError& error) {
    // The case name goes in front of the field's message, as in "pointerButton: button: Unknown
    // mouse button".
    throw JsonDecodeError(std::string(caseNames[selected.index]) + ": " + error.what());
  }
  if (!event.isValid()) {
    throw Error(Failure::invalidInput);
  }
  return event;
}

Bytes encode(const InputEvent& event) {
  if (!event.isValid()) {
    throw Error(Failure::invalidInput);
  }
  Bytes bytes = writeJson(std::visit(
      [](const auto& e) {
        using Case = std::decay_t<decltype(e)>;
        return makeCase(Case::name, payloadOf(e));
      },
      event.value));
  // Valid text can still grow too large through escaping: 65,536 control characters such as U+0001
  // take six bytes each, 393,216 in all, against a limit of 262,144.
  if (bytes.size() > maxPayloadSize) {
    throw Error(Failure::invalidInput);
  }
  return bytes;
}

Frame frame(const InputEvent& event) {
  return Frame{FrameType::input, encode(event)};
}

} // namespace InputCoding

} // namespace tamberlyn
