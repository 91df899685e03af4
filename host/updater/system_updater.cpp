/*
 * Gathers what the updater needs from the running process (its bundle, signing teams and user) and
 * passes it to SelfUpdater::create. Members not set here, such as the system version and the
 * replacement start, are filled in there.
 */
#include "host/updater/system_updater.h"

#include "host/core/bundle_info.h"
#include "host/core/roles.h"
#include "host/updater/curl_update_transport.h"
#include "kit/runtime/asio_executor.h"
#include "platform/paths.h"

#include <unistd.h>

namespace tamberlyn {

namespace {

constexpr std::string_view workerLabel = "com.vellacourt.tamberlyn.host.updater";

} // namespace

std::shared_ptr<SelfUpdater> makeSystemUpdater(std::shared_ptr<Executor> main,
                                               std::shared_ptr<SettingsStore> settings,
                                               std::function<void()> quit) {
  SelfUpdater::Options options;
  options.main = std::move(main);
  options.worker = std::make_shared<ThreadExecutor>(std::string(workerLabel));
  options.transport = std::make_shared<CurlUpdateTransport>(CurlUpdateTransport::Options{});
  options.settings = std::move(settings);
  options.bundle = mainBundlePath();
  // When the bundle's description can't be read, no bundle feed address is set and the settings
  // become its only source.
  if (const auto info = readBundleInfo(options.bundle))
    options.bundleFeedURL = info->updateFeedURL;
  options.updatesFolder = Paths::current().userApplicationSupport() / updatesFolderPath;
  options.teams = processSigningTeams();
  // Effective ids rather than real ones, since file access is decided by those.
  options.owner = {::geteuid(), ::getegid()};
  options.quit = std::move(quit);
  return SelfUpdater::create(std::move(options));
}

} // namespace tamberlyn
