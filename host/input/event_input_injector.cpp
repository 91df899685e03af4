/*
 * Translates pointer, scroll, key, text and pencil input into events for the poster, mapping unit
 * coordinates onto the current display. handleInBatch dispatches by event kind and leaves the
 * flush to its caller; handle does both. What is held down (buttons, keys, modifiers, the pencil)
 * is remembered between events, because it decides whether a move is a drag, whether a key repeats
 * and what must be let go at the end. Mouse and pencil share the left button, so pointer moves and
 * clicks first cancel the pencil, and a pencil stroke first releases the mouse buttons.
 */
#include "host/input/event_input_injector.h"

#include "kit/crypto/random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace tamberlyn {
namespace {

constexpr std::int64_t keyboardTypeANSI = 40;
constexpr std::int64_t pointerTypePen = 1;
constexpr std::int64_t pointerTypeEraser = 3;
// Device id, absolute X, Y and Z, buttons, tilt X and Y, pressure and rotation.
constexpr std::int64_t tabletCapabilities = 10183;

// Keys listed here are posted as flagsChanged, both when pressed and when released, instead of
// keyDown and keyUp.
constexpr std::array<std::uint16_t, 8> modifierKeyCodes = {54, 55, 56, 58, 59, 60, 61, 62};

// Characters of the US layout, in key code order: without Shift and with Shift. Letters take
// Shift for their capital.
struct UsKey {
  std::uint16_t keyCode;
  char plain;
  char shifted;
};
// The array size must match the number of entries: an unfilled one would be all zeros and map the
// NUL character to key code 0.
constexpr std::array<UsKey, 48> usKeys = {{
    {0, 'a', 'A'},   {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},
    {5, 'g', 'G'},   {6, 'z', 'Z'},  {7, 'x', 'X'},   {8, 'c', 'C'},  {9, 'v', 'V'},
    {11, 'b', 'B'},  {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'}, {15, 'r', 'R'},
    {16, 'y', 'Y'},  {17, 't', 'T'}, {18, '1', '!'},  {19, '2', '@'}, {20, '3', '#'},
    {21, '4', '$'},  {22, '6', '^'}, {23, '5', '%'},  {24, '=', '+'}, {25, '9', '('},
    {26, '7', '&'},  {27, '-', '_'}, {28, '8', '*'},  {29, '0', ')'}, {30, ']', '}'},
    {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'},  {34, 'i', 'I'}, {35, 'p', 'P'},
    {37, 'l', 'L'},  {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'},
    {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'},  {45, 'n', 'N'}, {46, 'm', 'M'},
    {47, '.', '>'},  {50, '`', '~'}, {49, ' ', ' '},
}};

// Nearest integer, halves away from zero (what `std::llround` does), kept within 64 bits.
std::int64_t roundAway(double value) {
  return static_cast<std::int64_t>(std::round(value));
}

std::int32_t roundWheel(double value) {
  // Validation upstream keeps amounts within 32 bits; clamping keeps that true here too.
  const double rounded = std::round(value);
  // NaN fails the comparison and takes this branch too, so the cast below gets a value that fits
  // in 32 bits.
  if (!(rounded >= -2147483648.0))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded > 2147483647.0)
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

double clampUnit(double value) {
  // NaN fails the comparison and becomes 0, like a negative value.
  if (!(value > 0))
    return 0;
  return std::min(value, 1.0);
}

std::int64_t randomTabletDeviceID() {
  std::array<std::uint8_t, 2> bytes{};
  fillRandom(bytes);
  // The mask keeps 14 bits, so ids run from 16384 to 32767. Bytes 0x12 and 0x34 give 0x1234 =
  // 4660, hence 21044.
  return 16384 + ((static_cast<std::int64_t>(bytes[0]) << 8 | bytes[1]) & 0x3fff);
}

// Copies by explicit length, since the ICU buffer need not end in a NUL; the copy outlives the
// temporary substring passed in.
std::u16string utf16(const icu::UnicodeString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.getBuffer()),
                        static_cast<std::size_t>(text.length()));
}

} // namespace

EventInputInjector::EventInputInjector(Setup setup)
    : poster_(std::move(setup.poster)), displayBounds_(std::move(setup.displayBounds)),
      setStage_(std::move(setup.setStage)), displayID_(setup.displayID),
      tabletDeviceID_(setup.tabletDeviceID.value_or(randomTabletDeviceID())) {}

std::uint64_t EventInputInjector::eventFlags(KeyModifiers modifiers) {
  std::uint64_t flags = 0;
  if (modifiers.contains(KeyModifiers::command))
    flags |= EventFlags::command;
  if (modifiers.contains(KeyModifiers::option))
    flags |= EventFlags::alternate;
  if (modifiers.contains(KeyModifiers::control))
    flags |= EventFlags::control;
  if (modifiers.contains(KeyModifiers::shift))
    flags |= EventFlags::shift;
  if (modifiers.contains(KeyModifiers::capsLock))
    flags |= EventFlags::alphaShift;
  return flags;
}

bool EventInputInjector::isModifierKeyCode(std::uint16_t keyCode) {
  return std::find(modifierKeyCodes.begin(), modifierKeyCodes.end(), keyCode) !=
         modifierKeyCodes.end();
}

// Gives the key code and whether Shift is needed: "a" is key 0 without it, "A" key 0 with it.
// Characters of more than one UTF-16 unit, such as most emoji or a letter with a combining accent,
// have no key. The space is the same in both columns and matches the plain one first, so it needs
// no Shift.
std::optional<std::pair<std::uint16_t, bool>>
EventInputInjector::usKey(std::u16string_view character) {
  if (character.size() != 1)
    return std::nullopt;
  const char16_t c = character[0];
  for (const auto& key : usKeys) {
    if (c == static_cast<unsigned char>(key.plain))
      return std::pair{key.keyCode, false};
    if (c == static_cast<unsigned char>(key.shifted))
      return std::pair{key.keyCode, true};
  }
  return std::nullopt;
}

std::vector<std::u16string> EventInputInjector::textChunks(std::u16string_view text) {
  std::vector<std::u16string> chunks;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = std::min(textChunkUnits, text.size() - at);
    // A high surrogate as the chunk's last unit would be cut from its low half: that pair starts
    // the next chunk instead.
    const char16_t last = text[at + length - 1];
    // The length check guarantees progress: shrinking a chunk of one unit to zero would loop
    // forever. With a limit of 4 units, "abc" followed by a surrogate pair yields "abc" and then
    // the whole pair. A high surrogate that ends the text has no partner to wait for and stays.
    if (length > 1 && at + length < text.size() && last >= 0xD800 && last <= 0xDBFF)
      --length;
    chunks.emplace_back(text.substr(at, length));
    at += length;
  }
  return chunks;
}

// On a display at x 100 and 1920 wide, 0.5 maps to 100 + 1919 * 0.5 = 1059.5 and 1 maps to 2019.
// The bounds are asked for on each call, so a changed display takes effect with the next event.
EventInputInjector::Point EventInputInjector::screenPoint(double x, double y) const {
  const ScreenRect r =
      displayBounds_ ? displayBounds_(displayID_).value_or(ScreenRect{}) : ScreenRect{};
  // (1, 1) lands on the last pixel column and row, never outside the display.
  return {r.x + std::max(r.width - 1, 0.0) * clampUnit(x),
          r.y + std::max(r.height - 1, 0.0) * clampUnit(y)};
}

// Without a poster the event is dropped, but callers still update their record of what is held.
void EventInputInjector::post(PostedEvent event) {
  if (poster_)
    poster_->post(event);
}

void EventInputInjector::stage(std::string_view text) {
  if (setStage_)
    setStage_(text);
}

void EventInputInjector::handle(const InputEvent& event) {
  handleInBatch(event);
  flush();
}

void EventInputInjector::flush() {
  if (poster_)
    poster_->flush();
}

void EventInputInjector::handleInBatch(const InputEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::PointerMove>) {
          pointerMove(e);
        } else if constexpr (std::is_same_v<E, InputEvent::PointerButton>) {
          pointerButton(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
          scroll(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          key(e);
        } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
          text(e.value);
        } else if constexpr (std::is_same_v<E, InputEvent::Pencil>) {
          pencil(e.value);
        } else {
          // Any kind of event not tested above ends up here and lets go of everything held.
          modifiers_ = 0;
          releaseEverything();
        }
      },
      event.value);
}

void EventInputInjector::releaseAll() {
  releaseEverything();
  flush();
}

void EventInputInjector::pointerMove(const InputEvent::PointerMove& move) {
  // Lifts the pencil before the mouse acts, so its left button is not still down when the pointer
  // moves elsewhere.
  cancelPencil();
  const Point point = screenPoint(move.x, move.y);
  // Kept for mouseUp, whose releases come without a position of their own.
  lastPoint_ = point;
  PostedEvent event;
  // With several buttons held, one drag event is posted, for the first held in the order left,
  // right, middle.
  if (pressedButtons_.contains(MouseButton::left)) {
    event.type = PostedEventType::leftMouseDragged;
    event.mouseButton = 0;
  } else if (pressedButtons_.contains(MouseButton::right)) {
    event.type = PostedEventType::rightMouseDragged;
    event.mouseButton = 1;
  } else if (pressedButtons_.contains(MouseButton::middle)) {
    event.type = PostedEventType::otherMouseDragged;
    event.mouseButton = 2;
  } else {
    event.type = PostedEventType::mouseMoved;
    event.mouseButton = 0;
  }
  event.x = point.x;
  event.y = point.y;
  event.flags = modifiers_;
  post(std::move(event));
}

namespace {

// The middle button uses the "other" types, where the event's button number tells which button it
// was.
PostedEventType buttonEventType(MouseButton button, bool down) {
  switch (button) {
  case MouseButton::left:
    return down ? PostedEventType::leftMouseDown : PostedEventType::leftMouseUp;
  case MouseButton::right:
    return down ? PostedEventType::rightMouseDown : PostedEventType::rightMouseUp;
  case MouseButton::middle:
    break;
  }
  return down ? PostedEventType::otherMouseDown : PostedEventType::otherMouseUp;
}

} // namespace

void EventInputInjector::pointerButton(const InputEvent::PointerButton& press) {
  cancelPencil();
  const Point point = screenPoint(press.x, press.y);
  lastPoint_ = point;
  if (press.down)
    pressedButtons_.insert(press.button);
  else
    pressedButtons_.erase(press.button);
  PostedEvent event;
  event.type = buttonEventType(press.button, press.down);
  event.mouseButton = static_cast<std::int64_t>(press.button);
  event.x = point.x;
  event.y = point.y;
  // Counts below 2 are posted as a single click; 2 and above pass unchanged.
  event.clickState = press.clickCount >= 2 ? press.clickCount : 1;
  event.flags = modifiers_;
  post(std::move(event));
}

// Releases a button at the last known point. It leaves pressedButtons_ alone because its callers
// are looping over that set and clear it afterwards.
void EventInputInjector::mouseUp(MouseButton button, std::uint64_t flags) {
  PostedEvent event;
  event.type = buttonEventType(button, false);
  event.mouseButton = static_cast<std::int64_t>(button);
  event.x = lastPoint_.x;
  event.y = lastPoint_.y;
  event.clickState = 1;
  event.flags = flags;
  post(std::move(event));
}

void EventInputInjector::scroll(const InputEvent::Scroll& scroll) {
  PostedEvent event;
  event.type = PostedEventType::scrollWheel;
  // The vertical amount goes to the first wheel and the horizontal to the second. Halves round
  // away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  event.wheel1 = roundWheel(scroll.dy);
  event.wheel2 = roundWheel(scroll.dx);
  event.wheel3 = 0;
  event.flags = modifiers_;
  post(std::move(event));
}

void EventInputInjector::key(const InputEvent::Key& key) {
  // Replaces the whole modifier state, which later pointer, scroll and pencil events then carry
  // until another key event or a release changes it.
  modifiers_ = eventFlags(key.modifiers);
  stage(stageMakingKeyEvent);
  PostedEvent event;
  event.type = key.down ? PostedEventType::keyDown : PostedEventType::keyUp;
  event.keyCode = key.keyCode;
  event.keyDown = key.down;
  event.keyboardType = keyboardTypeANSI;
  // Must be read before the set below changes: the first press finds the key absent and gives 0,
  // while a second press with no release between gives 1.
  event.autorepeat = key.down && heldKeys_.contains(key.keyCode) ? 1 : 0;
  if (key.down)
    heldKeys_.insert(key.keyCode);
  else
    heldKeys_.erase(key.keyCode);
  if (isModifierKeyCode(key.keyCode))
    event.type = PostedEventType::flagsChanged;
  event.flags = modifiers_;
  stage(stagePostingKeyEvent);
  post(std::move(event));
}

// Types characters of the US layout as real keys and sends runs of others as Unicode strings. For
// "aéb" it posts key a, then the text "é", then key b. Splitting at character boundaries keeps a
// base letter together with its combining accent, so the letter is not typed alone.
void EventInputInjector::text(const std::string& text) {
  const auto unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::u16string pending;
  auto each = [&](std::int32_t start, std::int32_t end) {
    const auto character = utf16(unicode.tempSubStringBetween(start, end));
    if (const auto key = usKey(character)) {
      // Waiting text goes out before the key, otherwise the characters would arrive out of order.
      unicodeText(pending);
      pending.clear();
      typedKey(key->first, key->second, character);
    } else {
      pending += character;
    }
  };
  if (U_SUCCESS(status) && characters) {
    characters->setText(unicode);
    std::int32_t start = characters->first();
    for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
      each(start, end);
    }
  } else {
    // Without the Unicode data every code point counts as one character.
    for (std::int32_t at = 0; at < unicode.length();) {
      const std::int32_t next = unicode.moveIndex32(at, 1);
      each(at, next);
      at = next;
    }
  }
  // Sends the run that reached the end of the text without a key after it.
  unicodeText(pending);
}

// Posts a press and a release. The flags hold Shift or nothing, not the session's modifiers, so a
// held Command does not turn typed text into a shortcut. heldKeys_ is untouched because the pair
// is complete in itself.
void EventInputInjector::typedKey(std::uint16_t keyCode, bool shift,
                                  const std::u16string& character) {
  for (const bool down : {true, false}) {
    stage(stageMakingTypedKey);
    PostedEvent event;
    event.type = down ? PostedEventType::keyDown : PostedEventType::keyUp;
    event.keyCode = keyCode;
    event.keyDown = down;
    event.keyboardType = keyboardTypeANSI;
    event.flags = shift ? EventFlags::shift : 0;
    event.unicode = character;
    post(std::move(event));
  }
}

// Empty text has no chunks and posts nothing, so callers need not check. Key code 0 is also that
// of "a"; the attached string is what carries the text.
void EventInputInjector::unicodeText(const std::u16string& text) {
  for (const auto& chunk : textChunks(text)) {
    for (const bool down : {true, false}) {
      stage(stageMakingTextEvent);
      PostedEvent event;
      event.type = down ? PostedEventType::keyDown : PostedEventType::keyUp;
      event.keyCode = 0;
      event.keyDown = down;
      event.keyboardType = keyboardTypeANSI;
      event.unicode = chunk;
      post(std::move(event));
    }
  }
}

// ---- pencil ------------------------------------------------------------------------------------

void EventInputInjector::cancelPencil() {
  if (!lastPencil_)
    return;
  // Works on a copy, because pencil resets lastPencil_ on the way out. The copy has the same tool,
  // so the tool check there does not call back into this method. The pencil is lifted where it was
  // last seen.
  PencilSample cancel = *lastPencil_;
  cancel.phase = PencilPhase::cancelled;
  cancel.pressure = 0;
  pencil(cancel);
}

// Runs the pencil's states: out of range, hovering, down. Hover, began, moved and ended post
// proximity entry, a move, left down, a drag, left up and proximity exit, in that order. Samples
// that do not fit the state, such as a move without a start, are ignored. lastPencil_ is set just
// while the pencil is in range, which is what cancelPencil relies on.
void EventInputInjector::pencil(const PencilSample& sample) {
  if (lastPencil_ && lastPencil_->tool != sample.tool) {
    // The old tool is lifted and leaves proximity before the new one acts.
    cancelPencil();
    if (sample.phase == PencilPhase::moved)
      return;
  }
  switch (sample.phase) {
  case PencilPhase::began: {
    if (pencilDown_)
      return;
    // The pencil tip presses the left button itself, so held mouse buttons are let go first.
    for (const auto button : pressedButtons_)
      mouseUp(button, modifiers_);
    pressedButtons_.clear();
    // A pencil that hovered before touching has already entered proximity and does not enter
    // twice.
    if (!pencilInRange_) {
      proximityEvent(sample, true);
      pencilInRange_ = true;
    }
    // Set before posting, because tabletMouseEvent reads it for the button state and pressure; the
    // down event would otherwise report no contact.
    pencilDown_ = true;
    tabletMouseEvent(PostedEventType::leftMouseDown, sample);
    lastPencil_ = sample;
    return;
  }
  case PencilPhase::moved:
    if (!pencilDown_)
      return;
    tabletMouseEvent(PostedEventType::leftMouseDragged, sample);
    lastPencil_ = sample;
    return;
  case PencilPhase::hover:
    if (pencilDown_)
      return;
    if (!pencilInRange_) {
      proximityEvent(sample, true);
      pencilInRange_ = true;
    }
    tabletMouseEvent(PostedEventType::mouseMoved, sample);
    lastPencil_ = sample;
    return;
  case PencilPhase::ended:
  case PencilPhase::cancelled:
  case PencilPhase::exited:
    if (!pencilInRange_)
      return;
    if (pencilDown_) {
      // Cleared before posting, so the release carries no button and zero pressure. The proximity
      // exit follows it, as the pencil must be up before it leaves.
      pencilDown_ = false;
      tabletMouseEvent(PostedEventType::leftMouseUp, sample);
    }
    proximityEvent(sample, false);
    pencilInRange_ = false;
    lastPencil_.reset();
    return;
  }
}

void EventInputInjector::tabletMouseEvent(PostedEventType type, const PencilSample& sample) {
  const Point point = screenPoint(sample.x, sample.y);
  lastPoint_ = point;
  PostedEvent event;
  event.type = type;
  event.x = point.x;
  event.y = point.y;
  event.mouseButton = 0;
  event.subtype = PostedEvent::tabletPointSubtype;
  event.clickState = 1;
  TabletPoint tablet;
  tablet.deviceID = tabletDeviceID_;
  // Scales unit values to the 16-bit range: 0.5 gives 32767.5, which rounds to 32768.
  tablet.pointX = roundAway(sample.x * 65535);
  tablet.pointY = roundAway(sample.y * 65535);
  tablet.pointZ = roundAway(sample.distance * 65535);
  tablet.buttons = pencilDown_ ? 1 : 0;
  tablet.pressure = pencilDown_ ? sample.pressure : 0;
  tablet.tiltX = sample.tiltX;
  tablet.tiltY = sample.tiltY;
  tablet.rotation = sample.rotation;
  event.mousePressure = tablet.pressure;
  event.tablet = tablet;
  event.flags = modifiers_;
  post(std::move(event));
}

// Announces the pencil entering or leaving range. The tool is named here and not in the point
// events, which is why a change of tool has to leave range and enter again. The device id matches
// the one in the point events.
void EventInputInjector::proximityEvent(const PencilSample& sample, bool entering) {
  const Point point = screenPoint(sample.x, sample.y);
  PostedEvent event;
  event.type = PostedEventType::tabletProximity;
  event.x = point.x;
  event.y = point.y;
  TabletProximity proximity;
  proximity.deviceID = tabletDeviceID_;
  proximity.systemTabletID = tabletDeviceID_;
  proximity.pointerID = 1;
  proximity.pointerType = sample.tool == PencilTool::eraser ? pointerTypeEraser : pointerTypePen;
  proximity.enterProximity = entering;
  proximity.capabilityMask = tabletCapabilities;
  event.proximity = proximity;
  event.flags = modifiers_;
  post(std::move(event));
}

void EventInputInjector::releaseEverything() {
  // Cleared first, so that the pencil's closing events are posted without modifiers.
  modifiers_ = 0;
  cancelPencil();
  for (const auto button : pressedButtons_)
    mouseUp(button, 0);
  pressedButtons_.clear();
  // Modifier keys are in this set as well and are released as flagsChanged, like their presses.
  // The sets are emptied after their loops, so a second call posts nothing.
  for (const auto keyCode : heldKeys_) {
    PostedEvent event;
    event.type =
        isModifierKeyCode(keyCode) ? PostedEventType::flagsChanged : PostedEventType::keyUp;
    event.keyCode = keyCode;
    event.keyDown = false;
    event.keyboardType = keyboardTypeANSI;
    event.flags = 0;
    post(std::move(event));
  }
  heldKeys_.clear();
  modifiers_ = 0;
}

} // namespace tamberlyn
