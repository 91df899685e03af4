// Tokens as people and links carry them: Base32, the typed code, the invitation link and the
// daily tag.
#include "kit/runtime/clock.h"
#include "kit/security/base32.h"
#include "kit/security/host_tag.h"
#include "kit/security/pairing.h"
#include "kit/security/pairing_code.h"
#include "kit/security/pairing_invitation.h"
#include "tests/support/test_bytes.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono;

using testing::range;

// Made by tests/kit/security/golden/make_golden.py (Python's base64, urllib and hashlib).
constexpr const char* goldenHostID = "6F1C8B2E-4A7D-4E2B-9C31-0D5E8A7F1B24";
// The name mixes characters that have a meaning in a query (& = % + # ?) with an apostrophe,
// spaces and multi-byte UTF-8, so a missed escape shows up as a mismatch with goldenUrl.
constexpr const char* goldenHostName = "Ana's Mac & Co = 100% +#? Café ☕";
// The bytes 00 to 0f in Base32. 16 bytes are 128 bits, which take 26 characters of 5 bits; the
// last character holds 3 data bits and 2 zero bits.
constexpr const char* goldenCode = "AAAQEAYEAUDAOCAJBIFQYDIOB4";
// The fields stand in the order h, n, t. A space becomes %20 and a plus becomes %2B, because the
// reader takes a bare plus literally; the hyphens of the host ID stay unescaped.
constexpr const char* goldenUrl =
    "tamberlyn://pair?h=6F1C8B2E-4A7D-4E2B-9C31-0D5E8A7F1B24&n=Ana%27s%20Mac%20%26%20Co%20%3D%"
    "20100%25%20%2B%23%3F%20Caf%C3%A9%20%E2%98%95&t=AAAQEAYEAUDAOCAJBIFQYDIOB4";
// Tags depend on the host ID and a day number counted from 1970-01-01 UTC. Day -1 is pinned too,
// so the way a negative number enters the hash cannot change unnoticed.
constexpr const char* goldenTagDay20000 = "10d3d7bec2040e12";
constexpr const char* goldenTagDayMinus1 = "7a718dd4cdef154c";

TEST(Base32Test, EncodesAndDecodes) {
  EXPECT_EQ(Base32::encode(Bytes(16, 0x00)), std::string(26, 'A'));
  // 25 characters use up 125 of the 128 one bits. The last three are padded on the right to 11100,
  // which is 28, the digit 4.
  EXPECT_EQ(Base32::encode(Bytes(16, 0xff)), std::string(25, '7') + "4");
  EXPECT_EQ(Base32::encode(range(0, 16)), goldenCode);
  EXPECT_EQ(Base32::encode({}), "");
  // RFC 4648 section 10, without padding.
  const std::vector<std::pair<std::string, std::string>> rfc = {
      {"f", "MY"},         {"fo", "MZXQ"},        {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  // The samples run from one to six bytes, so each possible remainder of a five-byte group occurs.
  // Decoding must also accept the same text in lower case.
  for (const auto& [plain, text] : rfc) {
    EXPECT_EQ(Base32::encode(asBytes(plain)), text);
    EXPECT_EQ(Base32::decode(text), toBytes(plain)) << text;
    std::string lower = text;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Base32::decode(lower), toBytes(plain)) << lower;
  }
  // Two characters carry 10 bits: one whole byte, and 2 bits that are dropped. A single character
  // has no whole byte, which gives an empty result and not a failure; empty text does the same.
  EXPECT_EQ(Base32::decode("AA"), Bytes{0});
  EXPECT_EQ(Base32::decode("a"), Bytes{});
  EXPECT_EQ(Base32::decode(""), Bytes{});
  // Decoding itself forgives nothing but letter case: padding, spaces, hyphens and the digits 0,
  // 1, 8 all make it fail. Look-alikes and separators are handled earlier, by PairingCode::read.
  for (const char* bad : {"A=", "MY==", "AB CD", "A-B", "A1", "08", "Ä"})
    EXPECT_FALSE(Base32::decode(bad)) << bad;
  // Leftover bits are dropped unchecked: codes differing only there give the same token.
  EXPECT_EQ(Base32::decode(std::string(25, 'A') + "A"), Base32::decode(std::string(25, 'A') + "D"));
  // 27 characters are 135 bits, 16 bytes with 7 bits over; 25 are 125 bits, 15 bytes with 5 over.
  // Neither length fails here, so a caller that needs a full token has to check the size or count
  // itself.
  EXPECT_EQ(Base32::decode(std::string(27, 'A'))->size(), 16u);
  EXPECT_EQ(Base32::decode(std::string(25, 'A'))->size(), 15u);
}

TEST(PairingCodeTest, DisplayGroupsOfFour) {
  // 26 characters make six groups of four and one of two, with six hyphens between them: 32 in
  // all.
  const std::string shown = PairingCode::display(range(0, 16));
  EXPECT_EQ(shown, "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4");
  EXPECT_EQ(shown.size(), 32u);
  // The text overload groups what it is given without encoding it. A hyphen comes only before a
  // further character, so exactly four characters get none at the end.
  EXPECT_EQ(PairingCode::display(std::string_view("ABCDE")), "ABCD-E");
  EXPECT_EQ(PairingCode::display(std::string_view("ABCD")), "ABCD");
  EXPECT_EQ(PairingCode::display(std::string_view("")), "");
}

// One typed text and what reading it must yield. The name is printed when a check fails, as the
// texts themselves can be invisible or look alike.
struct ReadCase {
  const char* name;
  std::string typed;
  std::string characters;
  // Strings and not single characters, because a rejected item can be a letter with its combining
  // mark. Items keep their typed order, and repeats stay in the list.
  std::vector<std::string> rejected;
  bool tooLong = false;
};

TEST(PairingCodeTest, ReadsWhatPeopleType) {
  const std::string full = "AAAQEAYEAUDAOCAJBIFQYDIOB4";
  // Digits that Base32 lacks are read as the letters they resemble: 0 as O, 1 as I, 8 as B. So
  // "0O18" becomes OOIB, while 9 has no such letter and is rejected. Reading stops collecting at
  // 26 characters but goes on looking at the rest, which is why a 9 after them is still reported.
  // A link gives up the value of its t field, even if that value is an escaped link again. Without
  // a t field the whole text is read as typed: colons and slashes are skipped, ? and = rejected.
  const std::vector<ReadCase> cases = {
      {"dashes and spaces", "abcd-efgh ijkl", "ABCDEFGHIJKL", {}},
      {"look-alike digits", "ABCD 0O18", "ABCDOOIB", {}},
      {"unreadable kept as typed", "AB9C%D9", "ABCD", {"9", "%", "9"}},
      {"too long", full + "Q", full, {}, true},
      {"rejected even after 26", full + "9Q", full, {"9"}, true},
      {"full width", "\uFF21\uFF42\uFF43\uFF10\uFF17", "ABCO7", {}},
      {"Cyrillic capitals",
       "\u0410\u0412\u0421\u0415\u041D\u0406\u0407\u0408\u041A\u041C\u041E"
       "\u0420\u0405\u0422\u0425\u0423\u04AE\u0417",
       "ABCEHIIJKMOPSTXYY3",
       {}},
      {"Cyrillic small letters", "\u0430\u0432\u0441\u0437\u04AF", "ABC3Y", {}},
      {"other scripts", "\u0391\u0411", "", {"\u0391", "\u0411"}},
      {"dotless i and long s", "\u0131\u017F", "IS", {}},
      {"expanding letters rejected", "\u00DF\uFB01A", "A", {"\u00DF", "\uFB01"}},
      {"ignored punctuation",
       "A\u2010B\u2011C\u2012D\u2013E\u2014F_G.H\u00B7I\u2022J/K,L:M",
       "ABCDEFGHIJKLM",
       {}},
      {"invisible characters", "A\u200BB\u2060C\uFEFFD", "ABCD", {}},
      {"white space", "\tA\u00A0B\u3000C\u2028D\u202F\u1680E\r\n", "ABCDE", {}},
      {"mark stays with its letter", "A\u0301B", "B", {"A\u0301"}},
      {"broken UTF-8",
       "A\xff"
       "B",
       "AB",
       {"\uFFFD"}},
      {"pasted link", "  TAMBERLYN://pair?h=x&n=y&t=abcd-efgh \n", "ABCDEFGH", {}},
      {"link inside a link", "tamberlyn:?t=tamberlyn%3A%3Ft%3Dmnop", "MNOP", {}},
      {"link with empty code", "tamberlyn:?t=", "", {}},
      {"link without code read as text", "tamberlyn://pair?h=x", "TAMBERLYNPAIRHX", {"?", "="}},
      {"scheme without colon", "tamberlyn pair", "TAMBERLYNPAIR", {}},
  };
  for (const auto& c : cases) {
    // Reading has no failure result. Whatever was typed, the caller gets the usable characters
    // together with the rejects and the length flag, and all three are compared.
    const PairingCode::Reading reading = PairingCode::read(c.typed);
    EXPECT_EQ(reading.characters, c.characters) << c.name;
    EXPECT_EQ(reading.rejected, c.rejected) << c.name;
    EXPECT_EQ(reading.tooLong, c.tooLong) << c.name;
  }
}

TEST(PairingCodeTest, TokenNeedsExactly26Characters) {
  const SecretBytes token(range(0, 16));
  // Case and hyphens are gone before decoding, so the grouped form shown to people yields the same
  // 16 bytes as goldenCode.
  EXPECT_EQ(PairingCode::token("aaaq-eaye-auda-ocaj-bifq-ydio-b4"), token);
  // The two zeros are read as O, and the 26 characters are complete before "and more" begins.
  EXPECT_EQ(PairingCode::token("AAAQ EAYE AUDA 0CAJ BIFQ YDI0 B4 and more"), token)
      << "letters beyond 26 only set tooLong";
  EXPECT_EQ(PairingCode::token("AAAQEAYEAUDAOCAJBIFQYDIOB4%"), token) << "rejects do not matter";
  EXPECT_EQ(PairingCode::token("AAAQEAYEAUDAOCAJBIFQYDIOB4Z"), token) << "nor does tooLong";
  // 25 characters would decode to 15 bytes without an error. Counting the characters first is what
  // keeps a short token from coming out.
  EXPECT_FALSE(PairingCode::token("AAAQEAYEAUDAOCAJBIFQYDIOB"));
  EXPECT_FALSE(PairingCode::token(""));
  // A complete reading can be shown again in groups, even though it was typed without them.
  const PairingCode::Reading reading = PairingCode::read(goldenCode);
  EXPECT_TRUE(reading.isComplete());
  EXPECT_EQ(reading.display(), "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4");
}

TEST(PairingInvitationTest, UrlMatchesIndependentEncoding) {
  // The members are filled by position: host ID, host name, token. Swapping the first two would
  // still compile, since both are strings.
  const PairingInvitation invitation{goldenHostID, goldenHostName, SecretBytes(range(0, 16))};
  EXPECT_EQ(invitation.url(), goldenUrl);
  EXPECT_EQ(invitation.manualCode(), "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4");
  // The code on display and the link must lead to the same token, whichever way it reaches the
  // device.
  EXPECT_EQ(PairingInvitation::tokenFromManualCode(invitation.manualCode()), invitation.token);
  EXPECT_EQ(PairingInvitation::fromUrl(goldenUrl), invitation);
  // What a device does with a pasted link: the code inside reads as the token.
  EXPECT_EQ(PairingCode::token(invitation.url()), invitation.token);
}

TEST(PairingInvitationTest, AwkwardNamesRoundTrip) {
  // Each pair would come back changed if escaping were incomplete. "h&t=AAAA" could add a field of
  // its own, "%41" would turn into A unless its percent sign is escaped, and "a+b" would lose its
  // plus if that were read as a space. The empty name must return empty and not as the default
  // "Mac".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h&t=AAAA", "x=y&n=evil"},
      {"with space", ""},
      {"a+b", "plus+stays+plus"},
      {"%41", "100% #1 ?"},
      {"\u65E5\u672C", "\u65E5\u672C\u8A9E\u306E Mac \U0001F600"},
      {"id", "line\nbreak\ttab"},
      {"id", " leading and trailing "},
      {"tamberlyn://pair?h=inner", "n"},
  };
  for (const auto& [hostID, hostName] : cases) {
    const PairingInvitation invitation{hostID, hostName, Pairing::newToken()};
    const std::string url = invitation.url();
    // White space would cut the link short when it is pasted or recognised in text, and a bare #
    // would turn the rest into a fragment, losing the token.
    EXPECT_EQ(url.find_first_of(" \n\t#"), std::string::npos) << url;
    const auto back = PairingInvitation::fromUrl(url);
    // Stops the test here if the link was refused, because the checks below dereference the
    // result.
    ASSERT_TRUE(back) << url;
    EXPECT_EQ(back->hostID, hostID);
    EXPECT_EQ(back->hostName, hostName);
    EXPECT_EQ(back->token, invitation.token);
  }
}

TEST(PairingInvitationTest, ReadsLinksStrictly) {
  const std::string t = "t=AAAQEAYEAUDAOCAJBIFQYDIOB4";
  const auto read = [](const std::string& url) { return PairingInvitation::fromUrl(url); };

  // A missing n and an n without an equals sign both give the default name. "n=" is a value, the
  // empty one, and is kept.
  EXPECT_EQ(read("tamberlyn://pair?h=a&" + t)->hostName, "Mac");
  EXPECT_EQ(read("tamberlyn://pair?h=a&n&" + t)->hostName, "Mac") << "no value";
  EXPECT_EQ(read("tamberlyn://pair?h=a&n=&" + t)->hostName, "") << "empty value";
  // Of repeated fields the first counts, for the name and the host ID alike, so something appended
  // to a link cannot replace what stands before it.
  EXPECT_EQ(read("tamberlyn://pair?h=a&n=1&n=2&h=b&" + t)->hostName, "1");
  EXPECT_EQ(read("tamberlyn://pair?h=a&n=1&n=2&h=b&" + t)->hostID, "a");
  EXPECT_EQ(read("tamberlyn://pair?h=a&n=a+b&" + t)->hostName, "a+b");
  // The order of the fields is free, unknown ones such as x are ignored, and the fragment does not
  // become part of the last value.
  EXPECT_EQ(read("tamberlyn://pair?" + t + "&x=1&h=a#fragment")->hostID, "a");
  EXPECT_EQ(read("tamberlyn://pair?h=a&t=aaaqeayeaudaocajbifqydiob4")->token,
            SecretBytes(range(0, 16)));
  EXPECT_TRUE(read("tamberlyn://pair?h=a&t=AAAQEAYEAUDAOCAJBIFQYDIOB4A")) << "27 characters";
  // User and port are ignored; the host alone must be "pair".
  EXPECT_TRUE(read("tamberlyn://user@pair:9?h=a&" + t));

  // The t value is held to plain Base32 here. The grouped code is refused although
  // PairingCode::token accepts it, and 25 characters are refused because they give 15 bytes. An h
  // that is missing, empty or without a value refuses the link, whereas a missing n does not.
  const std::vector<std::string> refused = {
      "tamberlyn://pair?n=x&" + t,                               // no h
      "tamberlyn://pair?h=&" + t,                                // empty h
      "tamberlyn://pair?h&" + t,                                 // h without value
      "tamberlyn://pair?h=a",                                    // no t
      "tamberlyn://pair?h=a&t",                                  // t without value
      "tamberlyn://pair?h=a&t=AAAQEAYEAUDAOCAJBIFQYDIOB",        // 25 characters
      "tamberlyn://pair?h=a&t=AAAQEAYEAUDAOCAJBIFQYDIOB=",       // padding
      "tamberlyn://pair?h=a&t=AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4", // grouped
      "TAMBERLYN://pair?h=a&" + t,                               // scheme compared exactly
      "tamberlyn://PAIR?h=a&" + t,                               // host compared exactly
      "tamberlyn://pairs?h=a&" + t,
      "other://pair?h=a&" + t,
      "tamberlyn:pair?h=a&" + t,     // no host
      "tamberlyn://pair",            // no query
      "tamberlyn://pair?h=a b&" + t, // not a URL
      "tamberlyn://pair?h=%zz&" + t, // broken escape
      "tamberlyn://pair?h=%C3&" + t, // not UTF-8
      "tamberlyn://pair?h=a%&" + t,
      "",
      "://pair?h=a&" + t,
  };
  for (const auto& url : refused)
    EXPECT_FALSE(read(url)) << url;
}

TEST(HostTagTest, GoldenTagsAndNegativeDays) {
  EXPECT_EQ(HostTag::tag(goldenHostID, 20000), goldenTagDay20000);
  EXPECT_EQ(HostTag::tag(goldenHostID, -1), goldenTagDayMinus1);
  // The sign of the day has to reach the hash: dropping it would make the days on either side of
  // the epoch share a tag.
  EXPECT_NE(HostTag::tag(goldenHostID, -1), HostTag::tag(goldenHostID, 1));
  EXPECT_EQ(HostTag::tag(goldenHostID, 0).size(), 16u);
}

// Integer division in C++ rounds toward zero, which would put -1 second into day 0 and make that
// day twice as long. Rounding down gives -1 for -1 and -86400 seconds, and -2 for -86401.
TEST(HostTagTest, DayNumbersUseFloorDivision) {
  const struct {
    std::int64_t seconds;
    std::int64_t day;
  } cases[] = {{0, 0},
               {86399, 0},
               {86400, 1},
               {-1, -1},
               {-86400, -1},
               {-86401, -2},
               {20000LL * 86400 + 5, 20000}};
  for (const auto& c : cases)
    EXPECT_EQ(HostTag::dayNumber(WallTime(seconds(c.seconds))), c.day) << c.seconds;
  // Fractions before the epoch round down too.
  EXPECT_EQ(HostTag::dayNumber(WallTime(-milliseconds(1))), -1);
  // 86399.999 seconds still belong to day 0; rounding to the nearest second first would give day
  // 1.
  EXPECT_EQ(HostTag::dayNumber(WallTime(days(1) - milliseconds(1))), 0);
}

TEST(HostTagTest, ChangesAtUtcMidnightAndMatchesNeighbouringDays) {
  // A sys_days value is midnight in UTC, so the time zone of the machine running the test has no
  // influence.
  const WallTime midnight = sys_days{year{2026} / 3 / 15};
  const std::string today = HostTag::tagOn("host", midnight);
  EXPECT_EQ(HostTag::tagOn("host", midnight + hours(23) + minutes(59)), today);
  EXPECT_NE(HostTag::tagOn("host", midnight - seconds(1)), today);
  EXPECT_NE(HostTag::tagOn("host", midnight + days(1)), today);
  EXPECT_NE(HostTag::tagOn("other", midnight), today);

  const std::int64_t d = HostTag::dayNumber(midnight);
  // Noon is far from both day changes, so the result rests on the day offset alone. Tags of
  // yesterday, today and tomorrow match; those two days away do not.
  const WallTime now = midnight + hours(12);
  for (std::int64_t offset : {-1, 0, 1})
    EXPECT_TRUE(HostTag::matches(HostTag::tag("host", d + offset), "host", now)) << offset;
  for (std::int64_t offset : {-2, 2})
    EXPECT_FALSE(HostTag::matches(HostTag::tag("host", d + offset), "host", now)) << offset;
  EXPECT_FALSE(HostTag::matches(HostTag::tag("other", d), "host", now));
  EXPECT_FALSE(HostTag::matches("", "host", now));

  // The overloads that take a clock read the day from it, so moving the clock is enough to age a
  // tag.
  FakeClock clock(midnight);
  EXPECT_EQ(HostTag::tagToday("host", clock), today);
  // setWall takes an absolute time. The clock goes to two days after the tag, where it is refused,
  // then back to one day after, where it still matches.
  clock.setWall(midnight + days(2));
  EXPECT_FALSE(HostTag::matches(today, "host", clock));
  clock.setWall(midnight + days(1));
  EXPECT_TRUE(HostTag::matches(today, "host", clock));
}

} // namespace
} // namespace tamberlyn
