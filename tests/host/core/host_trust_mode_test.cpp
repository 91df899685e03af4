/*
 * Checks how the signature found on a program folder, together with the team that may be required,
 * decides the host's trust mode. The decision itself is tested with hand-made check results, one
 * table row per case. The same decision is then fed by real checks of one folder that is left
 * unsigned, signed and altered in turn, so those steps depend on their order. The mode of the
 * running program and the character test for hex text are covered separately.
 */
#include "host/core/host_trust_mode.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(HostTrustModeTest, DecisionTable) {
  const auto check = [](BundleSigning signing, std::string identifier, std::string team) {
    BundleSignatureCheck result;
    result.signing = signing;
    result.identifier = std::move(identifier);
    result.teamIdentifier = std::move(team);
    return result;
  };
  // Both teams have 64 characters, so a mismatch between them can come only from their content.
  const std::string team(64, 'a');
  const std::string otherTeam(64, 'b');
  struct Case {
    const char* name;
    BundleSignatureCheck check;
    std::string requiredTeam;
    HostTrustMode expected;
  };
  // An empty required team accepts the signer's team, while a set one must match it. No signature
  // means local development only when no team is required, and a valid signature with another
  // identifier is still unavailable.
  const std::vector<Case> cases = {
      {"unsigned", check(BundleSigning::absent, "", ""), "", HostTrustMode::localDevelopment},
      {"unsigned, team required", check(BundleSigning::absent, "", ""), team,
       HostTrustMode::unavailable},
      {"broken", check(BundleSigning::broken, std::string(hostCodeIdentifier), team), "",
       HostTrustMode::unavailable},
      {"signed", check(BundleSigning::valid, std::string(hostCodeIdentifier), team), "",
       HostTrustMode::keychain},
      {"signed by the required team",
       check(BundleSigning::valid, std::string(hostCodeIdentifier), team), team,
       HostTrustMode::keychain},
      {"signed by another team",
       check(BundleSigning::valid, std::string(hostCodeIdentifier), otherTeam), team,
       HostTrustMode::unavailable},
      {"other identifier", check(BundleSigning::valid, "com.vellacourt.tamberlyn.hosts", team), "",
       HostTrustMode::unavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trustModeFor(c.check, c.requiredTeam), c.expected) << c.name;
}

TEST(HostTrustModeTest, RealBundlesEndToEnd) {
  TempFolder root;
  const fs::path bundle = root.path() / "Tamberlyn Host";
  fs::create_directory(bundle);
  writeText(bundle / "tamberlyn-host", "binary");
  EXPECT_EQ(trustModeFor(checkBundleSignature(bundle), ""), HostTrustMode::localDevelopment);

  // The key lies beside the bundle, not inside it, so it is not among the files of the folder
  // being signed.
  const auto team = generateBundleSigningKey(root.path() / "key.pem");
  signBundle(bundle, root.path() / "key.pem", hostCodeIdentifier);
  EXPECT_EQ(trustModeFor(checkBundleSignature(bundle), team), HostTrustMode::keychain);

  // The content changes after signing and the folder is not signed again, which turns the mode
  // from keychain to unavailable.
  writeText(bundle / "tamberlyn-host", "patched");
  EXPECT_EQ(trustModeFor(checkBundleSignature(bundle), team), HostTrustMode::unavailable);
}

TEST(HostTrustModeTest, CurrentModeIsDecidedOnceForTheTestBundle) {
  // The test program's folder is not signed: local development, the same on every call.
  const auto first = currentHostTrustMode();
  EXPECT_EQ(first, HostTrustMode::localDevelopment);
  EXPECT_EQ(currentHostTrustMode(), first);
}

TEST(HostTrustModeTest, HasNonHexCharacter) {
  EXPECT_FALSE(hasNonHexCharacter(""));
  EXPECT_FALSE(hasNonHexCharacter("0123456789abcdef"));
  // Only lower-case hex digits pass; upper case and spaces count as non-hex, and empty text has
  // nothing to object to.
  EXPECT_TRUE(hasNonHexCharacter("ABCDEF"));
  EXPECT_TRUE(hasNonHexCharacter("abcdefg"));
  EXPECT_TRUE(hasNonHexCharacter("12 34"));
}

} // namespace
} // namespace tamberlyn
