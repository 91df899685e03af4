// The self-updater against a real HTTPS server on loopback: the feed and the image fetched with
// libcurl, releases signed by a key made in the test, every refusal failing safely.
#include "host/core/host_trust_mode.h"
#include "host/updater/curl_update_transport.h"
#include "host/updater/self_updater.h"
#include "kit/runtime/asio_executor.h"
#include "platform/bundle_signature.h"
#include "platform/sim/memory_settings_store.h"
#include "tests/host/updater/support/release_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/loopback_https_server.h"
#include "tests/support/piped_child.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpsServer;
using testing::RawEntry;
using testing::TempFolder;
using Kind = UpdaterState::Kind;

// Each test runs a real updater against an HTTPS server on loopback, with an installed bundle of
// build 120 and a release key made for that test. A test calls publish(), then makeUpdater(), then
// checkAndWait(). Starting the replacement and quitting are recorded by default, so an install
// changes nothing on disk unless a test puts the real start function in.
class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    key_ = temp_.path() / "release.pem";
    // Writes the private key to the file and returns the team that the updater is told to accept,
    // so only bundles signed with this key pass.
    team_ = generateBundleSigningKey(key_);
    ca_.writeCertificate(caFile());
    testing::makeBundle(bundle(), "2.2", "120", marker(), "old");
    settings_->setString(updateFeedURLKey, server_.url("/feed.json"));
    // The automatic install is checked on its own; elsewhere a verified update waits.
    settings_->setBoolean(updatesInstallAutomaticallyKey, false);
  }

  fs::path caFile() const { return temp_.path() / "ca.pem"; }
  fs::path bundle() const { return temp_.path() / "Apps dir" / "Tamberlyn Host"; }
  fs::path updates() const { return temp_.path() / "support" / "Tamberlyn" / "Updates"; }
  fs::path marker() const { return temp_.path() / "marker"; }

  // A release bundle of `build`, signed by `key` unless it is empty; `change` runs after signing.
  fs::path releaseBundle(const std::string& build, const fs::path& key,
                         const std::function<void(const fs::path&)>& change = {}) {
    // Every call builds in a new numbered folder, so a release changed by one case cannot leak
    // into the next.
    const auto root = temp_.path() / ("release-" + std::to_string(++releases_));
    const auto app = root / "Tamberlyn Host";
    testing::makeBundle(app, "2.3", build, marker(), "new");
    if (!key.empty())
      signBundle(app, key, hostCodeIdentifier);
    // Running the change after signing leaves a signature that no longer matches the files, which
    // is what the tampering case needs.
    if (change)
      change(app);
    return app;
  }
  Bytes release(const std::string& build = "121") {
    return testing::packTree(releaseBundle(build, key_));
  }

  // Serves the image and a feed that describes it. The digest is computed from the image unless
  // one is given, so a case that spoils only the image's contents still passes the checksum and
  // reaches the later checks. Publishing again replaces both routes.
  void publish(const Bytes& image, std::int64_t build = 121,
               std::optional<std::string> digest = std::nullopt,
               const nlohmann::json& extra = nlohmann::json::object()) {
    LoopbackHttpsServer::Route imageRoute;
    imageRoute.body.assign(image.begin(), image.end());
    server_.route("/image.tar.xz", imageRoute);
    nlohmann::json feed = {{"version", "2.3"},
                           {"build", build},
                           {"url", server_.url("/image.tar.xz")},
                           {"sha256", digest.value_or(testing::sha256Hex(image))}};
    // Fields in `extra` are added to the feed, or replace those of the same name set above.
    feed.update(extra);
    LoopbackHttpsServer::Route feedRoute;
    feedRoute.body = feed.dump();
    server_.route("/feed.json", feedRoute);
  }

  std::shared_ptr<SelfUpdater>
  makeUpdater(const std::function<void(SelfUpdater::Options&)>& customize = {},
              const fs::path& ca = {}) {
    SelfUpdater::Options options;
    // The executors are members of the fixture, so these pointers get a deleter that does nothing.
    // An ordinary shared_ptr would delete objects it does not own.
    options.main = std::shared_ptr<Executor>(&main_, [](Executor*) {});
    options.worker = std::shared_ptr<Executor>(&worker_, [](Executor*) {});
    CurlUpdateTransport::Options transport;
    transport.caFile = ca.empty() ? caFile() : ca;
    options.transport = std::make_shared<CurlUpdateTransport>(transport);
    options.settings = settings_;
    options.bundle = bundle();
    options.updatesFolder = updates();
    options.teams = {team_, {}};
    options.owner = {::geteuid(), ::getegid()};
    // A fixed system name and version keep the minimum version test independent of the machine it
    // runs on.
    options.systemVersion = [] { return SystemVersion{12, 0, 0}; };
    options.systemName = [] { return std::string("Debian GNU/Linux"); };
    options.isWritable = [](const fs::path&) { return true; };
    // DISPLAY is the only variable the updater can find, so the environment handed to the
    // replacement can be compared as a whole.
    options.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "DISPLAY")
        return ":7";
      return std::nullopt;
    };
    // Records the environment and reports process 4242 without an error, so the updater takes the
    // replacement as started although nothing runs.
    options.startReplacement = [this](const std::vector<std::string>& environment) {
      started_.push_back(environment);
      return DetachedStart{4242, {}};
    };
    options.quit = [this] { ++quits_; };
    options.processID = 1234;
    // Runs after all the defaults are set, so a test can override any of them.
    if (customize)
      customize(options);
    updater_ = SelfUpdater::create(std::move(options));
    return updater_;
  }

  // Runs one check and waits for its outcome.
  UpdaterState checkAndWait() {
    // The check is called on the main executor, like the other calls that drive the updater. A
    // check that never begins leaves the state as it was, and the wait below then ends at once
    // with that state.
    testing::runOn(main_, [&] { updater_->check(); });
    EXPECT_TRUE(testing::eventually(
        [&] {
          // Only checking and downloading count as unfinished. Idle, up to date, ready, installing
          // and failed all end the wait.
          const auto kind = updater_->state.get().kind;
          return kind != Kind::checking && kind != Kind::downloading;
        },
        std::chrono::seconds(30)));
    return testing::runOn(main_, [&] { return updater_->state.get(); });
  }

  // What a check left in the updates folder besides the staged copy: nothing, ever.
  std::set<std::string> leftovers() const {
    // The updates folder need not exist, since a check that downloads nothing does not create it.
    // That counts as no leftovers.
    if (!fs::exists(updates()))
      return {};
    auto names = TempFolder::entries(updates());
    names.erase(std::string(updateBundleName));
    return names;
  }

  // Every refusal: the failure's text, no download or unpacking folder left, nothing staged.
  struct Refusal {
    std::string name;
    std::function<void()> arrange;
    std::string expected; // the whole text, or its start when it ends in "*"
  };
  // Runs the cases one after another in the same folders and against the same server, with a new
  // updater for each. Every case must therefore leave the updates folder empty, or the next one
  // fails too.
  void expectRefusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Set again for each case, because the "http feed" case points the setting elsewhere.
      settings_->setString(updateFeedURLKey, server_.url("/feed.json"));
      c.arrange();
      // Taken after arrange(), so the comparison at the end covers only what the check itself
      // requested.
      const auto requestsBefore = server_.totalRequests();
      // The limit of 100 KiB lets the small test releases through but lies below the 200 KiB body
      // of the oversized image case.
      makeUpdater([](SelfUpdater::Options& options) { options.imageLimit = 100 * 1024; });
      const auto state = checkAndWait();
      EXPECT_EQ(state.kind, Kind::failed);
      if (c.expected.ends_with("*")) {
        // rfind() from position 0 can match only at the start, so this tests for a prefix. A lone
        // "*" leaves an empty prefix that fits every text, which is why the text is also checked
        // not to be empty below.
        EXPECT_EQ(state.text.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u)
            << state.text;
      } else {
        EXPECT_EQ(state.text, c.expected);
      }
      EXPECT_FALSE(state.text.empty());
      EXPECT_EQ(leftovers(), std::set<std::string>{});
      EXPECT_FALSE(fs::exists(updates() / "Tamberlyn Host"));
      EXPECT_EQ(testing::runOn(main_, [&] { return updater_->staged(); }), std::nullopt);
      // The archive case with an absolute entry names exactly this path, so the file would appear
      // here if unpacking followed it.
      EXPECT_FALSE(fs::exists(temp_.path() / "escaped"));
      // Depends on the name of the case: if it is renamed there, this check silently stops
      // running. Plain http has to be refused before any connection brings a request.
      if (c.name == "http feed") {
        EXPECT_EQ(server_.totalRequests(), requestsBefore);
      }
    }
  }

  // Members are destroyed in reverse order, so the updater goes first, then the executors it works
  // on, then the server, and the folder holding all the files goes last.
  TempFolder temp_;
  fs::path key_;
  std::string team_;
  testing::TestCertificateAuthority ca_;
  LoopbackHttpsServer server_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  int releases_ = 0;
  std::vector<std::vector<std::string>> started_;
  int quits_ = 0;
  ThreadExecutor main_{"test.updater.main"};
  ThreadExecutor worker_{"test.updater.worker"};
  std::shared_ptr<SelfUpdater> updater_;
};

TEST_F(UpdaterTest, NewerSignedReleaseIsFetchedVerifiedAndStaged) {
  publish(release());
  makeUpdater();
  EXPECT_TRUE(updater_->isEnabled());
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  const auto staged = updates() / "Tamberlyn Host";
  EXPECT_EQ(testing::runOn(main_, [&] { return updater_->staged(); }), staged);
  // No value means no objection: the staged copy has the expected build and a signature from the
  // accepted team.
  EXPECT_EQ(verifyUpdate(staged, 121, {team_, {}}), std::nullopt);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  struct stat folder {};
  ASSERT_EQ(::stat(updates().c_str(), &folder), 0);
  // Only the owner may enter the folder, so other users cannot exchange the staged copy between
  // its verification and the install.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(updater_->release.get()->build, 121);
  // A verified update waits: later checks fetch nothing.
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpdaterTest, UpperCaseDigestMatchesAndAnEarlierRunsLeftoversGo) {
  // Stands for a run that ended halfway, with an unpacking folder and part of a download left
  // behind. The next successful check must clear both.
  fs::create_directories(updates() / "extract-left-by-a-killed-run" / "Tamberlyn Host");
  TempFolder::writeFile(updates() / "update.tar", asBytes("partial"));
  const auto image = release();
  std::string upper = testing::sha256Hex(image);
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(image, 121, upper);
  makeUpdater();
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(UpdaterTest, SameBuildIsUpToDateAndDownloadsNothing) {
  // The feed offers build 120, the same as the installed bundle, and only a higher build counts as
  // an update.
  publish(release("120"), 120);
  makeUpdater();
  EXPECT_EQ(checkAndWait(), UpdaterState::upToDate());
  EXPECT_EQ(server_.requestCount("/image.tar.xz"), 0u);
  // Not even the folder is made before there is something to download.
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(UpdaterTest, TooOldSystemFailsBeforeAnyDownload) {
  // The fixture reports system version 12.0.0, so a minimum of 99 rules the release out from the
  // feed alone.
  publish(release(), 121, std::nullopt, {{"minimumSystemVersion", "99"}});
  makeUpdater();
  EXPECT_EQ(checkAndWait(),
            UpdaterState::failed("Tamberlyn 2.3 needs Debian GNU/Linux 99 or later."));
  EXPECT_EQ(server_.requestCount("/image.tar.xz"), 0u);
}

TEST_F(UpdaterTest, RefusesWhatIsNotTheSignedPublishedRelease) {
  const std::string notTrusted(updateNotTrustedMessage);
  const std::string wrongBuild(updateWrongBuildMessage);
  const std::string checksum(updateChecksumMessage);
  const auto otherKey = temp_.path() / "other.pem";
  generateBundleSigningKey(otherKey);
  // Apart from the first case, each feed carries the correct digest of its image. The checksum
  // passes there, and it is the signature or the build number that has to stop the release. In the
  // last two cases the signature is valid too, but the bundle says 120 or 100 where the feed
  // promises 121 or 125.
  expectRefusals({
      {"wrong digest", [&] { publish(release(), 121, std::string(64, 'a')); }, checksum},
      {"unsigned", [&] { publish(testing::packTree(releaseBundle("121", {}))); }, notTrusted},
      {"other team", [&] { publish(testing::packTree(releaseBundle("121", otherKey))); },
       notTrusted},
      {"changed file",
       [&] {
         // The file is rewritten after signing and before packing, so the digest fits the changed
         // bundle while the signature does not.
         publish(testing::packTree(releaseBundle("121", key_, [](const fs::path& app) {
           std::ofstream(app / "Resources" / "notes.txt") << "changed";
         })));
       },
       notTrusted},
      {"added program",
       [&] {
         // None of the signed files is altered here. An extra file alone has to be enough for a
         // refusal, or a program could be slipped in beside a valid signature.
         publish(testing::packTree(releaseBundle("121", key_),
                                   {{"Tamberlyn Host/extra", RawEntry::Kind::file, "x", 0755}}));
       },
       notTrusted},
      {"build mismatch", [&] { publish(release("120"), 121); }, wrongBuild},
      {"older signed release offered as newer", [&] { publish(release("100"), 125); }, wrongBuild},
  });
}

TEST_F(UpdaterTest, RefusesArchivesThatBreakTheUnpackingRules) {
  const std::string noApp(updateNoAppMessage);
  // All but the first case pack a correctly signed release with one entry added, so the extra
  // entry is the only reason for the refusal. Wrong top-level entries unpack but yield no app,
  // while the other three make tar itself fail.
  expectRefusals({
      {"no top folder",
       [&] {
         publish(testing::packEntries({{"Info.json", RawEntry::Kind::file, "{}", 0644},
                                       {"tamberlyn-host", RawEntry::Kind::file, "x", 0755}}));
       },
       noApp},
      {"second top entry",
       [&] {
         publish(testing::packTree(releaseBundle("121", key_),
                                   {{"other", RawEntry::Kind::file, "x", 0644}}));
       },
       noApp},
      {"dot-dot entry",
       [&] {
         // The path goes down one folder and up two, so it would land beside the unpacking folder
         // instead of in it.
         publish(testing::packTree(
             releaseBundle("121", key_),
             {{"Tamberlyn Host/../../escaped", RawEntry::Kind::file, "x", 0644}}));
       },
       "tar failed: *"},
      {"absolute entry",
       [&] {
         publish(testing::packTree(
             releaseBundle("121", key_),
             {{(temp_.path() / "escaped").string(), RawEntry::Kind::file, "x", 0644}}));
       },
       "tar failed: *"},
      {"hard link",
       [&] {
         publish(testing::packTree(releaseBundle("121", key_),
                                   {{"Tamberlyn Host/hard", RawEntry::Kind::hardLink,
                                     "Tamberlyn Host/Info.json", 0644}}));
       },
       "tar failed: *"},
  });
}

TEST_F(UpdaterTest, RefusesWhatTheTransportMustNotAccept) {
  const std::string checksum(updateChecksumMessage);
  const std::string tooLarge(updateTooLargeMessage);
  expectRefusals({
      {"image 404",
       [&] {
         publish(release());
         // The expected text is the checksum message: a missing image is noticed because what was
         // received does not match the feed's digest.
         server_.route("/image.tar.xz", {404, "Not Found", {}, {}, {}, true});
       },
       checksum},
      {"feed 404",
       [&] {
         publish(release());
         server_.route("/feed.json", {404, "<html>Not Found</html>", {}, {}, {}, true});
       },
       "*"},
      {"truncated image",
       [&] {
         const auto image = release();
         publish(image);
         // Half of the image is sent, so the transfer ends early. The wording then comes from the
         // transport, and the case asks only for some text.
         server_.route(
             "/image.tar.xz",
             {200, std::string(image.begin(), image.end()), {}, image.size() / 2, {}, true});
       },
       "*"},
      {"oversized image without a length",
       [&] {
         publish(release());
         // Without an announced length the size cannot be refused up front, so the limit has to
         // hold while the bytes arrive.
         server_.route("/image.tar.xz", {200, std::string(200 * 1024, 'x'), {}, {}, {}, false});
       },
       tooLarge},
      {"oversized feed without a length",
       [&] {
         publish(release());
         // One byte over the feed's own limit, which is separate from the image limit set in
         // expectRefusals().
         server_.route("/feed.json",
                       {200, std::string(maximumFeedBytes + 1, ' '), {}, {}, {}, false});
       },
       tooLarge},
      {"http feed",
       [&] {
         publish(release());
         // The address and port are those of the HTTPS server and only the scheme differs, so a
         // refusal can come only from the scheme.
         settings_->setString(updateFeedURLKey,
                              "http://127.0.0.1:" + std::to_string(server_.port()) + "/feed.json");
       },
       "*"},
      {"https to http redirect",
       [&] {
         publish(release());
         // The feed URL itself is https and passes the first check, so the scheme has to be
         // checked again for the redirect's target.
         server_.route("/feed.json",
                       {200,
                        {},
                        {},
                        {},
                        "http://127.0.0.1:" + std::to_string(server_.port()) + "/feed.json",
                        true});
       },
       "*"},
  });
}

TEST_F(UpdaterTest, CertificatesAreVerified) {
  publish(release());
  // A server certificate from another authority.
  testing::TestCertificateAuthority other("Another CA");
  const auto otherCa = temp_.path() / "other-ca.pem";
  other.writeCertificate(otherCa);
  // The updater trusts only the other authority, so the fixture's server, which is fine in every
  // other test, must now be rejected.
  makeUpdater({}, otherCa);
  EXPECT_EQ(checkAndWait().kind, Kind::failed);
  // The right authority, but a certificate for another name.
  LoopbackHttpsServer misnamed(ca_.issue({"example.invalid"}, {}));
  LoopbackHttpsServer::Route feed;
  feed.body = "{}";
  misnamed.route("/feed.json", feed);
  settings_->setString(updateFeedURLKey, misnamed.url("/feed.json"));
  makeUpdater();
  EXPECT_EQ(checkAndWait().kind, Kind::failed);
  // The connection ends during the TLS handshake, before any HTTP request is sent, so the server
  // counts none.
  EXPECT_EQ(misnamed.requestCount("/feed.json"), 0u);
  EXPECT_EQ(server_.requestCount("/image.tar.xz"), 0u);
}

TEST_F(UpdaterTest, OverlappingChecksFetchOnce) {
  publish(release("120"), 120);
  LoopbackHttpsServer::Route slow;
  slow.body = R"({"version":"2.2","build":120,"url":"https://h/x","sha256":"s"})";
  // The delay keeps the first check open long enough for the second call to overlap with it.
  slow.delay = std::chrono::milliseconds(300);
  server_.route("/feed.json", slow);
  makeUpdater();
  // Both calls run in one task on the main executor, so no reply can be handled between them and
  // the second call surely finds the first still checking.
  testing::runOn(main_, [&] {
    updater_->check();
    updater_->check();
    EXPECT_EQ(updater_->state.get(), UpdaterState::checking());
  });
  EXPECT_TRUE(testing::eventually([&] { return updater_->state.get() == UpdaterState::upToDate(); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);
}

TEST_F(UpdaterTest, WithoutReleaseTeamOrFeedNothingIsFetched) {
  publish(release());
  makeUpdater([](SelfUpdater::Options& options) { options.teams = {}; });
  EXPECT_FALSE(updater_->isEnabled());
  testing::runOn(main_, [&] { updater_->check(); });
  EXPECT_EQ(testing::runOn(main_, [&] { return updater_->state.get(); }), UpdaterState::idle());
  // The bundle's own feed is valid here, yet the updater stays disabled: a bad URL in the settings
  // is not replaced by the bundle's.
  settings_->setString(updateFeedURLKey, "not a url");
  makeUpdater(
      [this](SelfUpdater::Options& options) { options.bundleFeedURL = server_.url("/feed.json"); });
  EXPECT_FALSE(updater_->isEnabled());
  testing::runOn(main_, [&] { updater_->check(); });
  EXPECT_EQ(server_.totalRequests(), 0u);
}

TEST_F(UpdaterTest, InstallRuleWaitsForTheSessionToEnd) {
  publish(release());
  settings_->setBoolean(updatesInstallAutomaticallyKey, true);
  makeUpdater();
  // Set before the check, so the update becomes ready while a session is running and has to wait
  // although automatic installs are on.
  testing::runOn(main_, [&] { updater_->setInUse(true); });
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  EXPECT_TRUE(started_.empty());
  // Ending the session starts the install within this same call, so the state can be read right
  // after it without waiting.
  testing::runOn(main_, [&] { updater_->setInUse(false); });
  EXPECT_EQ(updater_->state.get(), UpdaterState::installing());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(started_[0], (std::vector<std::string>{
                             "OLD_PID=1234", "TARGET=" + bundle().string(),
                             "STAGED=" + (updates() / "Tamberlyn Host").string(), "DISPLAY=:7"}));
}

TEST_F(UpdaterTest, InstallPreconditionsAndFailures) {
  publish(release());
  makeUpdater();
  // Nothing ready: nothing happens.
  testing::runOn(main_, [&] { updater_->install(); });
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  // With automatic installs off the update waits across session ends.
  testing::runOn(main_, [&] { updater_->setInUse(false); });
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(settings_->boolean(updatesInstallAutomaticallyKey), false);

  // Both values are captured by reference. The updater made below reads them at each install, so
  // setting `writable` later changes its answer without building a new one.
  bool writable = false;
  std::string startError = "Resource temporarily unavailable";
  auto options = [&](SelfUpdater::Options& o) {
    o.isWritable = [&](const fs::path& folder) {
      EXPECT_EQ(folder, bundle().parent_path());
      return writable;
    };
    o.startReplacement = [&](const std::vector<std::string>&) {
      // No process number together with an error text is how a failed start is reported.
      return DetachedStart{std::nullopt, startError};
    };
  };
  // An updater whose folder is not writable, then whose script cannot start.
  makeUpdater(options);
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  testing::runOn(main_, [&] { updater_->install(); });
  EXPECT_EQ(updater_->state.get(),
            UpdaterState::failed("Tamberlyn can't replace itself in " +
                                 bundle().parent_path().string() +
                                 ". Download the update and drag it to Applications."));
  // A failed install keeps the staged copy, so the user can try again once the folder is writable.
  EXPECT_TRUE(fs::exists(updates() / "Tamberlyn Host"));
  writable = true;
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  testing::runOn(main_, [&] { updater_->install(); });
  EXPECT_EQ(updater_->state.get(),
            UpdaterState::failed("Couldn't start the update: Resource temporarily unavailable"));
  // Quitting comes only after a successful start. Otherwise the app would close with nothing
  // running to reopen it.
  EXPECT_EQ(quits_, 0);
}

// Once against another server than ours: OpenSSL's own, serving files from a folder.
TEST_F(UpdaterTest, StagesFromOpenSSLServer) {
  const auto served = temp_.path() / "served";
  fs::create_directories(served);
  const auto leaf = ca_.issue({"localhost"}, {"127.0.0.1"});
  TempFolder::writeFile(temp_.path() / "leaf.pem", asBytes(leaf.certificatePem));
  TempFolder::writeFile(temp_.path() / "leaf-key.pem", asBytes(leaf.privateKeyPem));
  // The paths are passed as arguments, so the shell needs no quoting for spaces in them. -WWW
  // serves files relative to the current folder, hence the cd, and exec puts openssl in the
  // shell's place, so the child is the server itself. Port 0 lets the system choose a free port.
  auto server = testing::PipedChild::start(
      {"/bin/sh", "-c",
       "cd \"$1\" && exec openssl s_server -WWW -accept 127.0.0.1:0 -cert \"$2\" -key \"$3\"", "sh",
       served.string(), (temp_.path() / "leaf.pem").string(),
       (temp_.path() / "leaf-key.pem").string()});
  if (!server)
    TAMBERLYN_SKIP_OR_FAIL("openssl cannot start");
  std::optional<std::string> port;
  // Other lines may come before the one with the port. If no line arrives within 5 s the loop ends
  // with no port, and the assertion below reports it.
  while (auto line = server->readLine(std::chrono::seconds(5))) {
    if (line->rfind("ACCEPT 127.0.0.1:", 0) == 0) {
      port = line->substr(std::string_view("ACCEPT 127.0.0.1:").size());
      break;
    }
  }
  ASSERT_TRUE(port) << "openssl s_server did not say where it listens";
  const std::string base = "https://127.0.0.1:" + *port;
  const auto image = release();
  TempFolder::writeFile(served / "image.tar.xz", image);
  // Can be written only now, because the image URL contains the port that the server has just
  // reported.
  const nlohmann::json feed = {{"version", "2.3"},
                               {"build", 121},
                               {"url", base + "/image.tar.xz"},
                               {"sha256", testing::sha256Hex(image)}};
  TempFolder::writeFile(served / "feed.json", asBytes(feed.dump()));
  settings_->setString(updateFeedURLKey, base + "/feed.json");
  makeUpdater();
  EXPECT_EQ(checkAndWait(), UpdaterState::ready("2.3"));
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  server->stop();
}

// The whole road in a temporary install: fetched, verified, staged, replaced by the real script
// and reopened from the new bundle.
TEST_F(UpdaterTest, InstallsAndReopensTheNewRelease) {
  publish(release());
  settings_->setBoolean(updatesInstallAutomaticallyKey, true);
  // The child has exited and been waited for, so its number belongs to no running process when it
  // is passed on as OLD_PID. The test's own number would name a process that does not quit.
  const pid_t gone = testing::forkChild([] { return 0; });
  ASSERT_EQ(testing::waitForExit(gone, std::chrono::seconds(5)), 0);
  makeUpdater([&](SelfUpdater::Options& options) {
    options.startReplacement = [](const std::vector<std::string>& environment) {
      return startReplacement(environment);
    };
    options.processID = gone;
  });
  // With automatic installs on and no session in use, the check goes on to installing without a
  // call to install().
  EXPECT_EQ(checkAndWait(), UpdaterState::installing());
  EXPECT_EQ(quits_, 1);
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (!fs::exists(marker()))
          return false;
        // Waiting for the text and not just for the file avoids reading a marker that is still
        // being written.
        const auto text = TempFolder::readFile(marker());
        return std::string(text.begin(), text.end()).find("DISPLAY=:7") != std::string::npos;
      },
      std::chrono::seconds(20)));
  const auto text = TempFolder::readFile(marker());
  // The old bundle was made with "old" and the release with "new", so this first line shows which
  // of them was reopened.
  EXPECT_EQ(std::string(text.begin(), text.end()).rfind("new\n", 0), 0u);
  EXPECT_EQ(verifyUpdate(bundle(), 121, {team_, {}}), std::nullopt);
  // Neither a backup beside the install nor the staged copy may remain once the replacement is
  // done.
  EXPECT_FALSE(fs::exists(bundle().string() + ".previous"));
  EXPECT_FALSE(fs::exists(updates() / "Tamberlyn Host"));
}

} // namespace
} // namespace tamberlyn
