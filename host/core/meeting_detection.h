#pragma once
// The meeting detector of the headless host: the usual conference apps and browsers, with what
// the user adds or switches off in "meetings.json" of the tamberlyn configuration folder (and the
// meeting sites named there), found among this user's
// processes, their windows read through `accessibility` (absent: only the sound server is asked)
// and their recordings through PulseAudio.
#include "host/core/services/screen_media.h"
#include "host/meeting/meeting_configuration.h"
#include "kit/runtime/executor.h"
#include "platform/accessibility.h"
#include "platform/paths.h"

#include <memory>

namespace tamberlyn {

// The built-in candidates under the user's "meetings.json"; the built-in ones alone when the file
// is missing or cannot be read (said in the log).
MeetingConfiguration loadMeetingConfiguration(const Paths& paths);

// `queue` must be the queue every other reader of `accessibility` uses.
std::shared_ptr<MeetingDetector> makeMeetingDetector(const Paths& paths,
                                                     std::shared_ptr<Executor> queue,
                                                     std::shared_ptr<Accessibility> accessibility);

} // namespace tamberlyn
