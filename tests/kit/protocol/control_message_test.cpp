/*
 * Pins down the JSON form of control messages from both sides: what encoding writes, which texts
 * decoding accepts or refuses, and which messages fit into a frame. One sample of each message
 * case feeds the round trip, while tables of literal texts hold the exact wire shapes, so a change
 * made to encoder and decoder alike still fails here. Refusals are expected as exceptions, except
 * for size, which is reported by an empty result.
 */
#include "kit/protocol/control_message.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using M = ControlMessage;

std::string encodeText(const ControlMessage& message) {
  return toString(ControlCoding::encode(message));
}
ControlMessage decodeText(std::string_view text) {
  return ControlCoding::decode(asBytes(text));
}

// Gives at least one message for each alternative of the variant; the round-trip test fails if one
// is left out. Optional members are mostly filled in, because a member left empty would not show
// whether it survives the trip.
std::vector<ControlMessage> oneOfEachCase() {
  ClientHello hello;
  hello.protocolVersion = 7;
  hello.device = {"D1", "Pad", "iPad", "2.1"};
  hello.intent = ClientIntent::Forget{"D1"};
  hello.maxVideoDimension = 2048;
  hello.media = {true, false, true};
  hello.proof = Bytes(32, 0xAB);
  hello.network = NetworkHint::local;
  hello.screen = ScreenSize{1024, 768, 2};
  hello.maxFramesPerSecond = 60;
  hello.drawsPointer = true;
  hello.keyShare = Bytes(32, 1);
  hello.soundDatagrams = true;

  HostMediaStatus status;
  status.screenCapture = CapabilityStatus::ready;
  status.textInputFocus = TextInputFocus{"f", 0.5, 0.25, 0.1, 0.05};
  status.loginUserName = "ann";

  // Several values sit at the edge of their type. INT64_MAX and UINT64_MAX need more than the 53
  // bits a double holds exactly, so a detour through double would change them. The clipboard text
  // has a character of four UTF-8 bytes.
  return {
      M::KeyShare{Bytes(32, 9)},
      M::Challenge{Bytes(32, 8)},
      M::Hello{hello},
      M::Welcome{{7, {"H", "Mac", "Mac", "0"}, true}},
      M::PairingGranted{{"H", "Studio", "D2", Bytes(60, 3)}},
      M::StreamConfig{{1280, 720, VideoCodec::hevc}},
      M::HostStatus{status},
      M::MediaState{{false, true, false}},
      M::DisplayFit{true, ScreenSize{390, 844, 3}},
      M::RequestKeyframe{VideoStreamKind::camera},
      M::Clipboard{{"text \xF0\x9F\x98\x80", Bytes{0x89, 'P', 'N', 'G'}}},
      M::Quality{{4'000'000, 60, true, 0.75, ConnectionLevel::reduced}},
      M::Delivered{INT64_MAX},
      M::CameraDelivered{12345},
      M::FileStart{{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "notes.txt", 4096}},
      M::FileEnd{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      M::FileCancel{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Cancelled"},
      M::PointerShape{{Bytes{1, 2, 3}, 32, 32, 4.5, 2, 1512}},
      M::PointerPosition{0.125, 1.0},
      M::RestartMac{},
      M::RestartMacUnlocking{Bytes(48, 5)},
      M::Restarting{},
      M::RestartFailed{"Restart is off on this Mac."},
      M::SoundChannel{65535},
      M::LoginWindowSignIn{"ann", Bytes(40, 6)},
      M::LoginWindowConnect{"bob", Bytes(40, 7)},
      M::LoginWindowSignInResult{false, "Wrong password."},
      M::Ping{UINT64_MAX},
      M::Pong{0},
      M::Error{{SessionError::Code::networkTooSlow, SessionErrorText::networkTooSlow(20)}},
      M::PairingForgotten{"D1"},
      M::Bye{},
  };
}

TEST(ControlCoding, EveryCaseRoundTrips) {
  // Collects variant indices. Two samples of one case count once, so the final size matches only
  // if no alternative is missing.
  std::set<std::size_t> seen;
  for (const auto& message : oneOfEachCase()) {
    seen.insert(message.value.index());
    const Bytes encoded = ControlCoding::encode(message);
    EXPECT_EQ(ControlCoding::decode(encoded), message) << toString(encoded);
    // Equality after decoding would also hold for a wrong envelope, so the text is parsed on its
    // own: one key, the case name, with an object as its value.
    const Json json = Json::parse(encoded);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json.begin().key(), message.caseName());
    EXPECT_TRUE(json.begin()->is_object());
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<M::Value>);
}

TEST(ControlCoding, WritesTheShapesThePeerReads) {
  // Compared as exact text. Unnamed values go under "_0", absent optionals are left out instead of
  // written as null, object keys come in alphabetical order, and a whole double keeps its ".0".
  // For Base64, the bytes FB FF split into the six-bit values 62, 63 and 60, giving "+/8=" with
  // padding.
  const std::pair<ControlMessage, std::string_view> table[] = {
      {M::Bye{}, R"({"bye":{}})"},
      {M::Ping{17}, R"({"ping":{"_0":17}})"},
      {M::FileCancel{"X", std::nullopt}, R"({"fileCancel":{"id":"X"}})"},
      {M::LoginWindowSignInResult{true, std::nullopt},
       R"({"loginWindowSignInResult":{"ok":true}})"},
      {M::DisplayFit{false, std::nullopt}, R"({"displayFit":{"fits":false}})"},
      {M::KeyShare{Bytes{0xFB, 0xFF}}, R"({"keyShare":{"_0":"+/8="}})"},
      {M::RequestKeyframe{VideoStreamKind::screen}, R"({"requestKeyframe":{"_0":"screen"}})"},
      {M::SoundChannel{47100}, R"({"soundChannel":{"port":47100}})"},
      {M::PointerPosition{0.5, 1}, R"({"pointerPosition":{"x":0.5,"y":1.0}})"},
      {M::StreamConfig{{640, 360, VideoCodec::hevc}},
       R"({"streamConfig":{"_0":{"codec":1,"height":360,"width":640}}})"},
  };
  for (const auto& [message, text] : table) {
    EXPECT_EQ(encodeText(message), text);
  }
}

struct DecodeCase {
  std::string_view text;
  std::optional<ControlMessage> expected; // nullopt: must fail
};

TEST(ControlCoding, ReadsPeerTextsAndRefusesBadShapes) {
  // The rules behind the rows: unknown keys beside a valid case or member are ignored. A number
  // counts by value, so 5.0 is 5 and 4.71e4 is port 47100, but fractions and values out of range
  // are refused. For an optional member null equals absence, while a case's own value must be an
  // object. 0 does not stand for false, names are case-sensitive, and text after the document is
  // an error.
  const DecodeCase table[] = {
      {R"({"bye":{}})", M::Bye{}},
      {R"({"bye":null})", std::nullopt},
      {R"({"bye":true})", std::nullopt},
      {R"({"bye":[]})", std::nullopt},
      {R"({"ping":{"_0":5},"unknown":{"a":1}})", M::Ping{5}},
      {R"({"ping":{"_0":5.0,"extra":"x"}})", M::Ping{5}},
      {R"({"ping":{"_0":18446744073709551615}})", M::Ping{UINT64_MAX}},
      {R"({"ping":{"_0":-1}})", std::nullopt},
      {R"({"ping":{"_0":0.5}})", std::nullopt},
      {R"({"pong":{}})", std::nullopt},
      {R"({"displayFit":{"fits":true}})", M::DisplayFit{true, std::nullopt}},
      {R"({"displayFit":{"screen":null,"fits":true}})", M::DisplayFit{true, std::nullopt}},
      {R"({"displayFit":{"screen":{"scale":3,"width":390,"height":844}}})", std::nullopt},
      {R"({"fileCancel":{"id":"X"}})", M::FileCancel{"X", std::nullopt}},
      {R"({"fileCancel":{"id":"X","reason":null}})", M::FileCancel{"X", std::nullopt}},
      {R"({"loginWindowSignInResult":{"ok":false}})", M::LoginWindowSignInResult{false, {}}},
      {R"({"loginWindowSignInResult":{"ok":0}})", std::nullopt},
      {R"({"soundChannel":{"port":65535}})", M::SoundChannel{65535}},
      {R"({"soundChannel":{"port":65536}})", std::nullopt},
      {R"({"soundChannel":{"port":-1}})", std::nullopt},
      {R"({"soundChannel":{"port":47100.5}})", std::nullopt},
      {R"({"soundChannel":{"port":4.71e4}})", M::SoundChannel{47100}},
      {R"({"keyShare":{"_0":""}})", M::KeyShare{Bytes{}}},
      {R"({"keyShare":{"_0":"ab*="}})", std::nullopt},
      {R"({"restartFailed":{"_0":"a\/b \u00e9"}})", M::RestartFailed{"a/b \xC3\xA9"}},
      {R"({"requestKeyframe":{"_0":"Screen"}})", std::nullopt},
      {R"({"streamConfig":{"_0":{"width":1,"height":1,"codec":2}}})", std::nullopt},
      {R"({"error":{"_0":{"message":"m","code":"permissionMissing"}}})",
       M::Error{{SessionError::Code::permissionMissing, "m"}}},
      {"[]", std::nullopt},
      {"\"bye\"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"bye":{}} trailing)", std::nullopt},
  };
  for (const auto& c : table) {
    if (c.expected) {
      EXPECT_EQ(decodeText(c.text), *c.expected) << c.text;
    } else {
      EXPECT_THROW(decodeText(c.text), JsonDecodeError) << c.text;
    }
  }
}

// Only known case names count: two of them are too many, while an empty object, "hello2" and "Bye"
// all count as none. An unknown key next to a known one is accepted in the table above.
TEST(ControlCoding, KeyCountErrorDescription) {
  for (const char* text :
       {R"({"ping":{"_0":1},"pong":{"_0":1}})", "{}", R"({"hello2":{}})", R"({"Bye":{}})"}) {
    try {
      // Reaching the line after this call means nothing was thrown, which has to be reported
      // explicitly.
      decodeText(text);
      ADD_FAILURE() << text;
    } catch (const JsonDecodeError& error) {
      EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.") << text;
    }
  }
}

// JSON has no form for NaN or infinity, so encoding must throw instead of writing something the
// peer cannot read. Framing has to pass the same error on.
TEST(ControlCoding, NonFiniteNumbersAreNotEncoded) {
  for (const ControlMessage& message : {
           ControlMessage(M::PointerPosition{NAN, 0.5}),
           ControlMessage(M::PointerPosition{0.5, INFINITY}),
           ControlMessage(M::Quality{{1, 1, false, -INFINITY, ConnectionLevel::good}}),
       }) {
    EXPECT_THROW(ControlCoding::encode(message), JsonEncodeError);
    EXPECT_THROW(ControlCoding::frame(message), JsonEncodeError);
  }
  // Here the NaN lies deeper, in a struct held by an optional member of the status.
  HostMediaStatus status;
  status.textInputFocus = TextInputFocus{"f", 0.5, 0.5, NAN, std::nullopt};
  EXPECT_THROW(ControlCoding::encode(M::HostStatus{status}), JsonEncodeError);
}

TEST(ControlCoding, FrameCarriesTheEncoding) {
  const Frame frame = ControlCoding::frame(M::Ping{3});
  EXPECT_EQ(frame.type, FrameType::control);
  EXPECT_EQ(toString(frame.payload), R"({"ping":{"_0":3}})");
}

TEST(ControlCoding, ClipboardItemsThatCannotFitASealedFrameAreFoundBeforeSending) {
  // Checks both sides of the boundary: a payload that fills the frame exactly together with the
  // sealing overhead fits, and one byte more does not.
  const std::size_t limit = FrameCodec::maxPayloadSize;
  EXPECT_TRUE(ControlCoding::fitsSealedFrame(limit - ControlCoding::sealingOverhead));
  EXPECT_FALSE(ControlCoding::fitsSealedFrame(limit - ControlCoding::sealingOverhead + 1));

  // Allowed by the clipboard limit, yet its Base64 alone fills a whole frame.
  const ClipboardItem largest{std::nullopt, Bytes(TamberlynProtocol::maxClipboardBytes, 0x42)};
  // Confirms that the item keeps to the clipboard's own limit, so the refusal below comes from its
  // encoded size.
  ASSERT_LE(largest.byteCount(), TamberlynProtocol::maxClipboardBytes);
  EXPECT_EQ(ControlCoding::frameIfFits(M::Clipboard{largest}), std::nullopt);

  // Base64 turns each 3 bytes into 4 characters, so these 100,000 bytes become 133,336.
  const ClipboardItem fits{"caf\xC3\xA9", Bytes(100'000, 0x42)};
  const auto frame = ControlCoding::frameIfFits(M::Clipboard{fits});
  // ASSERT ends the test here if there is no frame, before the next line dereferences it.
  ASSERT_TRUE(frame);
  EXPECT_EQ(ControlCoding::decode(frame->payload), ControlMessage(M::Clipboard{fits}));
}

} // namespace
} // namespace tamberlyn
