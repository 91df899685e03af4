/*
 * Pins the JSON form of diagnostic events and entries, which is also the text kept inside an
 * archive. Events are turned to text and back through encodeText and decodeText, so both the JSON
 * value and its written form are covered. The tests go from the raw values of the enumerations,
 * through whole events with one to three payload values, to entries that add a date. Decoding is
 * strict about the event's case and payload but ignores unknown keys, and dates must come back bit
 * for bit.
 */
#include "kit/journal/diagnostic_event.h"
#include "tests/kit/journal/support/every_diagnostic_event.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using Event = DiagnosticEvent;

std::vector<Event> everyEvent() {
  return test::everyDiagnosticEvent();
}

std::string encodeText(const Event& event) {
  return toString(writeJson(JsonCoding<Event>::encode(event)));
}

Event decodeText(std::string_view text) {
  return JsonCoding<Event>::decode(parseJson(asBytes(text)));
}

// Checks one enumeration against its expected texts by position, so reordering the enumerators
// fails as surely as renaming one. An added enumerator changes the count and fails too.
template <typename E> void expectRawValuesBothWays(std::vector<std::string_view> expected) {
  const auto cases = allCases<E>();
  // Stops here on a mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rawValue(cases[i]), expected[i]);
    EXPECT_EQ(fromRawValue<E>(expected[i]), cases[i]);
  }
  EXPECT_FALSE(fromRawValue<E>("")) << "empty text";
  EXPECT_FALSE(fromRawValue<E>("Unknown"));
  // Raw values are exact: another case of letters is another text.
  std::string upper(expected[0]);
  // Works for an ASCII lower-case first letter only: 'c' - 'a' + 'A' gives 'C', so "connecting"
  // becomes "Connecting".
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  EXPECT_FALSE(fromRawValue<E>(upper));
}

TEST(DiagnosticEventTest, RawValuesBothWaysInDeclarationOrder) {
  expectRawValuesBothWays<Event::ConnectionState>({"connecting", "ready", "retrying", "ended"});
  expectRawValuesBothWays<Event::PairingState>(
      {"opened", "saved", "refused", "expired", "revoked"});
  expectRawValuesBothWays<Event::Permission>(
      {"screen", "control", "camera", "microphone", "localNetwork"});
  expectRawValuesBothWays<Event::PermissionState>({"allowed", "denied", "restricted", "unknown"});
  expectRawValuesBothWays<Event::MediaComponent>({"screen", "camera", "microphone", "audioOutput"});
  expectRawValuesBothWays<Event::MediaState>({"starting", "running", "stopped"});
  expectRawValuesBothWays<Event::Component>(
      {"connection", "screen", "camera", "microphone", "audioOutput", "trustStore", "journal"});
  expectRawValuesBothWays<Event::Stage>(
      {"starting", "authenticating", "streaming", "saving", "clearing"});
  expectRawValuesBothWays<Event::Failure>({"invalidParameter", "unsupportedFormat",
                                           "permissionDenied", "deviceUnavailable", "timeout",
                                           "networkUnavailable", "storageFull", "keyUnavailable",
                                           "missingEntitlement", "corruptData", "unexpected"});
}

TEST(DiagnosticEventTest, EveryEventRoundTripsAndDiffersFromEveryOther) {
  const auto events = everyEvent();
  // One term for each kind of event, multiplied over its payload values: 4 connection, 5 pairing,
  // 5 * 4 permission, 4 * 3 media and 7 * 5 * 11 failure events, 426 in all. A new enumerator
  // needs its factor raised here.
  ASSERT_EQ(events.size(), 4u + 5u + 5u * 4u + 4u * 3u + 7u * 5u * 11u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json json = JsonCoding<Event>::encode(events[i]);
    // The single outer key names the kind of event. Decoding relies on finding exactly one such
    // key.
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(JsonCoding<Event>::decode(json), events[i]) << json.dump();
    // Reparsed from its text too: what the archive stores.
    EXPECT_EQ(decodeText(encodeText(events[i])), events[i]);
    if (i > 0) {
      EXPECT_FALSE(events[i] == events[i - 1]);
    }
  }
}

// Payload values are keyed by position, "_0" first, and the text has no spaces. The literals are
// fixed on purpose: round trips alone would still pass if encoder and decoder changed together,
// yet entries already stored would no longer be readable.
TEST(DiagnosticEventTest, EncodesTheDocumentedForms) {
  EXPECT_EQ(encodeText(Event::pairing(Event::PairingState::saved)),
            R"({"pairing":{"_0":"saved"}})");
  EXPECT_EQ(
      encodeText(Event::permission(Event::Permission::screen, Event::PermissionState::denied)),
      R"({"permission":{"_0":"screen","_1":"denied"}})");
  EXPECT_EQ(encodeText(Event::media(Event::MediaComponent::camera, Event::MediaState::running)),
            R"({"media":{"_0":"camera","_1":"running"}})");
  EXPECT_EQ(encodeText(Event::failure(Event::Component::trustStore, Event::Stage::saving,
                                      Event::Failure::unexpected)),
            R"({"failure":{"_0":"trustStore","_1":"saving","_2":"unexpected"}})");
  EXPECT_EQ(encodeText(Event::connection(Event::ConnectionState::retrying)),
            R"({"connection":{"_0":"retrying"}})");
}

TEST(DiagnosticEventTest, DecodingTable) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Event> expected; // nothing: decoding fails
    const char* error = nullptr;   // the failure's description, when it matters
  };
  // Owns the text that the table's error pointers refer to, so it must be declared before the
  // table and outlive it.
  const std::string keyCount(invalidCaseCountDescription);
  // Just the keys that name a kind of event are counted, and exactly one must be present. With
  // "note" alone the count is 0 and with "pairing" and "media" it is 2; both give the same
  // description. A value is looked up in the enumeration of its own position, so "audioOutput", a
  // media component, is no permission.
  const Case cases[] = {
      {"extra outer key ignored", R"({"pairing":{"_0":"saved"},"note":1})",
       Event::pairing(Event::PairingState::saved)},
      {"extra inner key ignored", R"({"media":{"_1":"running","_0":"camera","_9":"x"}})",
       Event::media(Event::MediaComponent::camera, Event::MediaState::running)},
      {"no counted key", R"({"note":1})", std::nullopt, keyCount.c_str()},
      {"empty object", R"({})", std::nullopt, keyCount.c_str()},
      {"two counted keys", R"({"pairing":{"_0":"saved"},"media":{"_0":"camera","_1":"running"}})",
       std::nullopt, keyCount.c_str()},
      {"unknown raw value", R"({"pairing":{"_0":"unknown"}})", std::nullopt},
      {"missing _1", R"({"permission":{"_0":"screen"}})", std::nullopt},
      {"missing _2", R"({"failure":{"_0":"journal","_1":"clearing"}})", std::nullopt},
      {"member of another enumeration", R"({"permission":{"_0":"audioOutput","_1":"allowed"}})",
       std::nullopt},
      {"member not a string", R"({"pairing":{"_0":1}})", std::nullopt},
      {"payload not an object", R"({"pairing":"saved"})", std::nullopt},
      {"not an object", R"(["pairing"])", std::nullopt},
      {"null payload", R"({"pairing":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(decodeText(c.json), *c.expected);
      continue;
    }
    // Only JsonDecodeError counts as a proper refusal; another exception type escapes and fails
    // the test.
    try {
      decodeText(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& error) {
      // The wording is compared for the key-count cases alone. The other rows need only the right
      // type of error.
      if (c.error != nullptr) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
  }
}

// "screen" is both a media component and a permission, and "connection" is both a kind of event
// and a component. Equality must therefore take in the kind of event, not just its payload.
TEST(DiagnosticEventTest, CasesSharingARawValueStayApart) {
  EXPECT_FALSE(Event::media(Event::MediaComponent::screen, Event::MediaState::running) ==
               Event::permission(Event::Permission::screen, Event::PermissionState::allowed));
  EXPECT_FALSE(Event::connection(Event::ConnectionState::ready) ==
               Event::failure(Event::Component::connection, Event::Stage::starting,
                              Event::Failure::timeout));
}

TEST(DiagnosticEventTest, FailureFromStatus) {
  EXPECT_EQ(Event::failureFromStatus(-50), Event::Failure::invalidParameter);
  // Includes the neighbours of -50, its positive twin and both ends of the range. Zero is no
  // exception: it also maps to unexpected.
  for (std::int32_t status : {0, -49, -51, 50, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(Event::failureFromStatus(status), Event::Failure::unexpected) << status;
  }
}

TEST(DiagnosticEntryTest, DatesRoundTripExactlyAndCompareExactly) {
  const Event event = Event::pairing(Event::PairingState::opened);
  EXPECT_EQ(toString(writeJson(JsonCoding<DiagnosticEntry>::encode({100.5, event}))),
            R"({"date":100.5,"event":{"pairing":{"_0":"opened"}}})");
  // These values need the writer's full precision. 0.1 + 0.2, for instance, is 0.30000000000000004
  // and would come back as 0.3 with fewer digits.
  for (double date : {0.0, 100.5, 787654321.123456789, -978307200.0, 3124137600.0, 1e-300,
                      std::nextafter(787654321.0, 1e12), 0.1 + 0.2}) {
    const DiagnosticEntry entry{date, event};
    const Bytes text = writeJson(JsonCoding<DiagnosticEntry>::encode(entry));
    const auto back = JsonCoding<DiagnosticEntry>::decode(parseJson(text));
    EXPECT_EQ(back, entry) << toString(text);
    // Compares the bits, because == would take 0.0 and -0.0 for the same date.
    EXPECT_EQ(std::memcmp(&back.date, &date, sizeof date), 0);
  }
  const double date = 787654321.25;
  // The next double after this date is about 0.00000012 s later, so a comparison with a tolerance
  // would fail here.
  EXPECT_FALSE((DiagnosticEntry{date, event}) ==
               (DiagnosticEntry{std::nextafter(date, 1e12), event}));
  EXPECT_FALSE((DiagnosticEntry{date, event}) ==
               (DiagnosticEntry{date, Event::pairing(Event::PairingState::saved)}));
}

TEST(DiagnosticEntryTest, DecodingNeedsBothMembers) {
  const auto decode = [](std::string_view text) {
    return JsonCoding<DiagnosticEntry>::decode(parseJson(asBytes(text)));
  };
  // Order does not matter, the unknown "x" is ignored and a whole number is accepted as a date.
  // The texts below show that neither the string "1" nor true is converted to a number.
  EXPECT_EQ(decode(R"({"event":{"pairing":{"_0":"opened"}},"date":34,"x":"y"})"),
            (DiagnosticEntry{34, Event::pairing(Event::PairingState::opened)}));
  for (const char* text : {R"({"date":1})", R"({"event":{"pairing":{"_0":"opened"}}})",
                           R"({"date":"1","event":{"pairing":{"_0":"opened"}}})",
                           R"({"date":true,"event":{"pairing":{"_0":"opened"}}})", R"([])"}) {
    EXPECT_THROW(decode(text), JsonDecodeError) << text;
  }
}

TEST(DiagnosticEntryTest, NonFiniteDateHasNoForm) {
  const DiagnosticEntry entry{std::nan(""), Event::pairing(Event::PairingState::opened)};
  // JSON has no number for NaN, so encoding must throw instead of producing an entry that could
  // not be read back.
  EXPECT_THROW(JsonCoding<DiagnosticEntry>::encode(entry), JsonEncodeError);
}

} // namespace
} // namespace tamberlyn
