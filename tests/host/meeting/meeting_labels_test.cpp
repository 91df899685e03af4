// Reading button labels and page addresses: normalisation, the vocabulary on each surface, and
// which addresses are meeting pages.
#include "host/meeting/meeting_configuration.h"
#include "host/meeting/meeting_labels.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Surface = MeetingSurface;
using Signal = MeetingSignal;

// The cut comes before the trim, as " (Mute)" shows: cut at its leading " (" it is empty, while
// trimming first would leave "(Mute)" with nothing to cut. For "  END CALL (⌘⇧H)  " the steps give
// "  END CALL", "END CALL", "end call". Trimming also takes the no-break space, and lower-casing
// covers Cyrillic as well as ASCII.
TEST(MeetingLabelsTest, NormalisationCutsAtSpaceParenthesisTrimsAndLowercases) {
  const struct {
    const char* label;
    const char* normalised;
  } cases[] = {
      {"Leave Call", "leave call"},
      {"  END CALL (⌘⇧H)  ", "end call"},
      {"\n\tMute\u00a0\r\n", "mute"},
      {"Mute(Ctrl+M)", "mute(ctrl+m)"},         // no space before the parenthesis: kept
      {"Leave (now) (really)", "leave"},        // the first " (" cuts
      {"ЗАВЕРШИТИ ВИКЛИК", "завершити виклик"}, // Cyrillic capitals
      {"Вимкнути Мікрофон (Alt+A)", "вимкнути мікрофон"},
      {" (Mute)", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normaliseMeetingLabel(c.label), c.normalised) << c.label;
}

// A label must match as a whole once normalised: "Leave now" and "Mute tab" begin with known words
// and still mean nothing. Browser chrome accepts only the sharing phrases.
TEST(MeetingLabelsTest, VocabularyOnEachSurface) {
  const struct {
    const char* label;
    Surface surface;
    // What the call returns for this label alone. A full phrase such as "Hang up" gives its signal
    // directly and sets neither flag.
    std::optional<Signal> signal;
    // The two flags are what the label leaves behind in the controls: half of a pair, with no
    // signal until the other half is seen in the same window.
    bool leave;
    bool microphone;
  } cases[] = {
      {"Stop Sharing", Surface::conferenceApp, Signal::sharing, false, false},
      {"Stop presenting (Ctrl+E)", Surface::browserChrome, Signal::sharing, false, false},
      {"Зупинити демонстрацію екрана", Surface::meetingPage, Signal::sharing, false, false},
      {"Leave Meeting (⌘W)", Surface::conferenceApp, Signal::call, false, false},
      {"HANG UP", Surface::meetingPage, Signal::call, false, false},
      {" \tEnd Call \n", Surface::conferenceApp, Signal::call, false, false},
      {"Залишити зустріч", Surface::conferenceApp, Signal::call, false, false},
      {"Leave Meeting (⌘W)", Surface::browserChrome, std::nullopt, false, false},
      {"Leave", Surface::conferenceApp, std::nullopt, true, false},
      {"Вийти", Surface::meetingPage, std::nullopt, true, false},
      {"Leave", Surface::browserChrome, std::nullopt, false, false},
      {"Unmute Microphone", Surface::conferenceApp, std::nullopt, false, true},
      {"Увімкнути мікрофон", Surface::meetingPage, std::nullopt, false, true},
      {"Mute", Surface::browserChrome, std::nullopt, false, false},
      {"Leave now", Surface::conferenceApp, std::nullopt, false, false},
      {"Mute tab", Surface::conferenceApp, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // New controls for each row. Shared ones would keep "Leave" from an earlier row and turn
    // "Unmute Microphone" into a call.
    MeetingWindowControls controls;
    EXPECT_EQ(classifyMeetingLabel(c.label, c.surface, controls), c.signal) << c.label;
    EXPECT_EQ(controls.leave, c.leave) << c.label;
    EXPECT_EQ(controls.callMicrophone, c.microphone) << c.label;
  }
}

TEST(MeetingLabelsTest, LeaveWordAndMicrophoneLabelTogetherAreACallInAnyOrder) {
  for (const auto& [first, second] : {std::pair{"End", "Mute"}, std::pair{"Unmute", "Завершити"}}) {
    // Here the controls are kept across both labels, as a caller must do within one window. The
    // first label only sets its flag; the second finds it and completes the call, whichever half
    // came first and even when the two are in different languages.
    MeetingWindowControls controls;
    EXPECT_EQ(classifyMeetingLabel(first, Surface::conferenceApp, controls), std::nullopt);
    EXPECT_EQ(classifyMeetingLabel(second, Surface::conferenceApp, controls), Signal::call);
  }
}

TEST(MeetingLabelsTest, MeetingPagesNeedHttpsAndAConfiguredHostOrDomain) {
  MeetingConfiguration configuration;
  // Hosts match exactly, apart from case and port: "other.meetwave.example" is not covered by its
  // neighbour.
  configuration.meetingHosts = {"call.meetwave.example", "talk.example.org"};
  // The domain covers itself and any depth of subdomain, but only at a dot:
  // "eu.rooms.huddle.example" belongs to it, "nothuddle.example" does not.
  configuration.meetingDomain = "huddle.example";
  const struct {
    const char* address;
    bool meeting;
  } cases[] = {
      {"https://call.meetwave.example/room/42", true},
      {"HTTPS://Call.MeetWave.Example:8443/x", true},
      {"https://talk.example.org", true},
      {"https://huddle.example/r", true},
      {"https://eu.rooms.huddle.example/r?x=1", true},
      {"http://call.meetwave.example/room", false},
      {"wss://call.meetwave.example/room", false},
      {"https://other.meetwave.example/room", false},
      {"https://nothuddle.example/", false},
      {"https://huddle.example.evil.test/", false},
      {"https://call.meetwave.example@evil.test/", false},
      {"https://evil.test/?next=https://call.meetwave.example", false},
      {"https://evil.test#call.meetwave.example", false},
      {"https:call.meetwave.example", false},
      {"call.meetwave.example", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configuration.isMeetingPage(c.address), c.meeting) << c.address;
}

TEST(MeetingLabelsTest, ConfigurationReadsAppsHostsAndDomain) {
  std::string error;
  const auto configuration = MeetingConfiguration::parse(
      R"({"conferenceApps": ["MeetWave", "huddle-desktop"], "browsers": ["pathfinder"],
          "meetingHosts": ["Call.MeetWave.Example"], "meetingDomain": "Huddle.Example"})",
      error);
  ASSERT_TRUE(configuration) << error;
  // Both lists of apps end up in one map from name to kind, with names lower-cased on reading;
  // "MeetWave" from the file is found only as "meetwave".
  EXPECT_EQ(configuration->apps.at("meetwave"), MeetingAppKind::conferenceApp);
  EXPECT_EQ(configuration->apps.at("huddle-desktop"), MeetingAppKind::conferenceApp);
  EXPECT_EQ(configuration->apps.at("pathfinder"), MeetingAppKind::browser);
  EXPECT_EQ(configuration->meetingHosts, std::vector<std::string>{"call.meetwave.example"});
  EXPECT_EQ(configuration->meetingDomain, "huddle.example");

  // One wrong part rejects the whole file: a top level that is no object, a string or number where
  // a list or text belongs, an empty app name, or JSON that breaks off.
  for (const char* bad : {"[]", "{\"browsers\": \"pathfinder\"}", "{\"meetingHosts\": [1]}",
                          "{\"meetingDomain\": 5}", "{\"conferenceApps\": [\"\"]}", "{"}) {
    // Cleared each time, so that a message from the previous input cannot pass for this one.
    error.clear();
    EXPECT_FALSE(MeetingConfiguration::parse(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(MeetingConfiguration, TheUsualAppsAreBuiltInAndAFileAddsToThemOrSwitchesThemOff) {
  const auto builtIn = MeetingConfiguration::builtIn();
  const struct {
    const char* name;
    MeetingAppKind kind;
  } usual[] = {{"zoom", MeetingAppKind::conferenceApp},
               {"us.zoom.zoom", MeetingAppKind::conferenceApp},
               {"teams-for-linux", MeetingAppKind::conferenceApp},
               {"chrome", MeetingAppKind::browser},
               {"google-chrome", MeetingAppKind::browser},
               {"msedge", MeetingAppKind::browser},
               {"firefox-esr", MeetingAppKind::browser},
               {"org.mozilla.firefox", MeetingAppKind::browser}};
  for (const auto& app : usual) {
    // at() throws for a missing name, so the test stops here with the name in its message.
    ASSERT_TRUE(builtIn.apps.contains(app.name)) << app.name;
    EXPECT_EQ(builtIn.apps.at(app.name), app.kind) << app.name;
  }
  // Built-in names are the lower-case names the detector compares with.
  for (const auto& [name, kind] : builtIn.apps)
    EXPECT_EQ(name, lowercased(name));
  // No meeting host is built in; the hosts in the merged result below come from the file.
  EXPECT_TRUE(builtIn.meetingHosts.empty());

  std::string error;
  // "Chrome" is built in as a browser and listed here as a conference app, to see which kind
  // stays. "unknown" matches no built-in name, and switching it off is not an error.
  const auto file = MeetingConfiguration::parse(
      R"({"conferenceApps": ["MeetWave", "Chrome"], "switchedOff": ["Zoom", "unknown"],
          "meetingHosts": ["call.meetwave.example"], "meetingDomain": "meetwave.example"})",
      error);
  ASSERT_TRUE(file) << error;
  // The file is laid over the built-in set: its apps are added or replace the kind, and then the
  // names it switches off are gone.
  const auto merged = file->over(builtIn);
  EXPECT_EQ(merged.apps.at("meetwave"), MeetingAppKind::conferenceApp);
  EXPECT_EQ(merged.apps.at("chrome"), MeetingAppKind::conferenceApp) << "the file's kind wins";
  EXPECT_FALSE(merged.apps.contains("zoom"));
  EXPECT_TRUE(merged.apps.contains("us.zoom.zoom")) << "only the name switched off leaves";
  EXPECT_TRUE(merged.apps.contains("firefox"));
  EXPECT_EQ(merged.meetingHosts, std::vector<std::string>{"call.meetwave.example"});
  // "room.meetwave.example" is not the listed host; it passes as a subdomain of the file's
  // meetingDomain.
  EXPECT_TRUE(merged.isMeetingPage("https://room.meetwave.example/x"));
  // An empty file changes nothing.
  const auto empty = MeetingConfiguration::parse("{}", error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->over(builtIn).apps, builtIn.apps);
  // A single name must still be written as a list.
  EXPECT_FALSE(MeetingConfiguration::parse(R"({"switchedOff": "zoom"})", error));
}

} // namespace
} // namespace tamberlyn
