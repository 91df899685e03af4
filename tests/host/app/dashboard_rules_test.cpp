// The dashboard's rules as tables: the status line, device symbols and kind lines, the address
// the pairing panel shows, the countdown and the copy button's feedback.
#include "host/app/shell/dashboard_rules.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds literal facts to the dashboard's rule functions and compares what they return, with no
// window and no scripted host. Most tests walk a table of cases and print a case's name or input
// when it fails. Where time matters it is passed in as a plain duration, so no test waits, and the
// cases sit right at the limits. The one test that reads the machine's real network interfaces
// checks just the form of the answer, because its value differs from machine to machine.
TEST(StatusHeaderTest, firstRuleThatAppliesDecides) {
  StatusHeaderFacts ready;
  ready.screenRecordingAllowed = true;
  ready.accessibilityAllowed = true;
  ready.listenerStatus = "Ready for your iPhone, iPad and Mac";
  ready.hostName = "Studio";
  struct Case {
    const char* what;
    StatusHeaderFacts facts;
    DashboardStatus expected;
  };
  // Takes a copy of the ready facts and hands it to the change by reference, so one case's edits
  // can't leak into the next.
  auto with = [&](auto change) {
    auto facts = ready;
    change(facts);
    return facts;
  };
  // Several cases break more than one fact at once to fix the order of the rules: a session beats
  // a missing permission, and a missing permission beats a listener that is still starting.
  const std::vector<Case> cases = {
      {"session wins over everything",
       with([](auto& f) {
         f.activeDeviceName = "Ana's iPad";
         f.accessibilityAllowed = false;
         f.listenerStatus = "Starting…";
       }),
       {"good", "Ana's iPad is connected."}},
      {"ready, nothing paired",
       with([](auto& f) { f.noDevicesAndNoTrustProblem = true; }),
       {"good", "Studio is ready. Pair your iPhone, iPad or a Mac to start."}},
      {"ready, devices paired", ready, {"good", "Studio is ready for your iPhone, iPad and Mac."}},
      {"ready without a DNS-SD daemon: the hint says what to do",
       with([](auto& f) { f.discoverable = false; }),
       {"good", "Studio is ready for your iPhone, iPad and Mac.",
        std::string(notDiscoverableHint)}},
      {"ready to pair without a DNS-SD daemon",
       with([](auto& f) {
         // The hint is a third value beside the line, so the status stays good and the pairing
         // sentence is unchanged.
         f.discoverable = false;
         f.noDevicesAndNoTrustProblem = true;
       }),
       {"good", "Studio is ready. Pair your iPhone, iPad or a Mac to start.",
        std::string(notDiscoverableHint)}},
      {"a session needs no hint",
       with([](auto& f) {
         // The expected status leaves the hint empty: a device is already connected, so how others
         // would find this computer doesn't matter.
         f.discoverable = false;
         f.activeDeviceName = "Ana's iPad";
       }),
       {"good", "Ana's iPad is connected."}},
      {"not ready: the listener's text alone",
       with([](auto& f) {
         f.discoverable = false;
         f.listenerStatus = "Starting…";
       }),
       {"attention", "Starting…"}},
      {"listener starting",
       with([](auto& f) { f.listenerStatus = "Starting…"; }),
       {"attention", "Starting…"}},
      {"listener failed, text unchanged",
       with([](auto& f) { f.listenerStatus = "Can't listen on port 47100: in use"; }),
       {"attention", "Can't listen on port 47100: in use"}},
      {"permission missing, never asked",
       with([](auto& f) { f.screenRecordingAllowed = false; }),
       {"attention", "Allow two things below, then connect from your iPhone or iPad."}},
      {"permission missing, asked on an earlier launch",
       with([](auto& f) {
         // One missing permission is enough. The text names Fix access because access here keeps a
         // grant per app and the question was asked before; the starting listener is passed over.
         f.accessibilityAllowed = false;
         f.askedOnEarlierLaunch = true;
         f.listenerStatus = "Starting…";
         f.access = desktopAccess(DesktopKind::x11, true, true, {"/usr/bin/desktop-settings"});
       }),
       {"attention", "Press Fix access below, then connect from your iPhone or iPad."}},
      {"asked earlier on a desktop that keeps no grant: nothing to fix",
       with([](auto& f) {
         // Access stays at its default here, which has no old entry to clear, so having asked
         // earlier doesn't change the text.
         f.accessibilityAllowed = false;
         f.askedOnEarlierLaunch = true;
       }),
       {"attention", "Allow two things below, then connect from your iPhone or iPad."}},
      {"a desktop that cannot share",
       with([](auto& f) {
         // A desktop that can't share is told so before the earlier question is looked at,
         // otherwise this case would point to a repair that doesn't apply.
         f.screenRecordingAllowed = f.accessibilityAllowed = false;
         f.askedOnEarlierLaunch = true;
         f.access = desktopAccess(DesktopKind::otherWayland, false, false);
       }),
       {"attention", "This desktop can't be shared. See below for what to do."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusHeader(c.facts), c.expected) << c.what;
}

// The order of the keys matters because they overlap: iMac21,1 also contains mac, so the bare mac
// key has to come last, where it catches Mac14,3 as a laptop. Case is ignored, and an unknown or
// empty model falls back to ipad.
TEST(DeviceTileRulesTest, symbolByFirstMatchingModelKey) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"iPhone15,2", "iphone"},
      {"IPHONE", "iphone"},
      {"MacBookPro18,3", "laptopcomputer"},
      {"Mac mini (M2)", "macmini"},
      {"iMac21,1", "desktopcomputer"},
      {"Mac Studio", "macstudio"},
      {"Mac Pro", "macpro.gen3"},
      {"Mac14,3", "laptopcomputer"},
      {"iPad13,4", "ipad"},
      {"Pixel 8", "ipad"},
      {"", "ipad"},
  };
  for (const auto& [model, symbol] : cases)
    EXPECT_EQ(deviceSymbol(model), symbol) << model;
}

// A model equal to the name would print the same words twice, so it is replaced by a general kind:
// iPhone, Mac or, for the rest, iPad.
TEST(DeviceTileRulesTest, kindLineIsTheModelUnlessItRepeatsTheName) {
  EXPECT_EQ(deviceKindLine("Ana's iPad", "iPad13,4"), "iPad13,4");
  EXPECT_EQ(deviceKindLine("iPhone", "iPhone"), "iPhone");
  // Tablet matches no known kind, so it gets the iPad fallback, in line with the symbol rule.
  EXPECT_EQ(deviceKindLine("Tablet", "Tablet"), "iPad");
  EXPECT_EQ(deviceKindLine("MacBook Air", "MacBook Air"), "Mac");
  EXPECT_EQ(deviceKindLine("Mac mini", "Mac mini"), "Mac");
  // Plain equality: a case difference is not a repeat.
  EXPECT_EQ(deviceKindLine("ipad", "iPad"), "iPad");
  EXPECT_EQ(deviceKindLine("work", "Mac Pro"), "Mac Pro");
}

// In each address the third value says whether the interface is up and the fourth whether it is
// loopback. Interfaces that are down, loopback, link-local or bridges drop out first; the rest are
// ordered by name and the first one wins.
TEST(IPv4Test, addressOfTheFirstCountedInterfaceByName) {
  using A = InterfaceAddress;
  struct Case {
    const char* what;
    std::vector<A> addresses;
    std::optional<std::string> expected;
  };
  // The inputs are listed out of order on purpose, so taking the first entry would fail. Names
  // compare as text: en10 comes before en2 because 1 sorts before 2.
  const std::vector<Case> cases = {
      {"en0 and en10: en0's",
       {{"en10", "10.0.0.5", true, false}, {"en0", "192.168.1.20", true, false}},
       "192.168.1.20"},
      {"en0 down: en1's",
       {{"en0", "192.168.1.20", false, false},
        {"en2", "10.0.0.9", true, false},
        {"en1", "10.0.0.7", true, false}},
       "10.0.0.7"},
      {"only link-local: none", {{"en0", "169.254.3.4", true, false}}, std::nullopt},
      {"Wi-Fi alone", {{"wlp2s0", "192.168.7.3", true, false}}, "192.168.7.3"},
      {"old wired name", {{"eth0", "172.16.0.2", true, false}}, "172.16.0.2"},
      {"loopback and bridges do not count",
       {{"lo", "127.0.0.1", true, true},
        {"docker0", "172.17.0.1", true, false},
        {"virbr0", "192.168.122.1", true, false}},
       std::nullopt},
      {"loopback flag wins over the name", {{"en0", "127.0.0.2", true, true}}, std::nullopt},
      {"plain string order: en1 < en10 < en2",
       {{"en2", "10.2.0.1", true, false},
        {"en10", "10.10.0.1", true, false},
        {"en1", "10.1.0.1", true, false}},
       "10.1.0.1"},
      {"stable: one interface keeps its order",
       {{"wlan0", "10.9.0.2", true, false},
        {"enp3s0", "10.3.0.1", true, false},
        {"enp3s0", "10.3.0.2", true, false}},
       "10.3.0.1"},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pickPairingAddress(c.addresses), c.expected) << c.what;
}

TEST(IPv4Test, systemAnswerIsADottedAddressOrNothing) {
  // The machine's own interfaces: whatever it answers is numeric IPv4 and never link-local.
  if (const auto address = macIPv4Addresses()) {
    // Three dots mean four numeric parts. A machine without a usable interface answers nothing,
    // which is valid too.
    EXPECT_EQ(std::count(address->begin(), address->end(), '.'), 3) << *address;
    EXPECT_FALSE(address->starts_with("169.254.")) << *address;
    EXPECT_FALSE(address->starts_with("127.")) << *address;
  }
}

// Part seconds are cut off, not rounded: 599.4 s shows 9:59. Time past the end stays at 0:00, and
// from 3600 s on an hour part appears and the minutes get two digits.
TEST(PairingPanelRulesTest, countdownMinutesAndSecondsThenHours) {
  const std::vector<std::pair<Duration, const char*>> cases = {
      {seconds(600), "10:00"},  {milliseconds(599'400), "9:59"}, {seconds(61), "1:01"},
      {seconds(9), "0:09"},     {milliseconds(400), "0:00"},     {seconds(-5), "0:00"},
      {seconds(3599), "59:59"}, {seconds(3600), "1:00:00"},      {seconds(3600 + 62), "1:01:02"},
  };
  for (const auto& [left, text] : cases)
    EXPECT_EQ(countdownText(left), text) << text;
}

// The shown second changes exactly where the clock crosses a whole second of what is left: not
// before (the text would run ahead of the clock), not a tick after.
TEST(PairingPanelRulesTest, countdownChangesAtTheNextWholeSecondLeft) {
  // With 599.999 s left the next whole second, 599, is 999 ms away. At exactly 600 s the wait is
  // zero, since the text changes right after. Under one second the text is already 0:00 and there
  // is no next change.
  const std::vector<std::pair<Duration, std::optional<Duration>>> cases = {
      {milliseconds(599'999), milliseconds(999)}, {milliseconds(599'400), milliseconds(400)},
      {seconds(600), Duration::zero()},           {milliseconds(1'001), milliseconds(1)},
      {milliseconds(999), std::nullopt},          {seconds(-3), std::nullopt},
  };
  for (const auto& [left, until] : cases) {
    EXPECT_EQ(untilCountdownChanges(left), until) << left.count();
    if (!until)
      continue;
    // Just before that moment the text is the one shown now; at it, the next one.
    if (*until > Duration::zero()) {
      EXPECT_EQ(countdownText(left - *until + std::chrono::nanoseconds(1)), countdownText(left));
    }
    // One nanosecond past the whole second must show new text: 600 s reads 10:00, a nanosecond
    // less reads 9:59.
    EXPECT_NE(countdownText(left - *until - std::chrono::nanoseconds(1)), countdownText(left));
  }
}

TEST(PairingPanelRulesTest, copyFeedbackEndsWithTheEarliestTimer) {
  const std::vector<Duration> one = {seconds(10)};
  // The list holds click times and the second argument is the present. A click at 10 s shows
  // nothing at 9 s, then shows up to but not including 12 s.
  EXPECT_FALSE(copyFeedbackShows(one, seconds(9)));
  EXPECT_TRUE(copyFeedbackShows(one, milliseconds(11'999)));
  EXPECT_FALSE(copyFeedbackShows(one, seconds(12)));
  // Two clicks 1.5 s apart: the first click's timer clears it 0.5 s after the second.
  const std::vector<Duration> two = {seconds(10), milliseconds(11'500)};
  EXPECT_TRUE(copyFeedbackShows(two, milliseconds(11'999)));
  EXPECT_FALSE(copyFeedbackShows(two, seconds(12)));
  // At 13 s the second click is just 1.5 s old, yet the first timer already cleared the feedback
  // at 12 s and nothing has set it again.
  EXPECT_FALSE(copyFeedbackShows(two, milliseconds(13'000)));
  // A click after both timers ended shows it again.
  const std::vector<Duration> three = {seconds(10), milliseconds(11'500), seconds(14)};
  EXPECT_TRUE(copyFeedbackShows(three, milliseconds(14'100)));
  EXPECT_FALSE(copyFeedbackShows(three, seconds(16)));
}

// The first line is the one combination here that opens pairing. The others flip one argument at a
// time, so any of the three is enough to prevent it.
TEST(DashboardRulesTest, pairingOpensByItselfOnlyOutsideATourWithNothingPaired) {
  EXPECT_TRUE(shouldStartPairing(false, true, false));
  EXPECT_FALSE(shouldStartPairing(true, true, false));
  EXPECT_FALSE(shouldStartPairing(false, false, false));
  EXPECT_FALSE(shouldStartPairing(false, true, true));
}

// Data exactly 1500 ms old already counts as stale. Whether the medium is wanted matters just
// then: it chooses between No signal and Off, while fresh data reads Live either way.
TEST(SessionCardRulesTest, mediaLineAgesOutAtOnePointFiveSeconds) {
  const Duration now = seconds(100);
  EXPECT_EQ(mediaLine(true, now - milliseconds(1490), now), (MediaLine{"good", "Live"}));
  EXPECT_EQ(mediaLine(false, now - milliseconds(1499), now), (MediaLine{"good", "Live"}));
  EXPECT_EQ(mediaLine(true, now - milliseconds(1500), now), (MediaLine{"attention", "No signal"}));
  EXPECT_EQ(mediaLine(false, now - milliseconds(1500), now), (MediaLine{"off", "Off"}));
  EXPECT_EQ(mediaLine(true, std::nullopt, now), (MediaLine{"attention", "No signal"}));
  EXPECT_EQ(mediaLine(false, std::nullopt, now), (MediaLine{"off", "Off"}));
  EXPECT_EQ(chooseFilesTitle("Ana's iPad"), "Choose files to send to Ana's iPad.");
  EXPECT_EQ(chooseFilesTitle(std::nullopt), "Choose files to send to the device.");
}

} // namespace
} // namespace tamberlyn
