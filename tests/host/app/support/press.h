#pragma once
// Presses a control the way a person can: only when it shows, is enabled and is the item the
// pointer would reach, and by a real event, so a test never presses what a user could not.
#include <gtest/gtest.h>

class QQuickItem;

namespace tamberlyn::testing {

enum class PressBy {
  mouse,        // a left click at the item's centre, through the window
  keyboard,     // focus, then Space, as a keyboard user presses a focused control
  screenReader, // the accessibility press (or toggle) action a screen reader triggers
};

// Succeeds when the press reached `target`: it emitted its own clicked (or toggled, tapped)
// signal. Fails, naming the item, when it is missing, hidden, transparent, disabled, outside the
// window, covered by another item or cannot take the press that way. Queued work is run after.
::testing::AssertionResult press(QQuickItem* target, PressBy by = PressBy::mouse);

// Runs the events a press or a host's change queues (queued signals can queue more).
void settleEvents();

// Whether `item` shows: it and every item above it visible and not fully transparent.
bool shows(const QQuickItem* item);

// Waits (on Qt's events, at most the view deadline) until `item` shows: a page fading in after a
// change of section is pressed once it is there. Fails naming the item.
[[nodiscard]] ::testing::AssertionResult showsSoon(const QQuickItem* item);

} // namespace tamberlyn::testing
