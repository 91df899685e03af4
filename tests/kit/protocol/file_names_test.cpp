/*
 * Checks how an offered file name is turned into one that can be created in a folder, and how a
 * number is added to a name. Tables pair offers with exact results; for long names the tests check
 * the byte limit, valid UTF-8 and whole characters instead.
 */
#include "kit/protocol/file_names.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros expand to C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace tamberlyn {
namespace {

using FileNames::safeName;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // U8_NEXT moves at past each code point itself, so the loop has no step of its own; it sets c
  // negative for an ill-formed sequence. Empty text counts as valid.
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

TEST(SafeName, Table) {
  struct Case {
    std::string offered;
    std::string expected;
  };
  // The last non-empty part after a slash, backslash or colon is kept and loses its leading dots
  // and spaces; if nothing is left, the name is File. Paths are not resolved: "foo/.." ends in
  // "..", so it gives File and not a folder. The explicit length 7 keeps the NUL inside the
  // string. 300 letters are cut to 200, a limit apart from the one in bytes.
  const std::vector<Case> cases{
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"a:b", "b"},
      {" .hidden ", "hidden"},
      {"...", "File"},
      {"", "File"},
      {"..", "File"},
      {"/", "File"},
      {"/etc/", "etc"},
      {"..\\..\\Windows\\system.ini", "system.ini"},
      {"C:\\Users\\me\\..", "File"},
      {"foo/..", "File"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"evil\u202Etxt.exe", "eviltxt.exe"},         // right-to-left override (format)
      {"\t line\nbreak \r\n", "linebreak"},         // control characters go first
      {"\u3000\u00A0wide\u2028", "wide"},           // Unicode white space
      {"zero\u200Bwidth", "zerowidth"},             // zero-width space is a format character
      {"\xFF\xFE.txt", "\uFFFD\uFFFD.txt"},         // invalid UTF-8
      {"a/\u0301b", "\u0301b"},                     // a slash before a combining mark still splits
      {"caf\u00E9 menu.txt", "caf\u00E9 menu.txt"}, // ordinary text survives
      {repeat("x", 300), repeat("x", 200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeName(c.offered), c.expected) << "offered: " << c.offered;
  }
}

TEST(SafeName, LongNamesFitTheByteLimitBetweenCharacters) {
  struct Case {
    const char* what;
    std::string offered;
    std::size_t unit; // bytes per user-perceived character
    std::string suffix;
  };
  const std::vector<Case> cases{
      {"decomposed accents", repeat("e\u0301", 200), 3, ""},
      {"emoji with extension", repeat("\U0001F600", 100) + ".pdf", 4, ".pdf"},
      {"flags (two code points each)", repeat("\U0001F1EB\U0001F1F7", 150), 8, ""},
      {"four-byte letters", repeat("\U00010400", 300), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = safeName(c.offered);
    EXPECT_LE(name.size(), FileNames::maxNameBytes);
    // The name may miss the limit only by less than one character plus the extension, so no more
    // is cut than needed.
    EXPECT_GT(name.size(), FileNames::maxNameBytes - c.unit - c.suffix.size());
    EXPECT_TRUE(isValidUtf8(name));
    ASSERT_GE(name.size(), c.suffix.size());
    EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
    // A remainder would mean that a character was split: 255 bytes hold 31 flags of 8 bytes, 248
    // in all.
    EXPECT_EQ((name.size() - c.suffix.size()) % c.unit, 0u);
  }
  // One character of more than 255 bytes is cut between code points rather than dropped.
  const std::string huge = safeName("a" + repeat("\u0301", 400));
  EXPECT_LE(huge.size(), FileNames::maxNameBytes);
  EXPECT_TRUE(isValidUtf8(huge));
  EXPECT_EQ(huge.front(), 'a');
}

TEST(SafeName, NeverLeavesTheFolder) {
  const std::vector<std::string> hostile{
      "../x",
      "..",
      "./..",
      "/etc/passwd",
      "....//....//etc",
      std::string("\0", 1),
      std::string("..\0/x", 5),
      "\u2024\u2024",
      "%2e%2e%2fx",
      "x/\u0000/..",
  };
  for (const auto& offered : hostile) {
    const std::string name = safeName(offered);
    EXPECT_TRUE(FileNames::isPlainEntryName(name)) << name;
    EXPECT_NE(name.front(), '.') << name;
  }
}

TEST(NumberedName, InsertsTheNumberBeforeTheExtension) {
  EXPECT_EQ(FileNames::numberedName("report.pdf", 2), "report 2.pdf");
  EXPECT_EQ(FileNames::numberedName("notes", 2), "notes 2");
  EXPECT_EQ(FileNames::numberedName("archive.tar.gz", 3), "archive.tar 3.gz");
  // Nothing follows the final dot, so there is no extension and the number goes at the very end.
  EXPECT_EQ(FileNames::numberedName("trailing.", 2), "trailing. 2");
  // The name is 63 * 4 + 4 = 256 bytes before the number is added. Its stem is shortened so that
  // the 10 bytes of " 12345.pdf" stay whole.
  const std::string longName = FileNames::numberedName(repeat("\U0001F600", 63) + ".pdf", 12345);
  EXPECT_LE(longName.size(), FileNames::maxNameBytes);
  EXPECT_EQ(longName.substr(longName.size() - 10), " 12345.pdf");
  EXPECT_TRUE(isValidUtf8(longName));
}

} // namespace
} // namespace tamberlyn
