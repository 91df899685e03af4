/*
 * Exercises the JSON layer in both directions. Text goes through parseJson to a Json value, and a
 * JsonCoding specialisation turns that into a C++ value; encoding runs the other way and ends in
 * writeJson. Refusals arrive as JsonDecodeError, which tryDecode folds into an empty optional so
 * that accepted and refused inputs can be compared with the same macro. Tests that need the error
 * text or a throwing helper call parse, parseJson or the member readers directly. The tests share
 * no state and can run in any order.
 */
#include "kit/protocol/json.h"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tamberlyn {
namespace {

Json parse(std::string_view text) {
  return parseJson(asBytes(text));
}

// Catches JsonDecodeError alone, so an exception of another type escapes and fails the test.
// Syntax errors and type mismatches both come back as nullopt.
template <typename T> std::optional<T> tryDecode(std::string_view text) {
  try {
    return JsonCoding<T>::decode(parse(text));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

TEST(JsonIntegers, AcceptWholeNumbersWithinTheFieldRangeOnly) {
  // Peer-written forms: plain integers, whole numbers with a fraction or an exponent.
  EXPECT_EQ(tryDecode<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(tryDecode<std::uint16_t>("0"), 0);
  EXPECT_EQ(tryDecode<std::uint16_t>("34.0"), 34);
  EXPECT_EQ(tryDecode<std::uint16_t>("1e2"), 100);
  EXPECT_EQ(tryDecode<std::uint16_t>("-0.0"), 0);
  // The causes differ: 65536 and 1e10 are too large, -1 is too small, 47100.5 and 0.5 have a
  // fraction, and the rest are other JSON types. A plain cast would turn 65536 into 0 without
  // complaint.
  for (const char* bad :
       {"65536", "-1", "47100.5", "0.5", "1e10", "true", "\"1\"", "null", "[1]"}) {
    EXPECT_EQ(tryDecode<std::uint16_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(tryDecode<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(tryDecode<std::uint64_t>("-1"), std::nullopt);
  // UINT64_MAX converted to double rounds up to this same 2^64, so a range check of the form
  // "value <= double(max)" would wrongly accept it.
  EXPECT_EQ(tryDecode<std::uint64_t>("18446744073709551616"), std::nullopt); // parses as a double
  EXPECT_EQ(tryDecode<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(tryDecode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // This is 2^63: it fits an unsigned 64-bit integer but not a signed one, where a cast would wrap
  // to INT64_MIN.
  EXPECT_EQ(tryDecode<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(tryDecode<std::int64_t>("9.3e18"), std::nullopt);
  EXPECT_EQ(tryDecode<std::int64_t>("-4096.0"), -4096);
  EXPECT_EQ(tryDecode<std::uint8_t>("255"), 255);
  EXPECT_EQ(tryDecode<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(tryDecode<std::int32_t>("-2147483649"), std::nullopt);
}

TEST(JsonScalars, DoublesBooleansAndStringsKeepToTheirJsonTypes) {
  EXPECT_EQ(tryDecode<double>("0"), 0.0); // the peer writes whole doubles without ".0"
  EXPECT_EQ(tryDecode<double>("-3.5"), -3.5);
  // A double cannot hold 2^64 - 1 exactly. Both sides round to 2^64, so they compare equal.
  EXPECT_EQ(tryDecode<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(tryDecode<double>("true"), std::nullopt);
  EXPECT_EQ(tryDecode<double>("\"1\""), std::nullopt);
  EXPECT_EQ(tryDecode<bool>("true"), true);
  EXPECT_EQ(tryDecode<bool>("false"), false);
  EXPECT_EQ(tryDecode<bool>("1"), std::nullopt);
  EXPECT_EQ(tryDecode<bool>("\"true\""), std::nullopt);
  // The raw literal keeps the backslashes for the JSON parser to resolve; U+00E9 becomes the two
  // UTF-8 bytes C3 A9.
  EXPECT_EQ(tryDecode<std::string>(R"("a\/b\u00e9")"), "a/b\xC3\xA9");
  EXPECT_EQ(tryDecode<std::string>("1"), std::nullopt);

  // JSON has no literal for NaN or infinity, so encoding has to throw instead of writing something
  // the reader could not restore.
  EXPECT_THROW(JsonCoding<double>::encode(NAN), JsonEncodeError);
  EXPECT_THROW(JsonCoding<double>::encode(INFINITY), JsonEncodeError);
  EXPECT_THROW(JsonCoding<double>::encode(-INFINITY), JsonEncodeError);
  EXPECT_EQ(toString(writeJson(JsonCoding<double>::encode(0.75))), "0.75");
}

TEST(JsonBytes, StandardPaddedBase64IsStrictOnRead) {
  EXPECT_EQ(tryDecode<Bytes>(R"("")"), Bytes{});
  EXPECT_EQ(tryDecode<Bytes>(R"("AQID")"), (Bytes{1, 2, 3}));
  EXPECT_EQ(tryDecode<Bytes>(R"("AQI=")"), (Bytes{1, 2}));
  // FB FF splits into the six-bit groups 62, 63 and 60, which are '+', '/' and '8'. That covers
  // both symbols in which the standard and URL-safe alphabets differ.
  EXPECT_EQ(tryDecode<Bytes>(R"("+\/8=")"), (Bytes{0xFB, 0xFF})); // "\/" as the peer escapes it
  // In order: missing padding, an inner space, a character outside the alphabet, a line break, the
  // URL-safe alphabet, surplus padding, and two values that are not strings.
  for (const char* bad : {R"("AQI")", R"("AQ I=")", R"("A*==")", R"("AQID\n")", R"("-_8=")",
                          R"("AQID====")", "12", "null"}) {
    EXPECT_EQ(tryDecode<Bytes>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(JsonCoding<Bytes>::encode(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(JsonCoding<Bytes>::encode(Bytes{}), "");
}

TEST(JsonObjects, AbsentAndNullReadAlikeAndAbsentIsLeftOutOnWrite) {
  const Json object = parse(R"({"n":null,"v":5,"s":"x"})");
  EXPECT_EQ(readOptionalMember<std::int64_t>(object, "n"), std::nullopt);
  EXPECT_EQ(readOptionalMember<std::int64_t>(object, "missing"), std::nullopt);
  EXPECT_EQ(readOptionalMember<std::int64_t>(object, "v"), 5);
  EXPECT_EQ(readMember<std::string>(object, "s"), "x");
  // For a required member null counts as missing, so both this line and the next must throw.
  EXPECT_THROW(readMember<std::int64_t>(object, "n"), JsonDecodeError);
  EXPECT_THROW(readMember<std::int64_t>(object, "missing"), JsonDecodeError);
  EXPECT_THROW(readOptionalMember<std::int64_t>(object, "s"), JsonDecodeError); // present, wrong

  Json out = Json::object();
  writeOptionalMember<std::int64_t>(out, "absent", std::nullopt);
  writeOptionalMember<std::int64_t>(out, "present", 3);
  EXPECT_EQ(toString(writeJson(out)), R"({"present":3})");
}

TEST(JsonCases, ExactlyOneKnownCaseMemberHoldingAnObject) {
  // The position in this array is the index that selectCase reports: 0 for ping, 1 for pong.
  static constexpr std::string_view names[] = {"ping", "pong"};
  const auto select = [](std::string_view text) { return selectCase(parse(text), names).index; };

  EXPECT_EQ(select(R"({"pong":{}})"), 1u);
  // The parsed object stays in a named variable while ping is examined, so the payload is valid
  // whether it is a copy or refers into the object.
  const Json withSibling = parse(R"({"extra":1,"ping":{"_0":5}})");
  const SelectedCase ping = selectCase(withSibling, names);
  EXPECT_EQ(ping.index, 0u);
  EXPECT_EQ(ping.payload, parse(R"({"_0":5})"));
  // No known case, two known cases, wrong letter case, and a name that merely starts with a known
  // one: all give the same message.
  for (const char* bad : {"{}", R"({"ping":{},"pong":{}})", R"({"Ping":{}})", R"({"ping2":{}})"}) {
    try {
      select(bad);
      ADD_FAILURE() << bad;
    } catch (const JsonDecodeError& error) {
      EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.") << bad;
    }
  }
  // The first three have one known case whose value is not an object; the last is not an object at
  // the top level.
  for (const char* bad : {R"({"ping":null})", R"({"ping":[]})", R"({"ping":true})", "[]"}) {
    EXPECT_THROW(select(bad), JsonDecodeError) << bad;
  }
}

TEST(JsonParse, RefusesBadSyntaxAndExcessiveNestingEarly) {
  // Openers followed by as many closers are valid JSON at any depth, so only the depth limit can
  // refuse them.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NO_THROW(parseJson(asBytes(nested(maxJsonDepth))));
  EXPECT_THROW(parseJson(asBytes(nested(maxJsonDepth + 1))), JsonDecodeError);
  // A whole 8 MiB frame of openers fails as soon as the limit is passed.
  const std::string flood(8 * 1024 * 1024, '[');
  EXPECT_THROW(parseJson(asBytes(flood)), JsonDecodeError);
  EXPECT_THROW(parseJson(asBytes(std::string(8 * 1024 * 1024, '{'))), JsonDecodeError);

  // Besides broken syntax the list holds text after the value, a raw byte that is not UTF-8, a
  // number beyond the range of double, and a comment.
  for (const char* bad : {"", "{", R"({"a":1} x)", R"({"a":1}{})", "{'a':1}", "[1,]", "nan",
                          "{\"a\":\"\xFF\"}", "1e400", "// c\n{}"}) {
    EXPECT_THROW(parseJson(asBytes(bad)), JsonDecodeError) << bad;
  }
  EXPECT_EQ(parse(" {\"b\" : [ 1 , 2 ] }\n"), Json::parse(R"({"b":[1,2]})"));
  // A NUL byte would otherwise end the input early and hide what follows it.
  for (const std::string& bad : {std::string("{\"ping\":1}\0", 11), std::string("{\"a\":1}\0{", 10),
                                 std::string("{\"a\":\"x\0\"}", 10)}) {
    // Explicit lengths keep the NUL bytes in the strings. Built from a bare literal, the first two
    // would stop at the NUL and be valid JSON.
    EXPECT_THROW(parseJson(asBytes(bad)), JsonDecodeError);
  }

  // Descriptions stay short whatever the peer sent, since they may be logged.
  const std::string longBad = R"({"a":")" + std::string(100'000, 'x') + "\x01\"}";
  try {
    parseJson(asBytes(longBad));
    ADD_FAILURE();
  } catch (const JsonDecodeError& error) {
    EXPECT_LE(std::string_view(error.what()).size(), 200u);
  }
}

TEST(JsonWrite, CompactAndInvalidUtf8IsReplacedNotThrown) {
  Json value = Json::object();
  // The literal is split because "\xFFb" would be read as a single hex escape, b being a hex
  // digit.
  value["t"] = std::string("a\xFF"
                           "b");
  value["n"] = Json::array({1, 2});
  // EF BF BD is U+FFFD, the replacement character. Keys come out in alphabetical order, so n
  // precedes t although it was added later.
  EXPECT_EQ(toString(writeJson(value)), "{\"n\":[1,2],\"t\":\"a\xEF\xBF\xBD"
                                        "b\"}");
}

TEST(JsonDates, SecondsSinceTwoThousandOne) {
  const SystemTime reference{std::chrono::seconds(978307200)};
  EXPECT_EQ(secondsSinceReferenceDate(reference), 0.0);
  EXPECT_EQ(JsonCoding<SystemTime>::decode(parse("0")), reference);
  EXPECT_EQ(JsonCoding<SystemTime>::decode(parse("-978307200")), SystemTime{});
  // A quarter of a second is exact in binary, which lets the round trip below demand equality.
  const SystemTime later = reference + std::chrono::milliseconds(712345678250);
  EXPECT_DOUBLE_EQ(JsonCoding<SystemTime>::encode(later).get<double>(), 712345678.25);
  EXPECT_EQ(JsonCoding<SystemTime>::decode(JsonCoding<SystemTime>::encode(later)), later);
  EXPECT_THROW(JsonCoding<SystemTime>::decode(parse("1e300")), JsonDecodeError);
  EXPECT_THROW(JsonCoding<SystemTime>::decode(parse("\"2024-01-01\"")), JsonDecodeError);
}

// The clock holds nanoseconds since 1970 in 64 bits, from 1677-09-21 to 2262-04-11: a date
// beyond either end is refused, not wrapped (or left to undefined behaviour).
TEST(JsonDates, DatesTheClockCannotHoldAreRefused) {
  // INT64_MAX nanoseconds is about 9223372036.85 s after 1970. Less the 978307200 s between 1970
  // and 2001, the upper end is 8245064836.85, so ...835 fits and ...837 does not. The lower end is
  // -10201679236.85 in the same way.
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {{"8392904549.5", false}, // 2266
               {"8245064835", true},    // 2262-04-11, the last whole second with margin
               {"8245064837", false},   {"-10201679235", true}, // 1677-09-21
               {"-10201679237", false}, {"-9.0e9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.accepted) {
      EXPECT_THROW(JsonCoding<SystemTime>::decode(parse(c.text)), JsonDecodeError);
      continue;
    }
    const SystemTime decoded = JsonCoding<SystemTime>::decode(parse(c.text));
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(decoded), std::stod(c.text));
  }
}

TEST(JsonUuid, TextIsUpperCaseAndParsingAcceptsEitherCase) {
  const auto uuid = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->bytes[0], 0xE6);
  EXPECT_EQ(uuid->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(uuid->text()), uuid);
  // In order: empty, no dashes, one digit short, a non-hex letter, a wrong separator, and one
  // digit too many.
  for (const char* bad :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
  const Uuid a = Uuid::random();
  EXPECT_NE(a, Uuid::random());
  // Character 14 is the version digit, 4 for random UUIDs. Character 19 carries the variant, whose
  // top bits 10 allow only 8, 9, A or B.
  EXPECT_EQ(a.text()[14], '4');
  EXPECT_NE(std::string("89AB").find(a.text()[19]), std::string::npos);
}

} // namespace
} // namespace tamberlyn
