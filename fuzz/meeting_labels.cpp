// Labels and page addresses read from other applications' windows: never crashes; a normalised
// label normalises to itself; a label is a call on no surface where it is not one on the page;
// an address counts as a meeting page only with the https scheme and a configured host.
#include "host/meeting/meeting_labels.h"

#include "host/meeting/meeting_configuration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto normalised = normaliseMeetingLabel(text);
  if (normaliseMeetingLabel(normalised) != normalised)
    std::abort();
  if (normalised.find(" (") != std::string::npos)
    std::abort();
  MeetingWindowControls page;
  MeetingWindowControls chrome;
  const auto onPage = classifyMeetingLabel(text, MeetingSurface::meetingPage, page);
  const auto onChrome = classifyMeetingLabel(text, MeetingSurface::browserChrome, chrome);
  if (onChrome == MeetingSignal::call || chrome.leave || chrome.callMicrophone)
    std::abort();
  if (onChrome == MeetingSignal::sharing && onPage != MeetingSignal::sharing)
    std::abort();

  MeetingConfiguration configuration;
  configuration.meetingHosts = {"call.meetwave.example"};
  configuration.meetingDomain = "meetwave.example";
  if (configuration.isMeetingPage(text)) {
    const auto host = addressHost(text);
    if (!host || lowercased(text.substr(0, 6)) != "https:")
      std::abort();
    if (!host->ends_with("meetwave.example"))
      std::abort();
  }
  return 0;
}
