// The feed entry, the feed's address and the minimum system rule.
#include "host/updater/update_release.h"
#include "kit/protocol/json.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Bad input surfaces as a JsonDecodeError.
UpdateRelease decode(std::string_view text) {
  return decodeUpdateRelease(asBytes(text));
}

// Strict about the fields it needs, lenient about the rest: 121.0 counts as the whole number 121
// while 2.5 is refused, an unknown key is ignored, and the digest keeps the letter case it came
// in.
TEST(UpdaterFeed, DecodesTheFeedEntryStrictly) {
  const auto release = decode(R"({"version": "2.3", "build": 121.0, "url": "https://u.example/a",
      "sha256": "AB", "minimumSystemVersion": "12", "notes": "n", "signature": "ignored"})");
  EXPECT_EQ(release.version, "2.3");
  EXPECT_EQ(release.build, 121);
  EXPECT_EQ(release.url, "https://u.example/a");
  EXPECT_EQ(release.sha256, "AB");
  EXPECT_EQ(release.minimumSystemVersion, "12");
  EXPECT_EQ(release.notes, "n");
  // Leaving out the minimum system is allowed and stays distinct from an empty text.
  EXPECT_EQ(
      decode(R"({"version":"1","build":2,"url":"https://h/x","sha256":"s"})").minimumSystemVersion,
      std::nullopt);

  for (const auto* bad : {
           R"({"build": 2, "url": "https://h/x", "sha256": "s"})",                   // no version
           R"({"version": "1", "build": "2", "url": "https://h/x", "sha256": "s"})", // build text
           R"({"version": "1", "build": 2.5, "url": "https://h/x", "sha256": "s"})",
           R"({"version": "1", "build": 2, "url": "not a url", "sha256": "s"})",
           R"({"version": "1", "build": 2, "url": "https://h/x"})",
           R"([1, 2])",
           "<html>Not Found</html>",
           "",
       })
    EXPECT_THROW(decode(bad), JsonDecodeError) << bad;
  // A hundred unclosed brackets have to end in the same decode error as other bad input.
  std::string deep(100, '[');
  EXPECT_THROW(decode(deep), JsonDecodeError);
}

// An absent or empty candidate passes the decision on to the next one. A malformed one ends the
// search with no address, so a typing error in the settings is not covered up by the bundle's
// address.
TEST(UpdaterFeed, FeedAddressFirstNonEmptyCandidateDecides) {
  const std::string settings = "https://settings.example/feed.json";
  const std::string bundle = "https://bundle.example/feed.json";
  struct Case {
    std::optional<std::string> fromSettings;
    std::optional<std::string> fromBundle;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {settings, bundle, settings},
      {std::string(), bundle, bundle},
      {std::nullopt, bundle, bundle},
      {"not a url", bundle, std::nullopt}, // malformed: no fallback
      {std::nullopt, "::", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::string(), std::string(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveFeedURL(c.fromSettings, c.fromBundle), c.expected)
        << c.fromSettings.value_or("-") << " " << c.fromBundle.value_or("-");
}

TEST(UpdaterFeed, MinimumSystemVersion) {
  // Parts that are not numbers are dropped and the later ones move up, so "14.x.3" is 14.3.0 and
  // not 14.0.3. A part too large for the number type is dropped too, which makes the long one
  // 1.0.0. Parts after the third are ignored, and missing ones count as 0.
  EXPECT_EQ(parseSystemVersion("14.x.3"), (SystemVersion{14, 3, 0}));
  EXPECT_EQ(parseSystemVersion("12"), (SystemVersion{12, 0, 0}));
  EXPECT_EQ(parseSystemVersion("1..2.3.4"), (SystemVersion{1, 2, 3}));
  EXPECT_EQ(parseSystemVersion(""), (SystemVersion{0, 0, 0}));
  EXPECT_EQ(parseSystemVersion("99999999999999999999.1"), (SystemVersion{1, 0, 0}));
  // The minimum comes first, the running system second. An equal version is enough, and "11.9"
  // passes on 12.0.0 because the major number decides before the minor.
  EXPECT_TRUE(isSupported("12", {12, 0, 0}));
  EXPECT_TRUE(isSupported("11.9", {12, 0, 0}));
  EXPECT_FALSE(isSupported("12.1", {12, 0, 0}));
  EXPECT_FALSE(isSupported("99", {12, 4, 0}));

  testing::TempFolder folder;
  const auto file = folder.path() / "os-release";
  testing::TempFolder::writeFile(
      file, asBytes("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"));
  EXPECT_EQ(operatingSystemVersion(file), (SystemVersion{12, 0, 0}));
  // A file with no version and a file that doesn't exist both give 0.0.0 and no error.
  testing::TempFolder::writeFile(file, asBytes("ID=debian\n"));
  EXPECT_EQ(operatingSystemVersion(file), (SystemVersion{0, 0, 0}));
  EXPECT_EQ(operatingSystemVersion(folder.path() / "missing"), (SystemVersion{0, 0, 0}));
}

} // namespace
} // namespace tamberlyn
