#pragma once
// The meeting detector of the headless host: the conference apps, browsers and meeting sites the
// user named in "meetings.json" of the tamberlyn configuration folder, found among this user's
// processes, their windows read through `accessibility` (absent: only the sound server is asked)
// and their recordings through PulseAudio.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "platform/accessibility.h"
#include "platform/paths.h"

#include <memory>

namespace tamberlyn {

// `queue` must be the queue every other reader of `accessibility` uses.
std::shared_ptr<MeetingDetector> makeMeetingDetector(const Paths& paths,
                                                     std::shared_ptr<Executor> queue,
                                                     std::shared_ptr<Accessibility> accessibility);

} // namespace tamberlyn
