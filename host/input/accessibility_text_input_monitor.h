#pragma once
// The text-input monitor: polls the accessibility tree for the focused editable text field of the
// frontmost application and reports where it lies on the streamed display, only when that
// changes. Everything runs on its own queue; `start` and `stop` only enqueue work.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "platform/accessibility.h"
#include "platform/display_bounds.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class AccessibilityTextInputMonitor final
    : public TextInputMonitor,
      public std::enable_shared_from_this<AccessibilityTextInputMonitor> {
public:
  static constexpr std::string_view queueLabel = "com.vellacourt.tamberlyn.text-focus";
  static constexpr Duration pollInterval = std::chrono::milliseconds(150);
  static constexpr Duration messagingTimeout = std::chrono::milliseconds(100);

  struct Setup {
    std::shared_ptr<Executor> queue;
    std::shared_ptr<Accessibility> accessibility;
    // Bounds of a display in the pixels the accessibility frames use; nothing when unknown.
    std::function<std::optional<ScreenRect>(DisplayID)> displayBounds;
    // A fresh identifier per focused field; absent: a random UUID's text.
    std::function<std::string()> makeIdentifier;
  };

  static std::shared_ptr<AccessibilityTextInputMonitor> create(Setup setup);

  void start(DisplayID display, Callback onChange) override;
  void stop() override;

private:
  explicit AccessibilityTextInputMonitor(Setup setup);
  void tick();
  void publish(std::optional<TextInputFocus> focus, std::optional<AccessibilityElement> element);

  Setup setup_;
  TimerHandle timer_;
  std::optional<AccessibilityElement> lastElement_;
  std::optional<TextInputFocus> lastFocus_;
  bool hasPublished_ = false;
  DisplayID display_ = 0;
  Callback changed_;
};

} // namespace tamberlyn
