#pragma once
// Tells whether a call runs on this computer, from outside the meeting apps: every 2 s it lists
// the running conference apps and browsers, reads their windows through the accessibility tree
// for the buttons a call shows (only inside meeting pages in browsers) and, when that finds
// nothing, asks the sound server which of them record. A small hysteresis turns the observations
// into one published answer. It only reads: it never presses, changes or focuses anything, and
// never logs what it read.
#include "host/core/services/screen_media.h"
#include "host/meeting/meeting_configuration.h"
#include "host/meeting/meeting_labels.h"
#include "kit/runtime/executor.h"
#include "platform/accessibility.h"
#include "platform/audio_process_list.h"
#include "platform/running_apps.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlyn {

// Turns each poll's signal into the published answer: a call publishes true at once; only the
// second poll in a row without a signal publishes false; sharing keeps the answer.
struct MeetingHold {
  bool published = false;
  int missing = 0; // polls in a row without a signal, capped at 2

  // The newly published value, or nothing when it stays.
  std::optional<bool> update(std::optional<MeetingSignal> signal);
};

// The limits of one application's window walk; other applications' trees are not trusted to be
// small or quick.
namespace MeetingScanLimits {
inline constexpr Duration messagingTimeout = std::chrono::milliseconds(50);
inline constexpr std::size_t windows = 16;
inline constexpr Duration budget = std::chrono::milliseconds(350);
inline constexpr std::size_t entries = 600;
inline constexpr std::size_t childrenPerElement = 80;
// Up to this many queued entries an element still gives its full share of children.
inline constexpr std::size_t fullShareUpTo = entries - childrenPerElement;
} // namespace MeetingScanLimits

// A running application the detector looks at.
struct MeetingCandidate {
  std::int64_t processID = 0;
  std::string identifier; // lower case
  MeetingAppKind kind = MeetingAppKind::conferenceApp;
};

// The running applications the configuration names, in the list's order.
std::vector<MeetingCandidate> meetingCandidates(RunningApps& apps,
                                                const MeetingConfiguration& configuration);

// Walks one application's windows breadth first within the limits above; `clock` measures the
// time budget.
std::optional<MeetingSignal> scanMeetingWindows(Accessibility& accessibility, const Clock& clock,
                                                const MeetingCandidate& app,
                                                const MeetingConfiguration& configuration);

// Whether a candidate records sound (itself or a helper process of it); a browser only counts
// with a meeting page open, which takes a trusted accessibility tree.
bool meetingAudioFallback(AudioProcessList* processes, Accessibility* accessibility, bool trusted,
                          const std::vector<MeetingCandidate>& candidates,
                          const MeetingConfiguration& configuration, std::int64_t ownProcessID);

class AccessibilityMeetingDetector final
    : public MeetingDetector,
      public std::enable_shared_from_this<AccessibilityMeetingDetector> {
public:
  static constexpr std::string_view queueLabel = "com.vellacourt.tamberlyn.host.meeting-detector";
  static constexpr Duration pollPeriod = std::chrono::seconds(2);
  static constexpr Duration pollLeeway = std::chrono::milliseconds(300);

  struct Setup {
    std::shared_ptr<Executor> queue;
    // Absent: no accessibility tree here, as if not trusted.
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<RunningApps> runningApps;
    // Absent: no sound server to ask.
    std::shared_ptr<AudioProcessList> audioProcesses;
    MeetingConfiguration configuration;
    // Streams of this process are never a meeting.
    std::int64_t ownProcessID = 0;
  };

  static std::shared_ptr<AccessibilityMeetingDetector> create(Setup setup);

  // Both only enqueue work on the detector's queue, in the order they are called.
  void setOnChange(std::function<void(bool meetingRuns)> onChange) override;
  void setEnabled(bool enabled) override;

  // One poll's signal without publishing it; on the queue (for measurements).
  std::optional<MeetingSignal> observe();

private:
  explicit AccessibilityMeetingDetector(Setup setup);
  void enable();
  void disable();
  void poll();

  Setup setup_;
  std::function<void(bool)> onChange_;
  TimerHandle timer_;
  MeetingHold hold_;
};

} // namespace tamberlyn
