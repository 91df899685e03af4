#pragma once
// One finished system input event and the service that posts it. The input injector builds these
// events with every field the system's event model knows (type numbers as the system numbers
// them); a backend turns each into whatever its window system accepts, and a recording poster
// keeps them for tests.
#include <cstdint>
#include <optional>
#include <string>

namespace tamberlyn {

enum class PostedEventType : std::uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  scrollWheel = 22,
  tabletProximity = 24,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

// Event flags of the modifier keys.
namespace EventFlags {
inline constexpr std::uint64_t alphaShift = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
} // namespace EventFlags

// Fields of a pen sample on a tablet-point mouse event.
struct TabletPoint {
  std::int64_t deviceID = 0;
  std::int64_t pointX = 0; // normalised position × 65535
  std::int64_t pointY = 0;
  std::int64_t pointZ = 0; // hover distance × 65535
  std::int64_t buttons = 0;
  double pressure = 0;
  double tiltX = 0;
  double tiltY = 0;
  double rotation = 0;
  friend bool operator==(const TabletPoint&, const TabletPoint&) = default;
};

// Fields of a tablet proximity event.
struct TabletProximity {
  std::int64_t deviceID = 0;
  std::int64_t systemTabletID = 0;
  std::int64_t pointerID = 0;
  std::int64_t pointerType = 0; // 1 pen, 3 eraser
  bool enterProximity = false;
  std::int64_t capabilityMask = 0;
  friend bool operator==(const TabletProximity&, const TabletProximity&) = default;
};

struct PostedEvent {
  static constexpr std::int64_t tabletPointSubtype = 1;

  PostedEventType type = PostedEventType::mouseMoved;
  // Global coordinates of the pointer; absent for events that act where the pointer is.
  std::optional<double> x;
  std::optional<double> y;
  std::uint64_t flags = 0;
  // Mouse events.
  std::int64_t mouseButton = 0; // 0 left, 1 right, 2 centre
  std::optional<std::int64_t> clickState;
  std::int64_t subtype = 0;
  double mousePressure = 0;
  std::optional<TabletPoint> tablet;
  std::optional<TabletProximity> proximity;
  // Keyboard events (also flags-changed, which keeps whether the key went down).
  std::uint16_t keyCode = 0;
  bool keyDown = false;
  std::int64_t keyboardType = 0;
  std::int64_t autorepeat = 0;
  std::u16string unicode;
  // Scroll wheel in pixel units: wheel 1 vertical, wheel 2 horizontal.
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::int32_t wheel3 = 0;

  friend bool operator==(const PostedEvent&, const PostedEvent&) = default;
};

class EventPoster {
public:
  virtual ~EventPoster() = default;
  // Posts one event; a backend that cannot make it skips it silently. A backend may keep it in a
  // buffer until `flush`.
  virtual void post(const PostedEvent& event) = 0;
  // Sends what `post` left in a buffer on to the system; every batch of events ends with it.
  virtual void flush() {}
};

} // namespace tamberlyn
