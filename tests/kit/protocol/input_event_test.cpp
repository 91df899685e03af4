/*
 * Checks which input events are accepted from a peer as JSON and which may be encoded for one. Two
 * kinds of refusal are kept apart: text that can't be read as an event, and an event that reads
 * well but holds a value out of range. Further tests cover the limits on text length and payload
 * size, and the way from event to bytes and back. Encoding applies the same range checks as
 * decoding, so neither direction lets an invalid event through.
 */
#include "kit/protocol/input_event.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using E = InputEvent;

enum class Outcome { ok, invalidInput, decodeError };

// Turns the two exception types into table values. Any other exception escapes and fails the test.
Outcome decodeOutcome(std::string_view text) {
  try {
    InputCoding::decode(asBytes(text));
    return Outcome::ok;
  } catch (const InputCoding::Error& error) {
    EXPECT_EQ(error.failure(), InputCoding::Failure::invalidInput);
    return Outcome::invalidInput;
  } catch (const JsonDecodeError&) {
    return Outcome::decodeError;
  }
}

// A missing field, a wrong JSON type, an unknown enum value or a name in the wrong case is a
// decode error. So is an object with no event or with two. Unknown extra fields inside an event
// are ignored.
TEST(InputCoding, PeerTextsTable) {
  // A number that doesn't fit its field is a decode error, while one that fits but has no meaning
  // is invalid input: modifiers 31 is fine, 32 is invalid, and 4294967296 exceeds 32 bits. Scroll
  // distances must still fit a signed 32-bit integer after rounding, so 2147483647.4 passes and
  // 2147483647.5 doesn't. A pencil sample in the moved phase must have distance 0.
  const std::pair<std::string_view, Outcome> table[] = {
      {R"({"pointerMove":{"x":1,"y":0}})", Outcome::ok},
      {R"({"pointerMove":{"y":0.25,"x":0.5,"extra":[1]}})", Outcome::ok},
      {R"({"pointerMove":{"x":1.0000001,"y":0}})", Outcome::invalidInput},
      {R"({"pointerMove":{"x":-0.0001,"y":0}})", Outcome::invalidInput},
      {R"({"pointerMove":{"x":0.5}})", Outcome::decodeError},
      {R"({"pointerMove":{"x":"0.5","y":0}})", Outcome::decodeError},
      {R"({"pointerButton":{"button":0,"down":true,"x":0.5,"y":0.25,"clickCount":1}})",
       Outcome::ok},
      {R"({"pointerButton":{"button":2,"down":false,"x":0,"y":1,"clickCount":3}})", Outcome::ok},
      {R"({"pointerButton":{"button":0,"down":true,"x":0.5,"y":0.25,"clickCount":0}})",
       Outcome::invalidInput},
      {R"({"pointerButton":{"button":0,"down":true,"x":0.5,"y":0.25,"clickCount":4}})",
       Outcome::invalidInput},
      {R"({"pointerButton":{"button":3,"down":true,"x":0.5,"y":0.25,"clickCount":1}})",
       Outcome::decodeError},
      {R"({"pointerButton":{"button":0,"down":1,"x":0.5,"y":0.25,"clickCount":1}})",
       Outcome::decodeError},
      {R"({"scroll":{"dx":0,"dy":-3.5}})", Outcome::ok},
      {R"({"scroll":{"dx":0,"dy":2147483647.4}})", Outcome::ok},
      {R"({"scroll":{"dx":0,"dy":2147483647.5}})", Outcome::invalidInput},
      {R"({"scroll":{"dx":-2147483648.4,"dy":0}})", Outcome::ok},
      {R"({"scroll":{"dx":-2147483648.5,"dy":0}})", Outcome::invalidInput},
      {R"({"scroll":{"dx":1e300,"dy":0}})", Outcome::invalidInput},
      {R"({"key":{"keyCode":8,"down":true,"modifiers":1}})", Outcome::ok},
      {R"({"key":{"keyCode":65535,"down":true,"modifiers":31}})", Outcome::ok},
      {R"({"key":{"keyCode":8,"down":true,"modifiers":32}})", Outcome::invalidInput},
      {R"({"key":{"keyCode":65536,"down":true,"modifiers":0}})", Outcome::decodeError},
      {R"({"key":{"keyCode":8,"down":true,"modifiers":4294967296}})", Outcome::decodeError},
      {R"({"text":{"_0":""}})", Outcome::ok},
      {R"({"text":{"_0":"a\/b"}})", Outcome::ok},
      {R"({"text":{}})", Outcome::decodeError},
      {R"({"releaseAll":{}})", Outcome::ok},
      {R"({"releaseAll":null})", Outcome::decodeError},
      {"{}", Outcome::decodeError},
      {R"({"key":{"keyCode":8,"down":true,"modifiers":1},"text":{"_0":"a"}})",
       Outcome::decodeError},
      {R"({"Key":{"keyCode":8,"down":true,"modifiers":1}})", Outcome::decodeError},
      {R"({"pencil":{"_0":{"phase":"moved","tool":"pen","x":0.4,"y":0.6,"pressure":0.3,)"
       R"("tiltX":0.1,"tiltY":-0.2,"rotation":0,"distance":0}}})",
       Outcome::ok},
      {R"({"pencil":{"_0":{"phase":"moved","tool":"pen","x":0.4,"y":0.6,"pressure":0.3,)"
       R"("tiltX":0.1,"tiltY":-0.2,"rotation":0,"distance":0.01}}})",
       Outcome::invalidInput},
      {R"({"pencil":{"_0":{"phase":"Moved","tool":"pen","x":0.4,"y":0.6,"pressure":0.3,)"
       R"("tiltX":0.1,"tiltY":-0.2,"rotation":0,"distance":0}}})",
       Outcome::decodeError},
      {R"({"pencil":{"_0":{"phase":"moved","x":0.4,"y":0.6,"pressure":0.3,)"
       R"("tiltX":0.1,"tiltY":-0.2,"rotation":0,"distance":0}}})",
       Outcome::decodeError},
  };
  for (const auto& [text, outcome] : table) {
    EXPECT_EQ(decodeOutcome(text), outcome) << text;
  }
  // The table looks only at outcomes, so this checks that the decoded values are right as well.
  EXPECT_EQ(InputCoding::decode(asBytes(R"({"scroll":{"dx":0,"dy":-3.5}})")),
            InputEvent(E::Scroll{0, -3.5}));
}

TEST(InputCoding, TextLengthLimit) {
  const auto textEvent = [](std::string text) { return InputEvent(E::Text{std::move(text)}); };
  EXPECT_TRUE(textEvent(std::string(65'536, 'a')).isValid());
  EXPECT_FALSE(textEvent(std::string(65'537, 'a')).isValid());
  std::string twoByte;
  // 40'000 characters of two bytes each make 80'000 bytes. The limit of 65'536 therefore counts
  // bytes, since by characters this text would pass.
  for (int i = 0; i < 40'000; ++i)
    twoByte += "\xC3\xA9";
  EXPECT_FALSE(textEvent(twoByte).isValid());
  // At about 80 KB this is far below the payload limit, so the refusal comes from the text length.
  const std::string json = R"({"text":{"_0":")" + twoByte + R"("}})";
  EXPECT_EQ(decodeOutcome(json), Outcome::invalidInput);
}

TEST(InputCoding, SizeLimitComesBeforeParsing) {
  // Well-formed and otherwise valid, but one byte too long: refused without being parsed.
  std::string padded = R"({"releaseAll":{}})";
  // Spaces after the opening brace are legal JSON whitespace, so only the size changes. The text
  // is 17 bytes long, which takes 262'128 spaces to end one byte over the limit.
  padded.insert(1, std::string(InputCoding::maxPayloadSize + 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 262'145u);
  EXPECT_EQ(decodeOutcome(padded), Outcome::invalidInput);
  // Dropping one space brings the text to exactly 262'144 bytes, which is still accepted.
  padded.erase(1, 1);
  EXPECT_EQ(decodeOutcome(padded), Outcome::ok);
  // Not even JSON: the size check still answers first.
  EXPECT_EQ(decodeOutcome(std::string(262'145, '[')), Outcome::invalidInput);

  // A valid text whose escaped form outgrows the limit is refused after encoding.
  const InputEvent quotes(E::Text{std::string(65'536, '"')});
  ASSERT_TRUE(quotes.isValid());
  // JSON has to write this control character as a six-byte escape, so 65'536 of them become
  // 393'216 bytes.
  EXPECT_THROW(InputCoding::encode(InputEvent(E::Text{std::string(65'536, '\x01')})),
               InputCoding::Error);
  EXPECT_NO_THROW(InputCoding::encode(quotes)); // 2 bytes each, still within the limit
}

TEST(InputCoding, EncodeValidatesAndRoundTrips) {
  // Fractions such as 0.1 have no exact binary form, so equality after the round trip needs enough
  // digits in the text. The hover sample may carry a distance of 0.5, unlike the moved one in the
  // table above.
  const std::vector<InputEvent> events = {
      E::PointerMove{0.5, 0.25},
      E::PointerButton{MouseButton::right, true, 1, 0, 2},
      E::Scroll{-12.5, 3},
      E::Key{65535, false, KeyModifiers{KeyModifiers::command, KeyModifiers::shift}},
      E::Text{"h\xC3\xA9llo / \"quoted\""},
      E::Pencil{
          PencilSample(PencilPhase::hover, 0.4, 0.6, 0, 0.1, -0.2, 180, 0.5, PencilTool::eraser)},
      E::ReleaseAll{},
  };
  for (const auto& event : events) {
    const Bytes encoded = InputCoding::encode(event);
    EXPECT_EQ(InputCoding::decode(encoded), event) << toString(encoded);
  }
  // Compares the exact text, which fixes the order of the fields as well as their names: down,
  // keyCode, modifiers.
  EXPECT_EQ(toString(InputCoding::encode(E::Key{8, true, KeyModifiers::command})),
            R"({"key":{"down":true,"keyCode":8,"modifiers":1}})");
  EXPECT_EQ(toString(InputCoding::encode(E::ReleaseAll{})), R"({"releaseAll":{}})");
  const Frame frame = InputCoding::frame(E::PointerMove{0, 1});
  EXPECT_EQ(frame.type, FrameType::input);

  // NaN and infinity have no JSON number form, so they must be caught before writing. NaN also
  // compares false with both ends of a range, so a check has to ask whether a value is inside, not
  // whether it is outside.
  for (const InputEvent& invalid : {
           InputEvent(E::PointerMove{NAN, 0}),
           InputEvent(E::PointerButton{MouseButton::left, true, 0.5, 0.5, 0}),
           InputEvent(E::Scroll{INFINITY, 0}),
           InputEvent(E::Key{1, true, KeyModifiers(32u)}),
       }) {
    EXPECT_THROW(InputCoding::encode(invalid), InputCoding::Error);
  }
}

TEST(KeyModifiers, SetOperations) {
  const KeyModifiers chord{KeyModifiers::command, KeyModifiers::shift, KeyModifiers::capsLock};
  // 25 is 1 + 8 + 16, one bit for each flag in the chord, with command as 1.
  EXPECT_EQ(chord.rawValue, 25u);
  EXPECT_TRUE(chord.contains(KeyModifiers::shift));
  EXPECT_FALSE(chord.contains(KeyModifiers::option));
  EXPECT_TRUE(KeyModifiers{}.isEmpty());
}

} // namespace
} // namespace tamberlyn
