#include "platform/bundle_manifest.h"
#include "platform/bundle_signature.h"
#include "tests/support/child_process.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {"file added to the signature folder", [&] { writeText(sig / "extra", "x"); }},
      {"folder added to the signature folder", [&] { fs::create_directory(sig / "more"); }},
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

// A bundle made by whoever a root process checks for: each case is refused, and within the
// check's deadline whatever the bundle holds. Each check runs in a child process, so one that
// would block forever fails the test instead of holding it.
TEST_F(BundleSignatureTest, HostileBundlesAreRefusedInBoundedTime) {
  using namespace std::chrono_literals;
  const fs::path sig = bundle_ / bundleSignatureFolder;
  const auto fifoInstead = [](const fs::path& file) {
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  };
  const auto sparse = [](const fs::path& file) { fs::resize_file(file, 1ull << 40); };
  struct Case {
    const char* name;
    std::function<void()> prepare; // after a valid signature by key_
    std::chrono::milliseconds checkTime = 5s;
  };
  const std::vector<Case> cases = {
      {"manifest swapped for a pipe", [&] { fifoInstead(sig / bundleManifestFile); }},
      {"public key swapped for a pipe", [&] { fifoInstead(sig / bundlePublicKeyFile); }},
      {"a signed file grown sparse to a terabyte",
       [&] { sparse(bundle_ / "resources" / "strings.json"); }},
      {"a terabyte signed by another key",
       [&] {
         const auto other = root_ / "other.pem";
         generateBundleSigningKey(other);
         signBundle(bundle_, other, identifier);
         sparse(bundle_ / "resources" / "deep" / "empty");
       }},
      {"no time left", [] {}, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    fs::remove_all(bundle_, error);
    writeText(bundle_ / "tamberlyn-host", "executable");
    writeText(bundle_ / "resources" / "strings.json", "{}");
    writeText(bundle_ / "resources" / "deep" / "empty", "");
    signBundle(bundle_, key_, identifier);
    c.prepare();
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = testing::forkChild([&] {
      BundleCheckLimits limits;
      limits.teams = {team_};
      limits.deadline = std::chrono::steady_clock::now() + c.checkTime;
      return checkSignedBundle(bundle_, limits).check.signing == BundleSigning::broken ? 0 : 1;
    });
    // Past the deadline the child is killed: a check that would hang fails here.
    EXPECT_EQ(testing::waitForExit(child, 30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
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
