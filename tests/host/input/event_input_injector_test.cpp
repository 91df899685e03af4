// The input injector against a recording poster: which events it posts, with which fields, and
// the state it keeps between them.
#include "host/input/event_input_injector.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using T = PostedEventType;

// Keeps what the injector posts in a list, so tests can compare event sequences and their fields.
// Tests send input through the fixture and then read this list. The injector remembers held
// buttons and keys, the last key flags and the pencil between events, so a test often clears the
// list midway while that state carries on. Flushes are noted as positions in the list, which shows
// where a batch went out.
class RecordingPoster final : public EventPoster {
public:
  void post(const PostedEvent& event) override { events.push_back(event); }
  void flush() override { flushes.push_back(events.size()); }
  std::vector<PostedEvent> events;
  // How many events had been posted at each flush.
  std::vector<std::size_t> flushes;
};

class InjectorTest : public ::testing::Test {
protected:
  InjectorTest() { make(); }

  // The fixture keeps its own reference to the poster so that it can read the events after the
  // injector has taken the setup. The injector starts with nothing held.
  void make() {
    poster = std::make_shared<RecordingPoster>();
    EventInputInjector::Setup setup;
    setup.poster = poster;
    setup.displayBounds = [this](DisplayID id) -> std::optional<ScreenRect> {
      // Noted so that a test can check which display the injector asked about.
      askedFor.push_back(id);
      if (id == 9)
        return ScreenRect{1920, 0, 1280, 800};
      return ScreenRect{0, 0, 1920, 1080};
    };
    // A fixed ID, so the proximity events can be compared with a known number.
    setup.tabletDeviceID = 20000;
    setup.setStage = [this](std::string_view text) { stages.emplace_back(text); };
    injector = std::make_unique<EventInputInjector>(std::move(setup));
  }

  std::vector<T> types() const {
    std::vector<T> out;
    for (const auto& e : poster->events)
      out.push_back(e.type);
    return out;
  }

  void handle(InputEvent event) { injector->handle(event); }
  static InputEvent move(double x, double y) { return InputEvent::PointerMove{x, y}; }
  // Presses happen at the middle of the display, which is x 959.5 on the default one.
  static InputEvent button(MouseButton b, bool down, std::int64_t clicks = 1) {
    return InputEvent::PointerButton{b, down, 0.5, 0.5, clicks};
  }
  static InputEvent key(std::uint16_t code, bool down, KeyModifiers m = {}) {
    return InputEvent::Key{code, down, m};
  }
  static InputEvent pencil(PencilPhase phase, PencilTool tool = PencilTool::pen,
                           double pressure = 0) {
    // Only began and moved count as contact. In other phases the given pressure is replaced by 0
    // and the height is 0.5, which comes out as pointZ.
    const bool touching = phase == PencilPhase::began || phase == PencilPhase::moved;
    return InputEvent::Pencil{PencilSample(phase, 0.25, 0.75, touching ? pressure : 0, 0.1, -0.2,
                                           30, touching ? 0 : 0.5, tool)};
  }

  std::shared_ptr<RecordingPoster> poster;
  std::unique_ptr<EventInputInjector> injector;
  std::vector<DisplayID> askedFor;
  std::vector<std::string> stages;
};

TEST_F(InjectorTest, NormalisedPointsMapOntoTheDisplaysPixelsClamped) {
  struct Case {
    double x, y, px, py;
  };
  // Points scale by the size less one, so 1 lands on the last pixel, 1919, and not on 1920, which
  // is outside. The middle is 0.5 × 1919 = 959.5, and 1.7 is clamped to 1 first.
  const Case cases[] = {{0, 0, 0, 0},
                        {1, 1, 1919, 1079},
                        {0.5, 0.5, 959.5, 539.5},
                        {1.7, 0.5, 1919, 539.5},
                        {-0.3, 0, 0, 0}};
  for (const auto& c : cases) {
    handle(move(c.x, c.y));
    EXPECT_EQ(poster->events.back().x, c.px) << c.x;
    EXPECT_EQ(poster->events.back().y, c.py) << c.y;
    EXPECT_EQ(poster->events.back().type, T::mouseMoved);
    EXPECT_FALSE(poster->events.back().clickState);
  }
  // Bounds are read anew for every event, from the display last set.
  injector->setDisplayID(9);
  handle(move(1, 1));
  EXPECT_EQ(askedFor.back(), 9u);
  // The second display starts at x 1920, and its last pixel is 1280 - 1 = 1279 further on.
  EXPECT_EQ(poster->events.back().x, 1920 + 1279);
  EXPECT_EQ(poster->events.back().y, 799);
}

TEST_F(InjectorTest, DragTypeFollowsTheButtonsHeldLeftFirst) {
  handle(button(MouseButton::right, true));
  handle(button(MouseButton::left, true));
  handle(move(0.1, 0.1));
  // The right button went down first, yet left wins: the choice follows a fixed order of buttons,
  // not the order of pressing.
  EXPECT_EQ(poster->events.back().type, T::leftMouseDragged);
  EXPECT_EQ(poster->events.back().mouseButton, 0);
  handle(button(MouseButton::left, false));
  handle(move(0.1, 0.1));
  EXPECT_EQ(poster->events.back().type, T::rightMouseDragged);
  EXPECT_EQ(poster->events.back().mouseButton, 1);
  handle(button(MouseButton::right, false));
  handle(button(MouseButton::middle, true));
  handle(move(0.1, 0.1));
  EXPECT_EQ(poster->events.back().type, T::otherMouseDragged);
  EXPECT_EQ(poster->events.back().mouseButton, 2);
}

TEST_F(InjectorTest, ButtonsCarryTypeNumberAndClickState) {
  struct Case {
    MouseButton button;
    bool down;
    std::int64_t clicks;
    T type;
    std::int64_t number, clickState;
  };
  // Left, right and middle are numbered 0, 1 and 2, and the click count passes through unchanged
  // for presses and releases.
  const Case cases[] = {
      {MouseButton::left, true, 3, T::leftMouseDown, 0, 3},
      {MouseButton::left, false, 1, T::leftMouseUp, 0, 1},
      {MouseButton::right, true, 2, T::rightMouseDown, 1, 2},
      {MouseButton::right, false, 1, T::rightMouseUp, 1, 1},
      {MouseButton::middle, true, 1, T::otherMouseDown, 2, 1},
      {MouseButton::middle, false, 1, T::otherMouseUp, 2, 1},
  };
  for (const auto& c : cases) {
    handle(button(c.button, c.down, c.clicks));
    const auto& e = poster->events.back();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.mouseButton, c.number);
    EXPECT_EQ(e.clickState, c.clickState);
    EXPECT_EQ(e.x, 959.5);
  }
}

TEST_F(InjectorTest, ScrollRoundsHalvesAwayFromZeroWithoutALocation) {
  handle(key(56, true, {KeyModifiers::shift}));
  handle(InputEvent::Scroll{2.5, -2.5});
  const auto& e = poster->events.back();
  EXPECT_EQ(e.type, T::scrollWheel);
  // The first wheel is the vertical one and takes the second scroll value, -2.5. Rounding halves
  // to even would give -2 and 2 instead of -3 and 3.
  EXPECT_EQ(e.wheel1, -3);
  EXPECT_EQ(e.wheel2, 3);
  EXPECT_EQ(e.wheel3, 0);
  EXPECT_FALSE(e.x);
  EXPECT_EQ(e.flags, EventFlags::shift); // the last key event's modifiers
}

TEST_F(InjectorTest, KeysRepeatWhileHeldAndModifierCodesChangeFlags) {
  handle(key(0, true, {KeyModifiers::command, KeyModifiers::option}));
  handle(key(0, true, {KeyModifiers::command, KeyModifiers::option}));
  handle(key(0, false));
  handle(key(56, true, {KeyModifiers::shift}));
  handle(key(57, true, {KeyModifiers::capsLock}));
  ASSERT_EQ(poster->events.size(), 5u);
  EXPECT_EQ(poster->events[0].autorepeat, 0);
  // Key 0 was already held when it came down again, so the injector marks the second press as a
  // repeat.
  EXPECT_EQ(poster->events[1].autorepeat, 1);
  EXPECT_EQ(poster->events[0].flags, EventFlags::command | EventFlags::alternate);
  EXPECT_EQ(poster->events[0].keyboardType, 40);
  EXPECT_EQ(poster->events[2].type, T::keyUp);
  // A key event takes its flags from its own modifiers, not from those of the press, and this
  // release named none.
  EXPECT_EQ(poster->events[2].flags, 0u);
  EXPECT_EQ(poster->events[3].type, T::flagsChanged);
  // A flags change has no down or up in its type, so this field tells whether the modifier was
  // pressed or let go.
  EXPECT_TRUE(poster->events[3].keyDown);
  EXPECT_EQ(poster->events[4].type, T::keyDown); // Caps Lock is a plain key
  // Shift is still held here, but the flags show only what this event named.
  EXPECT_EQ(poster->events[4].flags, EventFlags::alphaShift);
  // Key 0 was released. Caps Lock stays in the set although it was posted as a plain key.
  EXPECT_EQ(injector->heldKeys(), (std::set<std::uint16_t>{56, 57}));
  // Pointer events carry the flags of the last key event.
  handle(move(0, 0));
  EXPECT_EQ(poster->events.back().flags, EventFlags::alphaShift);
}

TEST_F(InjectorTest, TextTypesTableCharactersAsKeysAndTheRestAsUnicode) {
  handle(InputEvent::Text{"H\xc3\xa9!"});
  ASSERT_EQ(poster->events.size(), 6u);
  struct Want {
    T type;
    std::uint16_t code;
    std::uint64_t flags;
    std::u16string text;
  };
  // H and the exclamation mark are in the key table and use their own codes with shift. The
  // accented letter is not, so it goes out under code 0 with its text carried as Unicode.
  const Want want[] = {{T::keyDown, 4, EventFlags::shift, u"H"},
                       {T::keyUp, 4, EventFlags::shift, u"H"},
                       {T::keyDown, 0, 0, u"\u00e9"},
                       {T::keyUp, 0, 0, u"\u00e9"},
                       {T::keyDown, 18, EventFlags::shift, u"!"},
                       {T::keyUp, 18, EventFlags::shift, u"!"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(poster->events[i].type, want[i].type) << i;
    EXPECT_EQ(poster->events[i].keyCode, want[i].code) << i;
    EXPECT_EQ(poster->events[i].flags, want[i].flags) << i;
    EXPECT_EQ(poster->events[i].unicode, want[i].text) << i;
    EXPECT_EQ(poster->events[i].keyboardType, 40) << i;
  }
  // Typed characters are pressed and released within the one call, so a later release of held keys
  // has nothing of them to lift.
  EXPECT_TRUE(injector->heldKeys().empty());
  // The stage is set once for each of the six events, and its words tell a table key from a
  // Unicode event.
  EXPECT_EQ(stages, (std::vector<std::string>{"making a typed key", "making a typed key",
                                              "making a text event", "making a text event",
                                              "making a typed key", "making a typed key"}));
}

TEST_F(InjectorTest, TheUsTableHoldsThePrintableAsciiAndNothingElse) {
  int found = 0;
  // The range goes past ASCII on purpose: control characters, DEL at 0x7f and accented letters
  // have to be missing from the table.
  for (char16_t c = 0; c < 0x200; ++c) {
    const auto key = EventInputInjector::usKey(std::u16string(1, c));
    EXPECT_EQ(key.has_value(), c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    found += key ? 1 : 0;
  }
  // From 0x20 up to but not including 0x7f is 127 - 32 = 95 characters.
  EXPECT_EQ(found, 95);
  // The pair holds the key code and whether shift is needed. Code 0 is a real key here, so only an
  // empty optional means that a character is missing.
  EXPECT_EQ(EventInputInjector::usKey(u"a"), (std::pair<std::uint16_t, bool>{0, false}));
  EXPECT_EQ(EventInputInjector::usKey(u"~"), (std::pair<std::uint16_t, bool>{50, true}));
  EXPECT_EQ(EventInputInjector::usKey(u" "), (std::pair<std::uint16_t, bool>{49, false}));
  // A letter with a combining accent is one character, not in the table.
  EXPECT_FALSE(EventInputInjector::usKey(u"e\u0301"));
}

TEST_F(InjectorTest, UnicodeTextIsChunkedWithoutSplittingSurrogatePairs) {
  struct Case {
    std::u16string text;
    std::vector<std::size_t> sizes;
  };
  const std::u16string e(1, u'\u00e9');
  // A chunk holds at most 20 UTF-16 units. The emoji's two halves are units 20 and 21, so a cut at
  // 20 would part them. The first chunk stops at 19, and the second holds the pair and the last
  // letter, 3 units.
  std::u16string astralAt20(19, u'\u00e9');
  astralAt20 += u"\U0001F600";
  astralAt20 += e;
  // Exactly 20 units stay in one chunk without an empty one after it, and empty text gives no
  // chunk at all.
  const Case cases[] = {
      {std::u16string(45, u'\u00e9'), {20, 20, 5}},
      {astralAt20, {19, 3}},
      {std::u16string(20, u'\u00e9'), {20}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : EventInputInjector::textChunks(c.text))
      sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Through the injector: every posted chunk is whole text.
  std::string text;
  // The letter is two bytes in UTF-8 but one UTF-16 unit, so these 38 bytes count as 19 towards
  // the limit.
  for (int i = 0; i < 19; ++i)
    text += "\xc3\xa9";
  text += "\xf0\x9f\x98\x80";
  handle(InputEvent::Text{text});
  // Two chunks, each with a down and an up, make four events, so index 2 is the second chunk's
  // down.
  ASSERT_EQ(poster->events.size(), 4u);
  EXPECT_EQ(poster->events[0].unicode.size(), 19u);
  EXPECT_EQ(poster->events[2].unicode, u"\U0001F600");
}

TEST_F(InjectorTest, PencilStrokePostsProximityAndTabletEvents) {
  handle(pencil(PencilPhase::hover));
  handle(pencil(PencilPhase::began, PencilTool::pen, 0.6));
  handle(pencil(PencilPhase::moved, PencilTool::pen, 0.7));
  handle(pencil(PencilPhase::ended));
  // The first hover brings the pen into range, so proximity is posted before the pointer moves.
  // The end of the stroke lifts the button and then takes the pen out of range.
  EXPECT_EQ(types(), (std::vector<T>{T::tabletProximity, T::mouseMoved, T::leftMouseDown,
                                     T::leftMouseDragged, T::leftMouseUp, T::tabletProximity}));
  // These references point into the poster's vector, so no further event may be posted while they
  // are in use.
  const auto& enter = poster->events[0];
  ASSERT_TRUE(enter.proximity);
  EXPECT_TRUE(enter.proximity->enterProximity);
  EXPECT_EQ(enter.proximity->pointerType, 1);
  EXPECT_EQ(enter.proximity->capabilityMask, 10183);
  EXPECT_EQ(enter.proximity->deviceID, 20000);
  EXPECT_EQ(enter.proximity->systemTabletID, 20000);
  const auto& hover = poster->events[1];
  ASSERT_TRUE(hover.tablet);
  EXPECT_EQ(hover.subtype, 1);
  EXPECT_EQ(hover.tablet->pointX, 16384); // 0.25 × 65535 = 16383.75
  // 0.75 × 65535 = 49151.25 rounds down.
  EXPECT_EQ(hover.tablet->pointY, 49151);
  EXPECT_EQ(hover.tablet->pointZ, 32768); // 0.5 × 65535 rounds away from zero
  EXPECT_EQ(hover.tablet->buttons, 0);
  EXPECT_EQ(hover.tablet->rotation, 30);
  const auto& down = poster->events[2];
  EXPECT_EQ(down.tablet->buttons, 1);
  EXPECT_EQ(down.tablet->pressure, 0.6);
  // Pressure goes into the mouse field as well as the tablet one, and both have to agree.
  EXPECT_EQ(down.mousePressure, 0.6);
  EXPECT_EQ(down.x, 0.25 * 1919);
  const auto& up = poster->events[4];
  EXPECT_EQ(up.tablet->buttons, 0);
  EXPECT_EQ(up.tablet->pressure, 0);
  EXPECT_FALSE(poster->events[5].proximity->enterProximity);
  EXPECT_FALSE(injector->pencilInRange());
}

TEST_F(InjectorTest, MouseInputAndToolChangesEndThePencilFirst) {
  handle(pencil(PencilPhase::began, PencilTool::pen, 0.5));
  handle(move(0.9, 0.9));
  // The move must find no stroke under way, so the pen's button is lifted and its proximity ended
  // before the pointer goes to the new place.
  EXPECT_EQ(types(), (std::vector<T>{T::tabletProximity, T::leftMouseDown, T::leftMouseUp,
                                     T::tabletProximity, T::mouseMoved}));
  // The pen lifted by the move is gone: a moved sample alone does nothing.
  poster->events.clear();
  handle(pencil(PencilPhase::moved, PencilTool::pen, 0.5));
  EXPECT_TRUE(poster->events.empty());

  // The eraser while the pen is down: the pen ends, then the eraser enters.
  handle(pencil(PencilPhase::began, PencilTool::pen, 0.5));
  poster->events.clear();
  handle(pencil(PencilPhase::began, PencilTool::eraser, 0.5));
  // The first proximity event takes the pen away and the second brings the eraser in. The types
  // look alike, so the pointer types checked below, 1 and then 3, tell them apart.
  EXPECT_EQ(types(), (std::vector<T>{T::leftMouseUp, T::tabletProximity, T::tabletProximity,
                                     T::leftMouseDown}));
  EXPECT_EQ(poster->events[1].proximity->pointerType, 1);
  EXPECT_EQ(poster->events[2].proximity->pointerType, 3);
  // A pen `moved` while the eraser is down: the eraser ends and the sample is dropped.
  poster->events.clear();
  handle(pencil(PencilPhase::moved, PencilTool::pen, 0.5));
  // Only began puts a tool down, so a moved sample from another tool ends the current stroke
  // without starting a new one.
  EXPECT_EQ(types(), (std::vector<T>{T::leftMouseUp, T::tabletProximity}));
  EXPECT_FALSE(injector->pencilDown());
}

TEST_F(InjectorTest, PencilBeganReleasesHeldButtons) {
  handle(button(MouseButton::left, true));
  poster->events.clear();
  handle(pencil(PencilPhase::began, PencilTool::pen, 0.5));
  // The mouse's left button is lifted first because the pencil's contact is itself a left press,
  // which would otherwise come while that button is down.
  EXPECT_EQ(types(), (std::vector<T>{T::leftMouseUp, T::tabletProximity, T::leftMouseDown}));
  // A second began while down is ignored.
  handle(pencil(PencilPhase::began, PencilTool::pen, 0.5));
  EXPECT_EQ(poster->events.size(), 3u);
}

TEST_F(InjectorTest, ReleaseAllLiftsButtonsThenKeysInAscendingOrder) {
  handle(key(56, true, {KeyModifiers::shift}));
  handle(key(0, true, {KeyModifiers::shift}));
  handle(button(MouseButton::left, true));
  poster->events.clear();
  injector->releaseAll();
  // Buttons come first, then keys by code: 0 goes before 56 although 56 was pressed first. Code 56
  // is a modifier, so its release is a flags change.
  EXPECT_EQ(types(), (std::vector<T>{T::leftMouseUp, T::keyUp, T::flagsChanged}));
  EXPECT_EQ(poster->events[1].keyCode, 0);
  EXPECT_EQ(poster->events[2].keyCode, 56);
  EXPECT_FALSE(poster->events[2].keyDown);
  // The flags are cleared before the first release, so even the button's release no longer carries
  // shift.
  for (const auto& e : poster->events)
    EXPECT_EQ(e.flags, 0u);
  EXPECT_EQ(poster->events[0].clickState, 1);
  EXPECT_TRUE(injector->heldKeys().empty());
  // Nothing is left to release, and the pointer no longer drags.
  poster->events.clear();
  // The input event takes the same path as the method, and with nothing held it posts nothing.
  handle(InputEvent::ReleaseAll{});
  EXPECT_TRUE(poster->events.empty());
  handle(move(0, 0));
  EXPECT_EQ(poster->events.back().type, T::mouseMoved);
  EXPECT_EQ(poster->events.back().flags, 0u);
}

TEST_F(InjectorTest, EventsGoOutAtOnceAndABatchAfterItsLastEvent) {
  handle(move(0.5, 0.5));
  EXPECT_EQ(poster->flushes, (std::vector<std::size_t>{1}));
  injector->handleInBatch(move(0.1, 0.1));
  injector->handleInBatch(button(MouseButton::left, true));
  injector->handleInBatch(button(MouseButton::left, false));
  // The three batched events have been posted but not flushed, so the list of flushes still has
  // only the single move.
  EXPECT_EQ(poster->flushes, (std::vector<std::size_t>{1}));
  injector->flush();
  // One event from the move and three from the batch make four at the second flush.
  EXPECT_EQ(poster->flushes, (std::vector<std::size_t>{1, 4}));
  // What a release lifts goes out with it.
  injector->handleInBatch(key(0x38, true));
  injector->releaseAll();
  ASSERT_EQ(poster->events.size(), 6u);
  // The batched press was still unflushed. The release adds its own event and flushes both, taking
  // the count from 4 to 6.
  EXPECT_EQ(poster->flushes, (std::vector<std::size_t>{1, 4, 6}));
}

TEST_F(InjectorTest, LoginWindowStagesWrapEveryKeyEvent) {
  handle(key(4, true));
  // The stage changes twice for one key event, before it is made and before it is posted, so the
  // last stage set tells which step was under way.
  EXPECT_EQ(stages, (std::vector<std::string>{"making a key event", "posting a key event"}));
}

TEST(InjectorDeviceID, TabletDeviceIDsAreDrawnFromTheUpperRange) {
  for (int i = 0; i < 64; ++i) {
    // An empty setup names no device ID, so the injector draws one itself. There is no poster
    // either, so no input may be sent to it.
    EventInputInjector injector({});
    // The range runs from 2^14 to 2^15 - 1, the upper half of the positive 16-bit numbers. The
    // draw is repeated because a single one could land inside by chance.
    EXPECT_GE(injector.tabletDeviceID(), 16384);
    EXPECT_LE(injector.tabletDeviceID(), 32767);
  }
}

} // namespace
} // namespace tamberlyn
