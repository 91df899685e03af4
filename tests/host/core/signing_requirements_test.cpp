// What the two signing requirements and the install label mean for bundles signed with throwaway
// keys as release, as development, and not at all; and the bundle description both ends read.
#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/core/signing_requirements.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class SigningRequirementsTest : public ::testing::Test {
protected:
  void SetUp() override {
    releaseTeam = generateBundleSigningKey(temp.path() / "release.pem");
    developmentTeam = generateBundleSigningKey(temp.path() / "development.pem");
  }

  // A bundle with an executable and its description, signed by `key` (none: unsigned).
  BundleSignatureCheck bundle(const std::string& name, const char* key,
                              std::string_view identifier = hostCodeIdentifier) {
    const auto path = temp.path() / name;
    fs::create_directories(path);
    TempFolder::writeFile(path / "tamberlyn-host", asBytes("executable"));
    TempFolder::writeFile(
        path / bundleInfoFileName,
        asBytes(R"({"CFBundleShortVersionString":"1.2","CFBundleVersion":"34"})"));
    if (key)
      signBundle(path, temp.path() / key, identifier);
    return checkBundleSignature(path);
  }

  TempFolder temp;
  std::string releaseTeam;
  std::string developmentTeam;
};

TEST_F(SigningRequirementsTest, RequirementsAndLabelFollowTheSigner) {
  struct Case {
    const char* name;
    const char* key;
    std::string_view identifier;
    bool releaseBuild;  // the build names the release team
    const char* ownKey; // the key the running process itself is signed with
    bool developerID;
    bool team;
  };
  const Case cases[] = {
      {"release copy, release build", "release.pem", hostCodeIdentifier, true, "release.pem", true,
       true},
      {"development copy, release build", "development.pem", hostCodeIdentifier, true,
       "development.pem", false, false},
      {"unsigned, release build", nullptr, hostCodeIdentifier, true, nullptr, false, false},
      {"other identifier, release build", "release.pem", "com.example.other", true, "release.pem",
       false, false},
      {"development copy, own team, no release team", "development.pem", hostCodeIdentifier, false,
       "development.pem", false, true},
      {"development copy, another team, no release team", "development.pem", hostCodeIdentifier,
       false, "release.pem", false, false},
      {"unsigned, unsigned process", nullptr, hostCodeIdentifier, false, nullptr, false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = bundle("copy" + std::to_string(index++), c.key, c.identifier);
    SigningTeams teams;
    teams.release = c.releaseBuild ? releaseTeam : "";
    if (c.ownKey)
      teams.own = std::string_view(c.ownKey) == "release.pem" ? releaseTeam : developmentTeam;
    const bool developerID = satisfies(check, CodeRequirement::developerID, teams);
    EXPECT_EQ(developerID, c.developerID);
    EXPECT_EQ(satisfies(check, CodeRequirement::team, teams), c.team);
    EXPECT_EQ(installLabel(developerID), c.developerID ? "release" : "development");
    EXPECT_EQ(installRequirement(developerID),
              c.developerID ? CodeRequirement::developerID : CodeRequirement::team);
  }
  // A changed file breaks the signature for every requirement.
  bundle("tampered", "release.pem");
  TempFolder::writeFile(temp.path() / "tampered" / "tamberlyn-host", asBytes("changed"));
  const auto tampered = checkBundleSignature(temp.path() / "tampered");
  EXPECT_FALSE(satisfies(tampered, CodeRequirement::team, {releaseTeam, releaseTeam}));
}

TEST_F(SigningRequirementsTest, ThisBuildIsNeverReleaseSigned) {
  // No release team is configured for test builds.
  EXPECT_FALSE(isDeveloperIDSigned());
}

TEST(BundleInfoTest, ReadsTheDescriptionAndItsBuild) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;
    std::optional<std::string> shortVersion;
    std::optional<std::int64_t> build;
    bool readable;
  };
  const Case cases[] = {
      {"good", R"({"CFBundleShortVersionString":"1.2","CFBundleVersion":"34"})", "1.2", 34, true},
      {"plus sign", R"({"CFBundleVersion":"+7"})", std::nullopt, 7, true},
      {"negative", R"({"CFBundleVersion":"-3"})", std::nullopt, -3, true},
      {"number, not text", R"({"CFBundleVersion":34})", std::nullopt, std::nullopt, true},
      {"trailing letters", R"({"CFBundleVersion":"34b"})", std::nullopt, std::nullopt, true},
      {"overflow", R"({"CFBundleVersion":"9223372036854775808"})", std::nullopt, std::nullopt,
       true},
      {"not an object", "[]", std::nullopt, std::nullopt, false},
      {"not JSON", "{", std::nullopt, std::nullopt, false},
      {"missing", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    if (c.contents)
      TempFolder::writeFile(temp.path() / bundleInfoFileName, asBytes(*c.contents));
    const auto info = readBundleInfo(temp.path());
    ASSERT_EQ(info.has_value(), c.readable);
    if (info) {
      EXPECT_EQ(info->shortVersion, c.shortVersion);
    }
    EXPECT_EQ(bundleBuild(temp.path()), c.build);
  }
  // A link in place of the file is not the bundle's description.
  TempFolder temp;
  TempFolder::writeFile(temp.path() / "elsewhere.json", asBytes(R"({"CFBundleVersion":"5"})"));
  fs::create_symlink(temp.path() / "elsewhere.json", temp.path() / bundleInfoFileName);
  EXPECT_EQ(bundleBuild(temp.path()), std::nullopt);
}

TEST(BundleInfoTest, TheBuildDescribesItsBundle) {
  // The build writes the description beside the executable, with a positive build number.
  const auto build = bundleBuild(TAMBERLYN_HOST_BUILD_DIR);
  ASSERT_TRUE(build);
  EXPECT_GT(*build, 0);
  // The identifier always; a development build names no channel and no feed, as empty text.
  const auto info = readBundleInfo(TAMBERLYN_HOST_BUILD_DIR);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, std::string(hostBundleIdentifier));
  EXPECT_TRUE(info->buildChannel);
  EXPECT_TRUE(info->updateFeedURL);
}

TEST(BundleInfoTest, NewKeysAreReadAsTextOnly) {
  const auto info = parseBundleInfo(
      R"({"CFBundleIdentifier":"com.vellacourt.tamberlyn.host","TamberlynBuildChannel":"beta",)"
      R"("TamberlynUpdateFeedURL":7})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.vellacourt.tamberlyn.host");
  EXPECT_EQ(info->buildChannel, "beta");
  EXPECT_EQ(info->updateFeedURL, std::nullopt);
  EXPECT_FALSE(parseBundleInfo(std::string(maximumBundleInfoSize + 1, ' ')));
}

} // namespace
} // namespace tamberlyn
