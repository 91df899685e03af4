#pragma once
// Reading the labels of another application's buttons: which words mean that a call runs or that
// the user shares the screen, in English and Ukrainian.
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Where a label was read.
enum class MeetingSurface {
  conferenceApp, // anywhere in a conference app's windows
  browserChrome, // a browser's own interface, outside any page
  meetingPage,   // inside a browser page whose address is a meeting page
};

// What a label, an application or a poll found.
enum class MeetingSignal { call, sharing };

// What the buttons of one window showed so far; both start false for each scan.
struct MeetingWindowControls {
  bool leave = false;          // an enabled button with a short leave word
  bool callMicrophone = false; // an enabled button with a call-microphone label
};

// The text before the first " (", trimmed of white space and line breaks at both ends, in lower
// case (Unicode rules, so Cyrillic labels match too).
std::string normaliseMeetingLabel(std::string_view label);

// Lower case by Unicode rules, independent of the locale; invalid UTF-8 becomes U+FFFD.
std::string lowercased(std::string_view text);

// Classifies one label of an enabled button on `surface`, updating the window's controls.
std::optional<MeetingSignal> classifyMeetingLabel(std::string_view label, MeetingSurface surface,
                                                  MeetingWindowControls& controls);

} // namespace tamberlyn
