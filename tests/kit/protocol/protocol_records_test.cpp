/*
 * Checks the protocol's records: their JSON form, and the small calculations some of them offer,
 * such as clipboard fingerprints, focus hit tests and the stream summary. The helpers decode and
 * encode run the whole path between text and record, while decodes reduces it to whether the text
 * is accepted. Tests of required and optional members start from a minimal JSON text and edit it
 * as a string, so one change is the only possible cause of a refusal. The summary cases are shared
 * by two tests, one under the default locale and one under a locale with a decimal comma.
 */
#include "kit/protocol/protocol_records.h"
#include "tests/support/decimal_comma_locale.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace tamberlyn {
namespace {

template <typename T> T decode(std::string_view text) {
  return JsonCoding<T>::decode(parseJson(asBytes(text)));
}

// Gives compact text with keys in alphabetical order, which is why the expected strings below do
// not follow the order of the fields.
template <typename T> std::string encode(const T& value) {
  return toString(writeJson(JsonCoding<T>::encode(value)));
}

// Only JsonDecodeError counts as a refusal; anything else escapes and fails the calling test.
template <typename T> bool decodes(std::string_view text) {
  try {
    decode<T>(text);
    return true;
  } catch (const JsonDecodeError&) {
    return false;
  }
}

// A hello as the peer's coder writes it: members in its own order, "\/" escapes, no ".0".
constexpr std::string_view minimalHello =
    R"({"proof":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","network":"remote",)"
    R"("device":{"name":"Pad \/ Studio","id":"D1","model":"iPad","appVersion":"1.0"},)"
    R"("protocolVersion":7,"intent":{"session":{"deviceID":"D1"}},"maxVideoDimension":2732,)"
    R"("media":{"camera":false,"microphone":true,"returnAudio":true},)"
    R"("maxFramesPerSecond":120.0,"drawsPointer":false})";

TEST(ClientHello, RequiredFieldsOnlyDecodeWithEveryOptionalAbsent) {
  const auto hello = decode<ClientHello>(minimalHello);
  // The sample text says 7, so a change of the version constant needs the same change in
  // minimalHello.
  EXPECT_EQ(hello.protocolVersion, TamberlynProtocol::version);
  EXPECT_EQ(hello.device.name, "Pad / Studio");
  EXPECT_EQ(hello.intent, ClientIntent(ClientIntent::Session{"D1"}));
  EXPECT_EQ(hello.proof.size(), 32u);
  EXPECT_EQ(hello.network, NetworkHint::remote);
  EXPECT_EQ(hello.media, (MediaState{false, true, true}));
  EXPECT_EQ(hello.maxFramesPerSecond, 120);
  // These are optionals, so this tests presence and not value: a soundDatagrams holding false
  // would fail here.
  EXPECT_FALSE(hello.screen || hello.keyShare || hello.soundDatagrams || hello.fitsScreen);
  EXPECT_EQ(decode<ClientHello>(encode(hello)), hello);

  // Each required key is needed; null stands for absent, which a required key cannot be.
  for (const char* key : {"\"proof\"", "\"device\"", "\"intent\"", "\"drawsPointer\""}) {
    std::string text(minimalHello);
    // Renaming the key keeps the JSON valid, and unknown keys are ignored, so the missing member
    // is the only reason left for a refusal.
    text.replace(text.find(key), std::string_view(key).size(), "\"unknownKey\"");
    EXPECT_FALSE(decodes<ClientHello>(text)) << key;
  }
  std::string nullScreen(minimalHello);
  // Position 1 is just after the opening brace, hence the trailing comma. The nulls must read as
  // absent and the nested "extra" must be skipped for the result to equal hello.
  nullScreen.insert(1, R"("screen":null,"keyShare":null,"extra":{"x":[1,2]},)");
  EXPECT_EQ(decode<ClientHello>(nullScreen), hello);

  ClientHello full = hello;
  full.screen = ScreenSize{1024, 1366, 2};
  full.keyShare = Bytes(32, 7);
  full.soundDatagrams = true;
  // False is not the same as absent: the member has to be written for the round trip to compare
  // equal.
  full.fitsScreen = false;
  EXPECT_EQ(decode<ClientHello>(encode(full)), full);
}

TEST(ClientIntent, OneCaseObject) {
  EXPECT_EQ(decode<ClientIntent>(R"({"pair":{}})"), ClientIntent(ClientIntent::Pair{}));
  // The unknown sibling "other" does not count as a second case.
  EXPECT_EQ(decode<ClientIntent>(R"({"forget":{"deviceID":"X"},"other":1})"),
            ClientIntent(ClientIntent::Forget{"X"}));
  EXPECT_EQ(encode(ClientIntent(ClientIntent::Pair{})), R"({"pair":{}})");
  EXPECT_EQ(encode(ClientIntent(ClientIntent::Session{"A"})), R"({"session":{"deviceID":"A"}})");
  // In order: a case without its required member, a null payload, wrong letter case, no case at
  // all, and two cases at once.
  for (const char* bad : {R"({"session":{}})", R"({"pair":null})", R"({"Pair":{}})", "{}",
                          R"({"pair":{},"forget":{"deviceID":"X"}})"}) {
    EXPECT_FALSE(decodes<ClientIntent>(bad)) << bad;
  }
  try {
    decode<ClientIntent>(R"({"pair":{},"session":{"deviceID":"X"}})");
  } catch (const JsonDecodeError& error) {
    EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
  }
}

constexpr std::string_view minimalStatus =
    R"({"screenCapture":"ready","remoteControl":"needsPermission","virtualCamera":"unavailable",)"
    R"("virtualMicrophone":"notBuiltYet","returnAudio":"off"})";

TEST(HostMediaStatus, RawTextEnumerationsAreExactAndOptionalsStayOut) {
  const auto status = decode<HostMediaStatus>(minimalStatus);
  EXPECT_EQ(status.virtualMicrophone, CapabilityStatus::notBuiltYet);
  EXPECT_FALSE(status.restartAllowed || status.loginUserName || status.textInputFocus ||
               status.unavailableReason);
  EXPECT_EQ(encode(status), R"({"remoteControl":"needsPermission","returnAudio":"off",)"
                            R"("screenCapture":"ready","virtualCamera":"unavailable",)"
                            R"("virtualMicrophone":"notBuiltYet"})");
  for (const char* bad : {"\"Ready\"", "\"disabled\"", "\"\"", "0", "null"}) {
    std::string text(minimalStatus);
    // 7 is the length of "ready" with its quotes, which occurs once in the text, as the value of
    // screenCapture.
    text.replace(text.find("\"ready\""), 7, bad);
    EXPECT_FALSE(decodes<HostMediaStatus>(text)) << bad;
  }
  HostMediaStatus full = status;
  full.loginUserName = "ann";
  full.atLoginWindow = true;
  // The last member is left out inside a record that is itself optional, so absence has to survive
  // at the inner level too.
  full.textInputFocus = TextInputFocus{"field", 0.5, 0.25, 0.1, std::nullopt};
  full.unavailableReason = "The computer is locked";
  EXPECT_EQ(decode<HostMediaStatus>(encode(full)), full);
  // The reason is one more optional text: a number there fails like any wrong type.
  std::string reason(minimalStatus);
  // Inserted just before the closing brace, hence the leading comma.
  reason.insert(reason.size() - 1, R"(,"unavailableReason":"The computer is locked")");
  EXPECT_EQ(decode<HostMediaStatus>(reason).unavailableReason, "The computer is locked");
  // 24 is the 22 characters of the text plus its two quotes, so a bare number takes the place of
  // the whole string.
  reason.replace(reason.find("\"The computer is locked\""), 24, "3");
  EXPECT_FALSE(decodes<HostMediaStatus>(reason));
}

TEST(Records, NumericFieldsAndEnumerationsTable) {
  EXPECT_EQ(decode<StreamConfig>(R"({"width":1920,"height":1080,"codec":1})").codec,
            VideoCodec::hevc);
  // The codec travels as a number, and 0.0 is a whole number and so valid, whereas the name "hevc"
  // two checks below is refused.
  EXPECT_EQ(decode<StreamConfig>(R"({"width":1920,"height":1080,"codec":0.0})").codec,
            VideoCodec::h264);
  EXPECT_FALSE(decodes<StreamConfig>(R"({"width":1920,"height":1080,"codec":2})"));
  EXPECT_FALSE(decodes<StreamConfig>(R"({"width":1920,"height":1080,"codec":"hevc"})"));
  EXPECT_EQ(encode(StreamConfig{640, 360, VideoCodec::hevc}),
            R"({"codec":1,"height":360,"width":640})");

  // The whole number 4096.0 is accepted as a size and the unknown "more" is ignored; 1.5 below is
  // refused instead of being rounded.
  EXPECT_EQ(decode<FileOffer>(R"({"size":4096.0,"name":"a.txt","id":"X","more":true})"),
            (FileOffer{"X", "a.txt", 4096}));
  EXPECT_FALSE(decodes<FileOffer>(R"({"name":"a.txt","id":"X"})"));
  EXPECT_FALSE(decodes<FileOffer>(R"({"size":1.5,"name":"a.txt","id":"X"})"));

  EXPECT_EQ(
      decode<StreamQuality>(R"({"bitRate":1500000,"framesPerSecond":30,)"
                            R"("limitedByNetwork":false,"resolutionScale":1,"level":"poor"})"),
      (StreamQuality{1'500'000, 30, false, 1.0, ConnectionLevel::poor}));
  // The refusal of NaN and infinity has to reach through whole records, not only a bare double.
  EXPECT_THROW(encode(StreamQuality{1, 1, false, NAN, ConnectionLevel::good}), JsonEncodeError);
  EXPECT_THROW(encode(PointerShape{{}, 1, INFINITY, 0, 0, 1}), JsonEncodeError);

  const SessionError error{SessionError::Code::busy,
                           std::string(SessionErrorText::sessionEndedOnMac)};
  EXPECT_EQ(encode(error), R"({"code":"busy","message":"The computer ended the session."})");
  EXPECT_EQ(decode<SessionError>(encode(error)), error);
  EXPECT_FALSE(decodes<SessionError>(R"({"code":"Busy","message":"x"})"));
  EXPECT_STREQ(error.what(), "The computer ended the session.");
}

TEST(SessionError, PermanenceAndRawTexts) {
  using C = SessionError::Code;
  // The permanent codes are the first four, and the last three are not. Each code must also
  // survive the trip through its raw text.
  const std::pair<C, bool> table[] = {{C::versionMismatch, true}, {C::notPaired, true},
                                      {C::pairingClosed, true},   {C::permissionMissing, true},
                                      {C::busy, false},           {C::internalError, false},
                                      {C::networkTooSlow, false}};
  for (const auto& [code, permanent] : table) {
    EXPECT_EQ(SessionError(code, "").isPermanent(), permanent) << rawValue(code);
    EXPECT_EQ(sessionErrorCodeFromRawValue(rawValue(code)), code);
  }
  EXPECT_EQ(SessionErrorText::networkTooSlow(20),
            "Nothing got through for 20 seconds. Tamberlyn will reconnect when the network "
            "recovers.");
}

TEST(ClipboardItem, EmptinessSizeAndFingerprint) {
  EXPECT_TRUE((ClipboardItem{"", std::nullopt}.isEmpty()));
  EXPECT_TRUE((ClipboardItem{std::nullopt, Bytes{}}.isEmpty()));
  EXPECT_FALSE((ClipboardItem{"a", std::nullopt}.isEmpty()));
  // One character but two UTF-8 bytes: the size counts bytes.
  EXPECT_EQ((ClipboardItem{"\xC3\xA9", std::nullopt}.byteCount()), 2);
  EXPECT_EQ((ClipboardItem{"ab", Bytes(3)}.byteCount()), 5);
  // An item over the limit can still be built and reports its true size; comparing that with the
  // limit is left to the caller.
  const ClipboardItem atLimit{std::nullopt, Bytes(TamberlynProtocol::maxClipboardBytes)};
  const ClipboardItem overLimit{std::nullopt, Bytes(TamberlynProtocol::maxClipboardBytes + 1)};
  EXPECT_LE(atLimit.byteCount(), TamberlynProtocol::maxClipboardBytes);
  EXPECT_GT(overLimit.byteCount(), TamberlynProtocol::maxClipboardBytes);

  const ClipboardItem a{"hello", Bytes{1, 2}};
  EXPECT_EQ(a.fingerprint(), (ClipboardItem{"hello", Bytes{1, 2}}.fingerprint()));
  EXPECT_NE(a.fingerprint(), (ClipboardItem{"hello", Bytes{1, 3}}.fingerprint()));
  // Presence matters: an absent text differs from an empty one, and text from image bytes.
  EXPECT_NE((ClipboardItem{"", std::nullopt}.fingerprint()),
            (ClipboardItem{std::nullopt, std::nullopt}.fingerprint()));
  EXPECT_NE((ClipboardItem{"ab", std::nullopt}.fingerprint()),
            (ClipboardItem{std::nullopt, Bytes{'a', 'b'}}.fingerprint()));
  // Text and image joined give "abc" in both items, so the fingerprint must also depend on where
  // the text ends.
  EXPECT_NE((ClipboardItem{"ab", Bytes{'c'}}.fingerprint()),
            (ClipboardItem{"a", Bytes{'b', 'c'}}.fingerprint()));
  const std::string print = a.fingerprint();
  // Digits, capital letters and a minus sign are what a signed number in base 36 can contain.
  EXPECT_EQ(print.find_first_not_of("-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_LE(print.size(), 14u); // "-1Y2P0IJ32E8E8" is the longest signed 64-bit value

  EXPECT_EQ(encode(ClipboardItem{"x", std::nullopt}), R"({"text":"x"})");
  EXPECT_EQ(decode<ClipboardItem>(R"({"text":null,"image":"AQI="})"),
            (ClipboardItem{std::nullopt, Bytes{1, 2}}));
}

TEST(TextInputFocus, ContainsWithInclusiveEdges) {
  // The position is the centre, so the field reaches 0.125 to each side and 0.0625 up and down.
  // Its corner is (0.625, 0.5625), which the next line hits exactly. If 0.5 were the left edge,
  // 0.6875 below would be inside.
  const TextInputFocus field{"f", 0.5, 0.5, 0.25, 0.125};
  EXPECT_TRUE(field.contains(0.625, 0.5625));
  EXPECT_TRUE(field.contains(0.5, 0.5));
  EXPECT_FALSE(field.contains(0.6875, 0.5));
  EXPECT_FALSE(field.contains(0.5, 0.57));
  // A zero width, a missing height or a NaN size contains nothing, not even the centre point.
  EXPECT_FALSE((TextInputFocus{"f", 0.5, 0.5, 0.0, 0.125}.contains(0.5, 0.5)));
  EXPECT_FALSE((TextInputFocus{"f", 0.5, 0.5, 0.25, std::nullopt}.contains(0.5, 0.5)));
  EXPECT_FALSE((TextInputFocus{"f", 0.5, 0.5, NAN, 0.1}.contains(0.5, 0.5)));
}

struct SummaryCase {
  StreamQuality quality;
  std::string expected;
};

// A level other than good or a set limitedByNetwork adds the slow-network ending, and poor has its
// own wording. The rate is rounded, 12.55 to 12.6, but the percentage is cut, 0.999 to 99, so a
// reduced picture never claims 100%. A scale of 1.0 shows no percentage.
const SummaryCase summaryCases[] = {
    {{12'000'000, 60, false, 0.75, ConnectionLevel::reduced},
     "Picture 12.0 Mbps, 60 fps, softer (75%) \u2014 lowered for a slow network"},
    {{1'500'000, 30, false, 1.0, ConnectionLevel::good}, "Picture 1.5 Mbps, 30 fps"},
    {{1'500'000, 30, true, 1.0, ConnectionLevel::good},
     "Picture 1.5 Mbps, 30 fps \u2014 lowered for a slow network"},
    {{1'500'000, 30, false, 0.5, ConnectionLevel::poor},
     "Picture 1.5 Mbps, 30 fps, softer (50%) \u2014 very slow network"},
    {{12'550'000, 120, false, 0.999, ConnectionLevel::good},
     "Picture 12.6 Mbps, 120 fps, softer (99%)"},
    // Scales with no percentage to show leave the part out instead of converting blindly.
    {{800'000, 15, false, NAN, ConnectionLevel::good}, "Picture 0.8 Mbps, 15 fps"},
    {{800'000, 15, false, -INFINITY, ConnectionLevel::good}, "Picture 0.8 Mbps, 15 fps"},
    {{800'000, 15, false, -1e300, ConnectionLevel::good}, "Picture 0.8 Mbps, 15 fps"},
};

TEST(StreamQuality, SummaryTexts) {
  for (const auto& c : summaryCases) {
    EXPECT_EQ(c.quality.summary(), c.expected);
  }
}

TEST(StreamQuality, SummaryIgnoresTheProcessLocale) {
  const testing::DecimalCommaLocale locale;
  const std::string& chosen = locale.chosen();
  if (chosen.empty()) {
    // Whether a machine without such a locale fails or merely skips the test is decided by
    // missingFails.
    if (testing::DecimalCommaLocale::missingFails())
      FAIL() << "no locale with a decimal comma is installed";
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // Confirms that the comma is really in effect; otherwise the loop below would pass without
  // testing anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  for (const auto& c : summaryCases) {
    // Formatting that follows the C locale would give "12,0 Mbps" here.
    EXPECT_EQ(c.quality.summary(), c.expected) << chosen;
  }
}

} // namespace
} // namespace tamberlyn
