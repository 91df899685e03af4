#pragma once
// The self-updater: checks the update feed 20 s after launch and then every six hours, downloads a
// newer release, proves that the bundle inside it is signed by the release team with the app's
// identifier and carries the published build, and stages a verified copy in the app's support
// folder; then replaces the running app when no device session is active (or when asked). Nothing
// downloaded runs or moves into place before signature, identifier, team and build passed, and
// a failure leaves no download or unpacking folder behind. Main queue; the digest, unpacking,
// checks and copy run on a worker queue and report back.
#include "host/core/bundle_copy.h"
#include "host/core/services/components.h"
#include "host/core/signing_requirements.h"
#include "host/updater/update_installation.h"
#include "host/updater/update_release.h"
#include "host/updater/update_transport.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/observable.h"
#include "platform/settings_store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tamberlyn {

inline constexpr std::string_view updatesInstallAutomaticallyKey = "updatesInstallAutomatically";
// Below the user's application support folder.
inline constexpr std::string_view updatesFolderPath = "Tamberlyn/Updates";
inline constexpr std::string_view updateImageName = "update.tar";
inline constexpr std::string_view updateExtractPrefix = "extract-";
// The bundle's folder name, inside a release archive and as the staged copy.
inline constexpr std::string_view updateBundleName = "Tamberlyn Host";
inline constexpr Duration updateFirstCheckDelay = std::chrono::seconds(20);
inline constexpr Duration updateCheckPeriod = std::chrono::seconds(21'600);
inline constexpr Duration updateFeedTimeout = std::chrono::seconds(60);
// Far beyond a release of this app; a larger download is not one.
inline constexpr std::uintmax_t maximumUpdateImageBytes = 1024ull * 1024 * 1024;
// The digest reads the image in pieces of this size.
inline constexpr std::size_t updateDigestPieceSize = 1'048'576;

inline constexpr std::string_view updateNotTrustedMessage =
    "The update isn't signed by Vellacourt.";
inline constexpr std::string_view updateChecksumMessage =
    "The download didn't match the published update.";
inline constexpr std::string_view updateWrongBuildMessage =
    "The download isn't the version that was published.";
inline constexpr std::string_view updateNoAppMessage = "The update didn't contain Tamberlyn Host.";
inline constexpr std::string_view updateUnreadableMessage = "The download couldn't be read.";
inline constexpr std::string_view updateNotWritablePrefix = "Tamberlyn can't replace itself in ";
inline constexpr std::string_view updateNotWritableSuffix =
    ". Download the update and drag it to Applications.";
inline constexpr std::string_view updateStartFailedPrefix = "Couldn't start the update: ";

// What the updater is doing.
struct UpdaterState {
  enum class Kind { idle, checking, upToDate, downloading, ready, installing, failed };
  Kind kind = Kind::idle;
  // The release's version (downloading, ready) or the failure's text (failed).
  std::string text;

  static UpdaterState idle() { return {Kind::idle, {}}; }
  static UpdaterState checking() { return {Kind::checking, {}}; }
  static UpdaterState upToDate() { return {Kind::upToDate, {}}; }
  static UpdaterState downloading(std::string version) {
    return {Kind::downloading, std::move(version)};
  }
  static UpdaterState ready(std::string version) { return {Kind::ready, std::move(version)}; }
  static UpdaterState installing() { return {Kind::installing, {}}; }
  static UpdaterState failed(std::string message) { return {Kind::failed, std::move(message)}; }
  friend bool operator==(const UpdaterState&, const UpdaterState&) = default;
};

// Why a download was refused; `what()` is the text the user sees.
class UpdateError : public std::runtime_error {
public:
  enum class Kind { notTrusted, tool, checksum, wrongBuild, noAppInImage, unreadable };
  UpdateError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  static UpdateError notTrusted() {
    return {Kind::notTrusted, std::string(updateNotTrustedMessage)};
  }
  static UpdateError checksum() { return {Kind::checksum, std::string(updateChecksumMessage)}; }
  static UpdateError wrongBuild() {
    return {Kind::wrongBuild, std::string(updateWrongBuildMessage)};
  }
  static UpdateError noAppInImage() {
    return {Kind::noAppInImage, std::string(updateNoAppMessage)};
  }
  static UpdateError unreadable() {
    return {Kind::unreadable, std::string(updateUnreadableMessage)};
  }
  // The unpacking's failure: "tar failed: " and the start of its reason.
  static UpdateError tool(std::string_view name, std::string_view output);
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

// Whether the bundle at `app` is signed as a release of this app and carries `build`, read from
// the signed bytes after the check. Blocking.
[[nodiscard]] std::optional<UpdateError>
verifyUpdate(const std::filesystem::path& app, std::int64_t build, const SigningTeams& teams);

struct UpdateStaging {
  std::filesystem::path updatesFolder;
  std::filesystem::path image;
  std::string sha256; // as the feed gave it
  std::int64_t build = 0;
  SigningTeams teams;
  FileOwner owner;
};

// The digest, the unpacking, both checks and the copy into "Updates/Tamberlyn Host", in that
// order; the staged copy's path, or the error. The image and the unpacking folder are removed
// whatever happens; a staged copy that fails its check is removed too. Blocking.
std::variant<std::filesystem::path, UpdateError> stageUpdate(const UpdateStaging& staging);

class SelfUpdater final : public Updater, public std::enable_shared_from_this<SelfUpdater> {
public:
  struct Options {
    std::shared_ptr<Executor> main;
    // Blocking file work: digest, unpacking, checks, copy.
    std::shared_ptr<Executor> worker;
    std::shared_ptr<UpdateTransport> transport;
    std::shared_ptr<SettingsStore> settings;
    // The running bundle, and its description's feed address.
    std::filesystem::path bundle;
    std::optional<std::string> bundleFeedURL;
    // "Tamberlyn/Updates" under the user's application support folder.
    std::filesystem::path updatesFolder;
    SigningTeams teams;
    FileOwner owner;
    std::function<SystemVersion()> systemVersion;
    // The system's name in "needs … or later".
    std::function<std::string()> systemName;
    std::function<bool(const std::filesystem::path&)> isWritable;
    std::function<std::optional<std::string>(std::string_view)> environment;
    std::function<DetachedStart(const std::vector<std::string>&)> startReplacement;
    // The app's normal quit.
    std::function<void()> quit;
    pid_t processID = 0;
    std::uintmax_t imageLimit = maximumUpdateImageBytes;
  };

  // Fills what `options` leaves empty with this system's own: the os-release version, the
  // writable test, the process environment, the real script, this process's id and user.
  static std::shared_ptr<SelfUpdater> create(Options options);

  // Updater
  void start() override;
  void setInUse(bool inUse) override;

  // Checks the feed; its outcome is `state`. Does nothing without a feed, or while a check runs
  // or an update waits.
  void check();
  // Replaces the app with the staged copy when an update is ready; reports through `state`.
  void install();

  std::optional<std::string> feedURL() const;
  // A feed is configured and the build knows its release team: without one nothing could pass the
  // check, so nothing is fetched.
  bool isEnabled() const;
  std::string currentVersion() const;
  std::int64_t currentBuild() const;
  // The build as the bundle's description gives it, "?" when missing.
  std::string currentBuildText() const;
  std::optional<std::filesystem::path> staged() const { return staged_; }
  bool inUse() const { return inUse_; }
  bool installsAutomatically() const { return installsAutomatically_.get(); }
  void setInstallsAutomatically(bool value);

  Observable<UpdaterState> state;
  Observable<std::optional<UpdateRelease>> release;

private:
  explicit SelfUpdater(Options options);
  void feedArrived(UpdateFetchResult result);
  void imageArrived(const UpdateRelease& release, UpdateFetchResult result);
  void staged(const UpdateRelease& release,
              std::variant<std::filesystem::path, UpdateError> outcome);
  void fail(const std::string& description);
  void installIfAllowed();
  void removeImage() const;

  Options options_;
  Observable<bool> installsAutomatically_;
  bool inUse_ = false;
  std::optional<std::filesystem::path> staged_;
  TimerHandle firstCheck_;
  TimerHandle timer_;
};

} // namespace tamberlyn
