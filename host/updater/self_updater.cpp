/*
 * Finds, downloads, checks and installs new releases of the running app bundle. A timer or a
 * caller starts a check; the feed, the image and the staging result each come back on the main
 * executor, and each step moves the published state on or ends it in failure. Hashing, unpacking,
 * signature checks and copying run on the worker, which works from its own copy of the settings
 * and reaches the updater only through a weak pointer. A staged copy is installed once the state
 * is ready, either on request or automatically while the app is not in use. Installing starts a
 * separate replacement process and then quits.
 */
#include "host/updater/self_updater.h"

#include "host/core/bundle_info.h"
#include "host/updater/archive_policy.h"
#include "kit/crypto/random.h"
#include "kit/protocol/json.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/log.h"
#include "platform/bundle_manifest.h"
#include "platform/bundle_signature.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

namespace fs = std::filesystem;

const Log& updaterLog() {
  static const Log log("updater");
  return log;
}

constexpr std::size_t toolOutputLimit = 200;
constexpr std::string_view unpackToolName = "tar";
constexpr std::string_view copyToolName = "cp";
constexpr std::string_view copyFailedOutput = "the update could not be copied";
constexpr Duration checkLeeway = std::chrono::seconds(60);

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// lstat does not follow links, so a link to a folder fails the test even when its target has the
// right owner.
bool isOwnFolder(const fs::path& path, uid_t owner) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner;
}

// Removes `path` when the scope ends, however it ends.
class RemoveOnExit {
public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. A path
    // that is already gone is no error.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
  fs::path path_;
};

} // namespace

UpdateError UpdateError::tool(std::string_view name, std::string_view output) {
  // Cut by characters, not bytes, so the text stays valid UTF-8.
  std::size_t end = 0;
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a two-byte "é"
  // counts as one character and is never split. Shorter output is kept whole.
  for (std::size_t characters = 0; end < output.size() && characters < toolOutputLimit;
       ++characters) {
    ++end;
    while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80)
      ++end;
  }
  return {Kind::tool, std::string(name) + " failed: " + std::string(output.substr(0, end))};
}

std::optional<UpdateError> verifyUpdate(const fs::path& app, std::int64_t build,
                                        const SigningTeams& teams) {
  const auto check = checkBundleSignature(app);
  if (!satisfies(check, CodeRequirement::developerID, teams)) {
    if (check.signing == BundleSigning::broken)
      updaterLog().notice("update signature refused: {}", logPublic(check.problem));
    return UpdateError::notTrusted();
  }
  // Read after the check, from the bytes the signature covers.
  const auto signedBuild = bundleBuild(app);
  // A bundle without a readable build number is refused like one with a different number, so the
  // feed cannot announce one build and deliver another.
  if (!signedBuild || *signedBuild != build)
    return UpdateError::wrongBuild();
  return std::nullopt;
}

// Turns the downloaded image into a verified bundle in the updates folder. The order matters: the
// digest is compared before anything is unpacked, the signature is checked before the copy, and
// the copy is checked again. The image and the unpacking folder are removed on every return, so
// only the staged copy outlives a success.
std::variant<fs::path, UpdateError> stageUpdate(const UpdateStaging& staging) {
  const RemoveOnExit downloaded(staging.image);
  // O_NONBLOCK keeps the open from hanging if a FIFO has this name.
  UniqueFd image(::open(staging.image.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const auto digest = image ? boundedSha256(image.get(), maximumUpdateImageBytes, std::nullopt,
                                            updateDigestPieceSize)
                            : std::nullopt;
  if (!digest)
    return UpdateError::unreadable();
  // Lower-casing the feed's digest lets one written in capitals match as well.
  if (*digest != lowercased(staging.sha256))
    return UpdateError::checksum();

  // Unpacking folders of a run that ended half-way (the app was killed) go first.
  std::error_code listing;
  for (fs::directory_iterator it(staging.updatesFolder, listing), end; !listing && it != end;
       it.increment(listing))
    if (it->path().filename().string().starts_with(updateExtractPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  // mkdir fails on an existing name, so the archive is unpacked into a folder that is new, empty
  // and open to this user only.
  const auto extract = staging.updatesFolder / (std::string(updateExtractPrefix) + randomUuid());
  if (::mkdir(extract.c_str(), 0700) != 0)
    return UpdateError::tool(unpackToolName, std::strerror(errno));
  const RemoveOnExit unpacked(extract);
  if (const auto problem = extractArchive(staging.image, extract))
    return UpdateError::tool(unpackToolName, *problem);

  // The bundle is the archive's only top-level entry, a folder.
  const auto app = extract / std::string(updateBundleName);
  std::error_code error;
  std::size_t topEntries = 0;
  for (fs::directory_iterator it(extract, error), end; !error && it != end; it.increment(error))
    ++topEntries;
  // One stray file beside the bundle is enough to refuse the archive, as is a bundle that is a
  // link or belongs to another user.
  if (error || topEntries != 1 || !isOwnFolder(app, staging.owner.uid))
    return UpdateError::noAppInImage();
  if (auto refused = verifyUpdate(app, staging.build, staging.teams))
    return *refused;

  const auto staged = staging.updatesFolder / std::string(updateBundleName);
  // A copy staged by an earlier run goes first, so its files cannot mix with the new ones.
  fs::remove_all(staged, error);
  UniqueFd from(::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd to(
      ::open(staging.updatesFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  CopyBudget budget;
  const std::string name(updateBundleName);
  if (!from || !to || !copyTree(from.get(), to.get(), name.c_str(), staging.owner, budget)) {
    fs::remove_all(staged, error);
    return UpdateError::tool(copyToolName, copyFailedOutput);
  }
  // The first check covered the unpacked bundle, but this copy is the one that gets installed, so
  // its own bytes are checked as well.
  if (auto refused = verifyUpdate(staged, staging.build, staging.teams)) {
    // Never used, since nothing points at it; removed so no unchecked copy waits here.
    fs::remove_all(staged, error);
    return *refused;
  }
  return staged;
}

// Fills in only the hooks the caller left empty, which lets a test replace any of them; the
// default `quit` does nothing. The updater must be held by a shared_ptr, because its callbacks use
// weak_from_this.
std::shared_ptr<SelfUpdater> SelfUpdater::create(Options options) {
  if (!options.systemVersion)
    options.systemVersion = [] { return operatingSystemVersion(); };
  if (!options.systemName)
    options.systemName = [] { return operatingSystemName(); };
  if (!options.isWritable)
    options.isWritable = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
  if (!options.environment)
    options.environment = [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  if (!options.startReplacement)
    options.startReplacement = [](const std::vector<std::string>& environment) {
      return tamberlyn::startReplacement(environment);
    };
  if (!options.quit)
    options.quit = [] {};
  if (options.processID == 0)
    options.processID = ::getpid();
  return std::shared_ptr<SelfUpdater>(new SelfUpdater(std::move(options)));
}

SelfUpdater::SelfUpdater(Options options)
    : options_(std::move(options)),
      installsAutomatically_(
          options_.settings->boolean(updatesInstallAutomaticallyKey).value_or(true)) {}

std::optional<std::string> SelfUpdater::feedURL() const {
  return resolveFeedURL(options_.settings->string(updateFeedURLKey), options_.bundleFeedURL);
}

// Without a release team there is no signer to accept, so updating is off even when a feed address
// is set.
bool SelfUpdater::isEnabled() const {
  return !options_.teams.release.empty() && feedURL().has_value();
}

std::string SelfUpdater::currentVersion() const {
  const auto info = readBundleInfo(options_.bundle);
  return info && info->shortVersion ? *info->shortVersion : "?";
}

// An unreadable or missing build number gives 0, so any positive build in the feed then counts as
// newer.
std::int64_t SelfUpdater::currentBuild() const {
  const auto info = readBundleInfo(options_.bundle);
  if (!info || !info->version)
    return 0;
  return parseBuildNumber(*info->version).value_or(0);
}

std::string SelfUpdater::currentBuildText() const {
  const auto info = readBundleInfo(options_.bundle);
  return info && info->version ? *info->version : "?";
}

void SelfUpdater::setInstallsAutomatically(bool value) {
  installsAutomatically_.set(value);
  options_.settings->setBoolean(updatesInstallAutomaticallyKey, value);
}

void SelfUpdater::start() {
  // An armed timer means that checks are already scheduled, so a second call changes nothing. The
  // callbacks hold weak pointers and do not keep the updater alive.
  if (!isEnabled() || timer_.isArmed())
    return;
  const auto checkLater = [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->check();
  };
  firstCheck_ = options_.main->after(updateFirstCheckDelay, checkLater);
  timer_ = options_.main->every(updateCheckPeriod, updateCheckPeriod, checkLeeway, checkLater);
}

void SelfUpdater::setInUse(bool inUse) {
  inUse_ = inUse;
  if (!inUse)
    installIfAllowed();
}

void SelfUpdater::check() {
  const auto feed = feedURL();
  if (!feed || !isEnabled())
    return;
  using Kind = UpdaterState::Kind;
  // Only a resting state may start a check. While one is checking, downloading, ready or
  // installing, a timer tick is ignored, so two downloads never share the image path and a ready
  // update is not thrown away.
  const auto kind = state.get().kind;
  if (kind != Kind::idle && kind != Kind::upToDate && kind != Kind::failed)
    return;
  state.set(UpdaterState::checking());
  options_.transport->fetch({*feed, maximumFeedBytes, {}, updateFeedTimeout}, options_.main,
                            [weak = weak_from_this()](UpdateFetchResult result) {
                              if (auto self = weak.lock())
                                self->feedArrived(std::move(result));
                            });
}

void SelfUpdater::feedArrived(UpdateFetchResult result) {
  if (result.error)
    return fail(*result.error);
  UpdateRelease decoded;
  try {
    decoded = decodeUpdateRelease(result.body);
  } catch (const JsonDecodeError& error) {
    return fail(error.what());
  }
  release.set(decoded);
  // An equal build is not newer: with build 120 running, a feed at 120 ends as up to date, while
  // 121 goes on to the download.
  if (decoded.build <= currentBuild()) {
    state.set(UpdaterState::upToDate());
    return;
  }
  if (decoded.minimumSystemVersion &&
      !isSupported(*decoded.minimumSystemVersion, options_.systemVersion())) {
    state.set(UpdaterState::failed("Tamberlyn " + decoded.version + " needs " +
                                   options_.systemName() + " " + *decoded.minimumSystemVersion +
                                   " or later."));
    return;
  }
  state.set(UpdaterState::downloading(decoded.version));

  std::error_code error;
  fs::create_directories(options_.updatesFolder.parent_path(), error);
  if (error)
    return fail(error.message());
  // An existing folder is accepted here, but the ownership test and chmod below still apply to it.
  if (::mkdir(options_.updatesFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::strerror(errno));
  // The folder is the user's alone: the download and the staged copy wait here.
  if (!isOwnFolder(options_.updatesFolder, options_.owner.uid) ||
      ::chmod(options_.updatesFolder.c_str(), 0700) != 0)
    return fail(std::strerror(ENOTDIR));
  // A leftover image would make the curl transport's exclusive open fail.
  removeImage();
  const auto image = options_.updatesFolder / std::string(updateImageName);
  // The empty last field sets no total timeout, since a large image may take long on a slow line;
  // `decoded` is captured by value to outlive this call.
  options_.transport->fetch({decoded.url, options_.imageLimit, image, {}}, options_.main,
                            [weak = weak_from_this(), decoded](UpdateFetchResult fetched) {
                              if (auto self = weak.lock())
                                self->imageArrived(decoded, std::move(fetched));
                            });
}

void SelfUpdater::imageArrived(const UpdateRelease& decoded, UpdateFetchResult result) {
  if (result.error) {
    removeImage();
    return fail(*result.error);
  }
  // Holds copies of all that staging needs, so the worker never reads the updater's members and
  // can finish after the updater is gone.
  UpdateStaging staging{
      options_.updatesFolder, options_.updatesFolder / std::string(updateImageName),
      decoded.sha256,         decoded.build,
      options_.teams,         options_.owner};
  options_.worker->post(
      [staging = std::move(staging), main = options_.main, weak = weak_from_this(), decoded] {
        auto outcome = stageUpdate(staging);
        main->post([weak, decoded, outcome = std::move(outcome)]() mutable {
          if (auto self = weak.lock())
            self->staged(decoded, std::move(outcome));
        });
      });
}

void SelfUpdater::staged(const UpdateRelease& decoded,
                         std::variant<fs::path, UpdateError> outcome) {
  if (const auto* error = std::get_if<UpdateError>(&outcome))
    return fail(error->what());
  // Set before the state turns ready, because install() needs both.
  staged_ = std::get<fs::path>(outcome);
  state.set(UpdaterState::ready(decoded.version));
  updaterLog().info("update {} ({}) verified and ready", logPublic(decoded.version), decoded.build);
  installIfAllowed();
}

// The failed state lets check() run again, so the next timer tick retries from the feed.
void SelfUpdater::fail(const std::string& description) {
  updaterLog().error("update check failed: {}", logPublic(description));
  state.set(UpdaterState::failed(description));
}

void SelfUpdater::removeImage() const {
  ::unlink((options_.updatesFolder / std::string(updateImageName)).c_str());
}

// Called at the two moments that can unblock an install: when staging succeeds and when the app
// falls out of use.
void SelfUpdater::installIfAllowed() {
  if (installsAutomatically_.get() && !inUse_ && state.get().kind == UpdaterState::Kind::ready)
    install();
}

void SelfUpdater::install() {
  // A direct call skips the automatic setting and the in-use flag but still needs a staged copy
  // and the ready state. This also stops a second call once installing has begun.
  if (!staged_ || state.get().kind != UpdaterState::Kind::ready)
    return;
  const auto target = options_.bundle;
  const auto folder = target.parent_path();
  // The parent folder has to be writable, since replacing a bundle changes the entries of the
  // folder that holds it.
  if (!options_.isWritable(folder)) {
    state.set(UpdaterState::failed(std::string(updateNotWritablePrefix) + folder.string() +
                                   std::string(updateNotWritableSuffix)));
    return;
  }
  // The script removes what these name: only the running bundle, and only the staged copy in the
  // updates folder, may be given to it.
  const auto expected = options_.updatesFolder / std::string(updateBundleName);
  // An empty, relative or root target is refused. The staged path is compared with the one
  // expected name and its folder is looked at again, as time may have passed since staging.
  if (target.empty() || target == target.root_path() || !target.is_absolute() ||
      *staged_ != expected || !isOwnFolder(*staged_, options_.owner.uid)) {
    state.set(UpdaterState::failed(std::string(updateStartFailedPrefix) + std::strerror(ENOENT)));
    return;
  }
  state.set(UpdaterState::installing());
  const auto started = options_.startReplacement(
      replacementEnvironment(options_.processID, target, *staged_, options_.environment));
  // A replacement that did not start leaves the app running, with the reason in the state.
  if (!started.pid) {
    state.set(UpdaterState::failed(std::string(updateStartFailedPrefix) + started.error));
    return;
  }
  updaterLog().info("installing update, relaunching");
  // Comes last, so the app gives up its process only after the replacement, which was given this
  // process's id, has started.
  options_.quit();
}

} // namespace tamberlyn
