/*
 * Builds the meeting detector from its parts: the configuration, a reader of running processes, a
 * reader of the sound server and the accessibility source. makeMeetingDetector loads the
 * configuration first, because the names of the processes to look for come from it. A
 * configuration file that is missing or does not parse leaves the built-in settings in force, so
 * the detector is set up either way.
 */
#include "host/core/meeting_detection.h"

#include "host/core/small_file.h"
#include "host/meeting/meeting_detector.h"
#include "kit/runtime/log.h"
#include "platform/linux/proc_running_apps.h"
#include "platform/linux/pulse_audio_process_list.h"

#include <unistd.h>

namespace tamberlyn {
namespace {

constexpr const char* configurationFile = "meetings.json";
constexpr std::size_t maxConfigurationBytes = 64 * 1024;
// The sound server is asked on every poll; one that hangs must not hold the queue long.
constexpr Duration soundServerDeadline = std::chrono::milliseconds(500);

const Log& log() {
  static const Log instance("meeting-detector");
  return instance;
}

} // namespace

MeetingConfiguration loadMeetingConfiguration(const Paths& paths) {
  auto builtIn = MeetingConfiguration::builtIn();
  const auto file = paths.userConfiguration() / "tamberlyn" / configurationFile;
  std::error_code error;
  // With an error code, exists reports a failed lookup as false instead of throwing, so an
  // unreachable folder counts as no file and nothing is logged.
  if (!std::filesystem::exists(file, error))
    return builtIn;
  const auto text = readSmallRegularFile(file, maxConfigurationBytes);
  if (!text) {
    log().error("{} cannot be read; only the usual meeting apps are watched",
                logPublic(file.string()));
    return builtIn;
  }
  std::string problem;
  auto configuration = MeetingConfiguration::parse(*text, problem);
  if (!configuration) {
    log().error("{}: {}; only the usual meeting apps are watched", logPublic(file.string()),
                logPublic(problem));
    return builtIn;
  }
  return configuration->over(builtIn);
}

std::shared_ptr<MeetingDetector> makeMeetingDetector(const Paths& paths,
                                                     std::shared_ptr<Executor> queue,
                                                     std::shared_ptr<Accessibility> accessibility) {
  AccessibilityMeetingDetector::Setup setup;
  setup.queue = std::move(queue);
  setup.accessibility = std::move(accessibility);
  setup.configuration = loadMeetingConfiguration(paths);
  std::set<std::string> names;
  // The names are taken after the user's file has been applied, so its changes decide which
  // processes are looked for.
  for (const auto& [name, kind] : setup.configuration.apps)
    names.insert(name);
  setup.runningApps = std::make_shared<ProcRunningApps>(std::move(names));
  PulseAudioClient::Options soundServer;
  soundServer.deadline = soundServerDeadline;
  setup.audioProcesses = std::make_shared<PulseAudioProcessList>(soundServer);
  setup.ownProcessID = ::getpid();
  return AccessibilityMeetingDetector::create(std::move(setup));
}

} // namespace tamberlyn
