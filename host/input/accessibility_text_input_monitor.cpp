/*
 * Finds the editable field that has keyboard focus and describes it by its centre and size in
 * fractions of the display. A repeating timer runs tick, which asks for the frontmost application,
 * its focused element, then that element's role, states and frame, stopping at the first answer
 * that settles the matter. "No field" is published as nothing, while a busy answer ends the tick
 * and leaves the last report standing.
 */
#include "host/input/accessibility_text_input_monitor.h"

#include "kit/protocol/json.h"

#include <algorithm>
#include <cmath>

namespace tamberlyn {
namespace {

bool isEditableRole(std::string_view role) {
  return role == AccessibilityRole::textField || role == AccessibilityRole::textArea ||
         role == AccessibilityRole::comboBox;
}

// Clamped to 0…1; a negative or undefined result is 0.
double clampUnit(double value) {
  // Written as a negation so that NaN, which fails every ordering test, also gives 0.
  if (!(value > 0))
    return 0;
  return std::min(value, 1.0);
}

// The comparisons are strict: frames that merely share an edge do not overlap, and an empty one
// overlaps nothing.
bool intersects(const ScreenRect& a, const ScreenRect& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < b.x + b.width &&
         b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

} // namespace

std::shared_ptr<AccessibilityTextInputMonitor> AccessibilityTextInputMonitor::create(Setup setup) {
  if (!setup.makeIdentifier)
    setup.makeIdentifier = [] { return Uuid::random().text(); };
  return std::shared_ptr<AccessibilityTextInputMonitor>(
      new AccessibilityTextInputMonitor(std::move(setup)));
}

AccessibilityTextInputMonitor::AccessibilityTextInputMonitor(Setup setup)
    : setup_(std::move(setup)) {}

void AccessibilityTextInputMonitor::start(DisplayID display, Callback onChange) {
  setup_.queue->post([weak = weak_from_this(), display, onChange = std::move(onChange)]() mutable {
    auto self = weak.lock();
    if (!self)
      return;
    self->display_ = display;
    self->changed_ = std::move(onChange);
    if (self->timer_.isArmed())
      return;
    self->timer_ = self->setup_.queue->every(Duration::zero(), pollInterval, Duration::zero(),
                                             [weak = self->weak_from_this()] {
                                               if (auto strong = weak.lock())
                                                 strong->tick();
                                             });
  });
}

void AccessibilityTextInputMonitor::stop() {
  setup_.queue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    self->timer_.cancel();
    // Forgetting the last report makes the next start publish afresh, even if the focus is still
    // the same.
    self->lastElement_.reset();
    self->lastFocus_.reset();
    self->hasPublished_ = false;
    self->changed_ = nullptr;
  });
}

void AccessibilityTextInputMonitor::tick() {
  if (!changed_)
    return;
  auto& ax = *setup_.accessibility;
  if (!ax.isTrusted()) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  const auto application = ax.frontmostApplication();
  if (!application)
    return;
  ax.setTimeout(*application, messagingTimeout);
  const auto focused = ax.focusedElement(*application);
  // Busy is not an answer, so the last report stays; publishing nothing here would make a focused
  // field seem to vanish for a tick.
  if (focused.isBusy())
    return;
  if (focused.status != AccessibilityStatus::value || !focused.value) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  const AccessibilityElement& element = *focused.value;
  ax.setTimeout(element, messagingTimeout);
  const auto role = ax.role(element);
  if (role.isBusy())
    return;
  if (!isEditableRole(role.value.value_or(""))) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  // Absent or unreadable states do not disqualify the element; only a plain "no" does.
  const auto enabled = ax.enabled(element);
  if (enabled.isBusy())
    return;
  if (enabled.value == false) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  const auto editable = ax.editable(element);
  if (editable.isBusy())
    return;
  if (editable.value == false) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  // A combo box must say plainly that its value can be set: an unreadable state counts as no here,
  // the reverse of the two checks above.
  if (*role.value == AccessibilityRole::comboBox) {
    const auto settable = ax.valueSettable(element);
    if (settable.isBusy())
      return;
    if (settable.value != true) {
      publish(std::nullopt, std::nullopt);
      return;
    }
  }
  const auto bounds = setup_.displayBounds ? setup_.displayBounds(display_) : std::nullopt;
  const auto position = ax.position(element);
  if (position.isBusy() || !position.value)
    return;
  const auto size = ax.size(element);
  if (size.isBusy() || !size.value)
    return;
  const ScreenRect b = bounds.value_or(ScreenRect{});
  const ScreenRect f{position.value->x, position.value->y, size.value->width, size.value->height};
  if (!(b.width > 0) || !(b.height > 0) || !intersects(f, b)) {
    publish(std::nullopt, std::nullopt);
    return;
  }
  TextInputFocus focus;
  // The same element keeps its identifier while it moves or resizes. If nothing was published in
  // between, the element was cleared too, so coming back to it makes a new identifier.
  focus.identifier = lastElement_ && *lastElement_ == element && lastFocus_
                         ? lastFocus_->identifier
                         : setup_.makeIdentifier();
  // For a display at x 1920 and 1000 wide, a field at x 2020 and 200 wide has its centre at (2020
  // + 100 - 1920) / 1000 = 0.2 and a width of 0.2.
  focus.x = clampUnit((f.x + f.width / 2 - b.x) / b.width);
  focus.y = clampUnit((f.y + f.height / 2 - b.y) / b.height);
  focus.width = f.width / b.width;
  focus.height = f.height / b.height;
  publish(std::move(focus), element);
}

void AccessibilityTextInputMonitor::publish(std::optional<TextInputFocus> focus,
                                            std::optional<AccessibilityElement> element) {
  // lastFocus_ is empty both before the first report and after a report of nothing. hasPublished_
  // tells the two apart, so a first "nothing" still goes out.
  if (hasPublished_ && focus == lastFocus_)
    return;
  hasPublished_ = true;
  lastElement_ = std::move(element);
  lastFocus_ = focus;
  if (changed_)
    changed_(focus);
}

} // namespace tamberlyn
