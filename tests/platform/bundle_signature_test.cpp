#include "platform/bundle_signature.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view identifier = "com.vellacourt.tamberlyn.host";

void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class BundleSignatureTest : public ::testing::Test {
protected:
  BundleSignatureTest() {
    std::string pattern = (fs::temp_directory_path() / "tamberlyn-bundle-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    bundle_ = root_ / "Tamberlyn Host";
    writeText(bundle_ / "tamberlyn-host", "executable");
    writeText(bundle_ / "resources" / "strings.json", "{}");
    writeText(bundle_ / "resources" / "deep" / "empty", "");
    key_ = root_ / "key.pem";
    team_ = generateBundleSigningKey(key_);
  }
  ~BundleSignatureTest() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  fs::path root_;
  fs::path bundle_;
  fs::path key_;
  std::string team_;
};

TEST_F(BundleSignatureTest, UnsignedSignedAndTeamIdentifier) {
  EXPECT_EQ(checkBundleSignature(bundle_).signing, BundleSigning::absent);

  signBundle(bundle_, key_, identifier);
  const auto check = checkBundleSignature(bundle_);
  EXPECT_EQ(check.signing, BundleSigning::valid) << check.problem;
  EXPECT_EQ(check.identifier, identifier);
  EXPECT_EQ(check.teamIdentifier, team_);
  EXPECT_EQ(team_.size(), 64u);

  // Signing again, after a change, with another key gives that key's team.
  writeText(bundle_ / "resources" / "strings.json", "{\"a\": 1}");
  const auto otherKey = root_ / "other.pem";
  const auto otherTeam = generateBundleSigningKey(otherKey);
  signBundle(bundle_, otherKey, "com.example.other");
  const auto again = checkBundleSignature(bundle_);
  EXPECT_EQ(again.signing, BundleSigning::valid) << again.problem;
  EXPECT_EQ(again.teamIdentifier, otherTeam);
  EXPECT_EQ(again.identifier, "com.example.other");
  EXPECT_NE(otherTeam, team_);
}

TEST_F(BundleSignatureTest, AnyTamperingBreaksTheSignature) {
  const fs::path sig = bundle_ / bundleSignatureFolder;
  const std::vector<std::pair<const char*, std::function<void()>>> tamperings = {
      {"file changed", [&] { writeText(bundle_ / "tamberlyn-host", "Executable"); }},
      {"file added", [&] { writeText(bundle_ / "resources" / "extra", ""); }},
      {"file removed", [&] { fs::remove(bundle_ / "resources" / "deep" / "empty"); }},
      {"file renamed",
       [&] {
         fs::rename(bundle_ / "resources" / "strings.json", bundle_ / "resources" / "s.json");
       }},
      {"link added", [&] { fs::create_symlink("/etc/hostname", bundle_ / "resources" / "link"); }},
      {"file replaced by a link",
       [&] {
         fs::remove(bundle_ / "tamberlyn-host");
         fs::create_symlink("/bin/true", bundle_ / "tamberlyn-host");
       }},
      {"signature flipped",
       [&] {
         std::fstream f(sig / bundleSignatureFile, std::ios::in | std::ios::out | std::ios::binary);
         char c = 0;
         f.read(&c, 1);
         f.seekp(0);
         c = static_cast<char>(c ^ 1);
         f.write(&c, 1);
       }},
      {"manifest edited",
       [&] {
         std::ifstream in(sig / bundleManifestFile);
         std::string text((std::istreambuf_iterator<char>(in)), {});
         text.replace(text.find("tamberlyn.host"), 14, "tamberlyn.hosT");
         writeText(sig / bundleManifestFile, text);
       }},
      {"public key swapped",
       [&] {
         const auto otherKey = root_ / "swap.pem";
         generateBundleSigningKey(otherKey);
         const auto copy = root_ / "copy";
         fs::copy(bundle_, copy, fs::copy_options::recursive);
         signBundle(copy, otherKey, identifier);
         fs::copy_file(copy / bundleSignatureFolder / bundlePublicKeyFile,
                       sig / bundlePublicKeyFile, fs::copy_options::overwrite_existing);
       }},
      {"public key truncated", [&] { fs::resize_file(sig / bundlePublicKeyFile, 31); }},
      {"signature missing", [&] { fs::remove(sig / bundleSignatureFile); }},
      {"signature folder is a file",
       [&] {
         fs::remove_all(sig);
         writeText(sig, "x");
       }},
  };
  for (const auto& [name, tamper] : tamperings) {
    signBundle(bundle_, key_, identifier);
    ASSERT_EQ(checkBundleSignature(bundle_).signing, BundleSigning::valid) << name;
    tamper();
    const auto check = checkBundleSignature(bundle_);
    EXPECT_EQ(check.signing, BundleSigning::broken) << name;
    EXPECT_FALSE(check.problem.empty()) << name;
    // Restore the bundle for the next case.
    std::error_code error;
    fs::remove_all(bundle_, error);
    fs::remove_all(root_ / "copy", error);
    writeText(bundle_ / "tamberlyn-host", "executable");
    writeText(bundle_ / "resources" / "strings.json", "{}");
    writeText(bundle_ / "resources" / "deep" / "empty", "");
  }
}

TEST_F(BundleSignatureTest, SigningRefusesLinksAndBadKeys) {
  fs::create_symlink("/etc/hostname", bundle_ / "link");
  EXPECT_THROW(signBundle(bundle_, key_, identifier), BundleSigningError);
  fs::remove(bundle_ / "link");

  writeText(root_ / "not-a-key.pem",
            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_THROW(signBundle(bundle_, root_ / "not-a-key.pem", identifier), BundleSigningError);
  EXPECT_THROW(signBundle(bundle_, root_ / "missing.pem", identifier), BundleSigningError);
  EXPECT_EQ(checkBundleSignature(bundle_).signing, BundleSigning::absent);
}

TEST_F(BundleSignatureTest, KeyFileIsPrivateAndNeverOverwritten) {
  struct stat info {};
  ASSERT_EQ(::stat(key_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THROW(generateBundleSigningKey(key_), BundleSigningError);
}

} // namespace
} // namespace tamberlyn
