/*
 * The tests feed small input models with keys, focus changes and pencil samples, then compare
 * complete event lists or the resulting state, so a missing, extra or reordered event fails. Order
 * matters inside a test: the keyboard state, the pencil stream and the control input carry state
 * from call to call, and later lines rely on earlier ones. The helpers at the top build the
 * expected events, and at() builds the samples.
 */
#include "kit/protocol/key_chord.h"
#include "kit/protocol/pencil_input.h"
#include "kit/protocol/software_keyboard_state.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace tamberlyn {
namespace {

using E = InputEvent;
using Events = std::vector<InputEvent>;

// The modifiers are raw bits: the chords below show 1 for command and 8 for shift, so 9 is both.
E key(std::uint16_t code, bool down, std::uint32_t modifiers) {
  return E::Key{code, down, KeyModifiers(modifiers)};
}
E move(double x, double y) {
  return E::PointerMove{x, y};
}
E left(bool down, double x, double y, std::int64_t clicks = 1) {
  return E::PointerButton{MouseButton::left, down, x, y, clicks};
}
E right(bool down, double x, double y) {
  return E::PointerButton{MouseButton::right, down, x, y, 1};
}

TEST(KeyChord, PressReleaseAndModifierReleases) {
  const KeyModifiers none;
  // The third argument holds the modifiers already down. Command was not, so the chord ends with a
  // release of key 55, and that event carries the modifiers left after it, here 0.
  EXPECT_EQ(KeyChord::events(8, KeyModifiers::command, none),
            (Events{key(8, true, 1), key(8, false, 1), key(55, false, 0)}));
  EXPECT_EQ(KeyChord::events(8, KeyModifiers::command, KeyModifiers::command),
            (Events{key(8, true, 1), key(8, false, 1)}));
  // Caps lock is dropped from the chord, leaving 1 + 8 = 9. Only command is released, and its
  // release still carries 8 because shift was held beforehand.
  EXPECT_EQ(KeyChord::events(
                8, KeyModifiers{KeyModifiers::command, KeyModifiers::shift, KeyModifiers::capsLock},
                KeyModifiers::shift),
            (Events{key(8, true, 9), key(8, false, 9), key(55, false, 8)}));
  // Every modifier added: releases in the order command, option, control, shift.
  EXPECT_EQ(KeyChord::events(0, KeyModifiers(31u), none),
            (Events{key(0, true, 15), key(0, false, 15), key(55, false, 0), key(58, false, 0),
                    key(59, false, 0), key(56, false, 0)}));
}

TEST(SoftwareKeyboardState, FollowsFocusWithoutReopeningAClosedKeyboard) {
  SoftwareKeyboardState state;
  state.focusChanged(std::nullopt, false);
  EXPECT_FALSE(state.isVisible());
  state.focusChanged("a", false);
  EXPECT_TRUE(state.isVisible());
  // Hiding by hand lasts while the focus stays on this field; the move to "b" below shows the
  // keyboard again.
  state.setManualVisibility(false);
  state.focusChanged("a", false);
  EXPECT_FALSE(state.isVisible()); // the same field again keeps it hidden
  state.focusChanged("b", false);
  EXPECT_TRUE(state.isVisible());
  state.hardwareKeyboardChanged(true);
  EXPECT_FALSE(state.isVisible());
  state.hardwareKeyboardChanged(false);
  EXPECT_TRUE(state.isVisible());
  state.focusChanged(std::nullopt, false);
  EXPECT_FALSE(state.isVisible());
  state.hardwareKeyboardChanged(false);
  EXPECT_FALSE(state.isVisible()); // no field focused
  // The second argument says whether a hardware keyboard is attached, which outweighs a newly
  // focused field but not a request by hand.
  state.focusChanged("c", true);
  EXPECT_FALSE(state.isVisible()); // a hardware keyboard is there
  state.setManualVisibility(true);
  EXPECT_TRUE(state.isVisible());
}

// Only began and moved count as touching. They get 0.5 as the fourth argument and 0 as the last;
// the other phases, ended included, get 0 and 0.2.
PencilSample at(PencilPhase phase, double x, double y) {
  const bool touching = phase == PencilPhase::began || phase == PencilPhase::moved;
  return PencilSample(phase, x, y, touching ? 0.5 : 0, 0, 0, 0, touching ? 0 : 0.2);
}

// With false as the second argument of consume(), samples become pointer moves and left button
// changes. The press follows a move to the same point, so the pointer is there before the button
// goes down.
TEST(PencilInputStream, EmulatesTheMouseWithoutTabletSupport) {
  PencilInputStream stream;
  EXPECT_EQ(stream.consume(at(PencilPhase::began, 0.1, 0.2), false),
            (Events{move(0.1, 0.2), left(true, 0.1, 0.2)}));
  EXPECT_TRUE(stream.contactActive());
  // During a contact a second began and a hover produce nothing, so the button is pressed once.
  EXPECT_EQ(stream.consume(at(PencilPhase::began, 0.1, 0.2), false), Events{});
  EXPECT_EQ(stream.consume(at(PencilPhase::hover, 0.1, 0.2), false), Events{});
  EXPECT_EQ(stream.consume(at(PencilPhase::moved, 0.3, 0.2), false), (Events{move(0.3, 0.2)}));
  EXPECT_EQ(stream.consume(at(PencilPhase::ended, 0.3, 0.2), false),
            (Events{left(false, 0.3, 0.2)}));
  EXPECT_FALSE(stream.contactActive());
  EXPECT_EQ(stream.consume(at(PencilPhase::moved, 0.3, 0.2), false), Events{});
  EXPECT_EQ(stream.consume(at(PencilPhase::hover, 0.4, 0.4), false), (Events{move(0.4, 0.4)}));
  EXPECT_EQ(stream.consume(at(PencilPhase::exited, 0.4, 0.4), false), Events{}); // only hovering
  EXPECT_EQ(stream.consume(at(PencilPhase::exited, 0.4, 0.4), false), Events{}); // out of range
  // Leaving range while touching lets go of the button.
  stream.consume(at(PencilPhase::began, 0.5, 0.5), false);
  EXPECT_EQ(stream.consume(at(PencilPhase::exited, 0.5, 0.5), false),
            (Events{left(false, 0.5, 0.5)}));
  // Invalid samples change nothing.
  PencilSample bad = at(PencilPhase::began, 0.5, 0.5);
  bad.x = NAN;
  EXPECT_EQ(stream.consume(bad, false), Events{});
  EXPECT_FALSE(stream.contactActive());
}

TEST(PencilInputStream, ForwardsAcceptedSamplesWithTabletSupport) {
  PencilInputStream stream;
  const auto began = at(PencilPhase::began, 0.1, 0.2);
  // The sample is passed on whole instead of being split into mouse events, but the contact rules
  // stay: a repeated began or ended is dropped.
  EXPECT_EQ(stream.consume(began, true), (Events{E::Pencil{began}}));
  EXPECT_EQ(stream.consume(began, true), Events{});
  const auto ended = at(PencilPhase::ended, 0.1, 0.2);
  EXPECT_EQ(stream.consume(ended, true), (Events{E::Pencil{ended}}));
  EXPECT_EQ(stream.consume(ended, true), Events{});
  stream.consume(at(PencilPhase::began, 0.1, 0.2), true);
  stream.reset();
  EXPECT_FALSE(stream.contactActive());
}

TEST(PencilControlInput, TapsDoubleTapsAndTheirTiming) {
  PencilControlInput input;
  // One tap lasts 0.1 s and drifts by 0.005, too little for a drag. The click is sent only on
  // lifting, at the lifted position, so a tap at 0.5 clicks at 0.505. The events are move, move,
  // press, release, which puts the press at index 2.
  const auto tap = [&](double t, double x) {
    Events out = input.consume(at(PencilPhase::began, x, 0.5), t);
    for (const auto& e : input.consume(at(PencilPhase::moved, x + 0.005, 0.5), t + 0.05)) {
      out.push_back(e);
    }
    for (const auto& e : input.consume(at(PencilPhase::ended, x + 0.005, 0.5), t + 0.1)) {
      out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(tap(0, 0.5), (Events{move(0.5, 0.5), move(0.505, 0.5), left(true, 0.505, 0.5, 1),
                                 left(false, 0.505, 0.5, 1)}));
  const Events second = tap(0.3, 0.5);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2], left(true, 0.505, 0.5, 2));
  EXPECT_EQ(second[3], left(false, 0.505, 0.5, 2));
  EXPECT_EQ(tap(0.6, 0.5)[2], left(true, 0.505, 0.5, 1));  // a third tap starts over
  EXPECT_EQ(tap(1.01, 0.5)[2], left(true, 0.505, 0.5, 1)); // 0.41 s later
  EXPECT_EQ(tap(1.4, 0.52)[2], left(true, 0.525, 0.5, 1)); // too far from the last tap
  EXPECT_EQ(tap(1.0, 0.52)[2], left(true, 0.525, 0.5, 1)); // earlier than the last tap
}

TEST(PencilControlInput, DragsAndLongPress) {
  PencilControlInput input;
  input.consume(at(PencilPhase::began, 0.5, 0.5), 0);
  // The press is held back until the movement passes the threshold. 0.02 does, so the press comes
  // first, at the starting point 0.5, and then the move; otherwise the drag would grab whatever
  // lies at 0.52.
  EXPECT_EQ(input.consume(at(PencilPhase::moved, 0.52, 0.5), 0.1),
            (Events{left(true, 0.5, 0.5), move(0.52, 0.5)}));
  EXPECT_EQ(input.consume(at(PencilPhase::moved, 0.6, 0.5), 0.2), (Events{move(0.6, 0.5)}));
  EXPECT_EQ(input.hold(), Events{}); // no long press while dragging
  EXPECT_EQ(input.consume(at(PencilPhase::ended, 0.6, 0.5), 0.3), (Events{left(false, 0.6, 0.5)}));
  EXPECT_FALSE(input.contactActive());

  input.consume(at(PencilPhase::began, 0.2, 0.2), 1);
  input.consume(at(PencilPhase::moved, 0.203, 0.2), 1.1);
  // 0.003 is too little for a drag, so the contact can still become a long press. It right-clicks
  // at the latest position, 0.203, and does so once per contact.
  EXPECT_EQ(input.hold(), (Events{right(true, 0.203, 0.2), right(false, 0.203, 0.2)}));
  EXPECT_EQ(input.hold(), Events{});
  // The long press has used up the contact: moving only moves the pointer, and lifting adds no
  // left click.
  EXPECT_EQ(input.consume(at(PencilPhase::moved, 0.3, 0.2), 1.2), (Events{move(0.3, 0.2)}));
  EXPECT_EQ(input.consume(at(PencilPhase::ended, 0.3, 0.2), 1.3), Events{});

  // A cancelled touch is no tap and forgets the last one.
  input.consume(at(PencilPhase::began, 0.7, 0.7), 2);
  input.consume(at(PencilPhase::ended, 0.7, 0.7), 2.05);
  input.consume(at(PencilPhase::began, 0.7, 0.7), 2.1);
  EXPECT_EQ(input.consume(at(PencilPhase::cancelled, 0.7, 0.7), 2.15), Events{});
  // This comes 0.2 s after the first tap at the same place, so it would be a double tap had the
  // cancelled touch not cleared that one.
  input.consume(at(PencilPhase::began, 0.7, 0.7), 2.2);
  EXPECT_EQ(input.consume(at(PencilPhase::ended, 0.7, 0.7), 2.25)[0], left(true, 0.7, 0.7, 1));

  EXPECT_EQ(input.consume(at(PencilPhase::hover, 0.1, 0.1), 3), (Events{move(0.1, 0.1)}));
  // The threshold is a setting, not contact state, so reset() keeps it while dropping the open
  // contact.
  input.thresholdX = 0.1;
  input.consume(at(PencilPhase::began, 0.1, 0.1), 4);
  input.reset();
  EXPECT_FALSE(input.contactActive());
  EXPECT_EQ(input.thresholdX, 0.1);
  EXPECT_EQ(input.consume(at(PencilPhase::ended, 0.1, 0.1), 4.1), Events{});
}

// Tilt goes from 0 upright to 1 flat, and the azimuth splits it between x and y. An altitude of
// pi/4, half way, gives 0.5 along x at azimuth 0.
TEST(PencilGeometry, TiltFromAltitudeAndAzimuth) {
  constexpr double halfPi = std::numbers::pi / 2;
  EXPECT_EQ(PencilGeometry::tilt(halfPi, 0.7), (PencilTilt{0, 0}));
  EXPECT_EQ(PencilGeometry::tilt(2.0, 0.7), (PencilTilt{0, 0})); // treated as upright
  const auto flat = PencilGeometry::tilt(0, 0);
  EXPECT_DOUBLE_EQ(flat.x, 1);
  EXPECT_EQ(flat.y, 0);
  EXPECT_EQ(PencilGeometry::tilt(-1, 0), flat); // negative altitude clamps to flat
  const auto side = PencilGeometry::tilt(0, halfPi);
  EXPECT_EQ(side.x, 0); // cos(pi/2) is below the flush threshold
  EXPECT_DOUBLE_EQ(side.y, 1);
  const auto half = PencilGeometry::tilt(std::numbers::pi / 4, 0);
  EXPECT_DOUBLE_EQ(half.x, 0.5);
  EXPECT_EQ(PencilGeometry::tilt(0.5, NAN), (PencilTilt{0, 0}));
  EXPECT_EQ(PencilGeometry::tilt(INFINITY, 0), (PencilTilt{0, 0}));
}

TEST(PencilMode, RawValues) {
  for (const auto mode : allPencilModes) {
    EXPECT_EQ(pencilModeFromRawValue(rawValue(mode)), mode);
  }
  EXPECT_EQ(rawValue(PencilMode::drawing), "drawing");
  EXPECT_EQ(pencilModeFromRawValue("Control"), std::nullopt);
}

} // namespace
} // namespace tamberlyn
