#pragma once
// The input injector: turns a session's remote input into system events handed to an
// `EventPoster`, keeping the state that makes the posted stream consistent (buttons and keys held,
// modifier flags, whether the pencil touches or hovers) so that everything down can be released
// when the session ends. Confined to the session's input queue; no lock.
#include "host/core/services/screen_media.h"
#include "platform/display_bounds.h"
#include "platform/event_poster.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlyn {

class EventInputInjector final : public InputInjector {
public:
  // The display id that stands for the main display, whatever its own id.
  static constexpr DisplayID mainDisplayID = 0;

  // Stage texts the login-window watchdog logs when a queue is stuck while posting.
  static constexpr std::string_view stageMakingKeyEvent = "making a key event";
  static constexpr std::string_view stagePostingKeyEvent = "posting a key event";
  static constexpr std::string_view stageMakingTypedKey = "making a typed key";
  static constexpr std::string_view stageMakingTextEvent = "making a text event";

  // A chunk of typed text is at most this many UTF-16 units.
  static constexpr std::size_t textChunkUnits = 20;

  struct Setup {
    std::shared_ptr<EventPoster> poster;
    // Bounds of a display in global coordinates; nothing for an unknown display.
    std::function<std::optional<ScreenRect>(DisplayID)> displayBounds;
    // Set in the login-window role only: records the step of key posting for the watchdog.
    std::function<void(std::string_view)> setStage;
    // Absent: drawn from the system random source in 16384…32767.
    std::optional<std::int64_t> tabletDeviceID;
    DisplayID displayID = mainDisplayID;
  };

  explicit EventInputInjector(Setup setup);

  void setDisplayID(DisplayID display) override { displayID_ = display; }
  void handle(const InputEvent& event) override;
  void handleInBatch(const InputEvent& event) override;
  void flush() override;
  void releaseAll() override;

  // The flags of a set of modifiers.
  static std::uint64_t eventFlags(KeyModifiers modifiers);
  // Whether a key code is posted as a flags-changed event.
  static bool isModifierKeyCode(std::uint16_t keyCode);
  // The key code and whether it needs Shift, for one printable ASCII character.
  static std::optional<std::pair<std::uint16_t, bool>> usKey(std::u16string_view character);
  // Cuts UTF-16 text into chunks of at most `textChunkUnits`, never between the two halves of a
  // surrogate pair.
  static std::vector<std::u16string> textChunks(std::u16string_view text);

  DisplayID displayID() const { return displayID_; }
  std::int64_t tabletDeviceID() const { return tabletDeviceID_; }
  const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
  bool pencilDown() const { return pencilDown_; }
  bool pencilInRange() const { return pencilInRange_; }

private:
  struct Point {
    double x = 0;
    double y = 0;
  };

  Point screenPoint(double x, double y) const;
  void post(PostedEvent event);
  void stage(std::string_view text);
  void cancelPencil();
  void pencil(const PencilSample& sample);
  void tabletMouseEvent(PostedEventType type, const PencilSample& sample);
  void proximityEvent(const PencilSample& sample, bool entering);
  void mouseUp(MouseButton button, std::uint64_t flags);
  void pointerMove(const InputEvent::PointerMove& move);
  void pointerButton(const InputEvent::PointerButton& press);
  void scroll(const InputEvent::Scroll& scroll);
  void key(const InputEvent::Key& key);
  void text(const std::string& text);
  void typedKey(std::uint16_t keyCode, bool shift, const std::u16string& character);
  void unicodeText(const std::u16string& text);
  void releaseEverything();

  std::shared_ptr<EventPoster> poster_;
  std::function<std::optional<ScreenRect>(DisplayID)> displayBounds_;
  std::function<void(std::string_view)> setStage_;
  DisplayID displayID_;
  std::set<MouseButton> pressedButtons_;
  Point lastPoint_;
  std::uint64_t modifiers_ = 0;
  std::set<std::uint16_t> heldKeys_; // ordered: released in ascending order
  bool pencilDown_ = false;
  bool pencilInRange_ = false;
  std::optional<PencilSample> lastPencil_;
  std::int64_t tabletDeviceID_;
};

// The injector over a poster that caches each display's bounds (`bounds(id)`,
// `forgetBounds()`). Every streaming run maps the injector anew: the monitors it captures may have
// changed without the desktop saying so, so the cached bounds go with each new mapping.
template <typename Poster> class BoundsCachingInputInjector final : public InputInjector {
public:
  BoundsCachingInputInjector(std::shared_ptr<Poster> poster,
                             std::function<void(std::string_view)> setStage = {})
      : poster_(std::move(poster)), injector_([&] {
          EventInputInjector::Setup setup;
          setup.poster = poster_;
          setup.displayBounds = [poster = poster_.get()](DisplayID id) {
            return poster->bounds(id);
          };
          setup.setStage = std::move(setStage);
          return setup;
        }()) {}

  void setDisplayID(DisplayID display) override {
    poster_->forgetBounds();
    injector_.setDisplayID(display);
  }
  void handle(const InputEvent& event) override { injector_.handle(event); }
  void handleInBatch(const InputEvent& event) override { injector_.handleInBatch(event); }
  void flush() override { injector_.flush(); }
  void releaseAll() override { injector_.releaseAll(); }

private:
  std::shared_ptr<Poster> poster_;
  EventInputInjector injector_;
};

} // namespace tamberlyn
