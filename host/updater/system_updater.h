#pragma once
// The app's updater on this system: the feed and images over libcurl with the system's
// certificate authorities, the updates folder under the user's application support folder, the
// running bundle, this build's signing teams.
#include "host/updater/self_updater.h"

#include <functional>
#include <memory>

namespace tamberlyn {

std::shared_ptr<SelfUpdater> makeSystemUpdater(std::shared_ptr<Executor> main,
                                               std::shared_ptr<SettingsStore> settings,
                                               std::function<void()> quit);

} // namespace tamberlyn
