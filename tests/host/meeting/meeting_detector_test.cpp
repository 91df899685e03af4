// The meeting detector on virtual time over an accessibility tree, a running-app list and a
// sound-server process list held in memory.
#include "host/meeting/meeting_detector.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_meeting_sources.h"
#include "tests/host/meeting/support/meeting_tree.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Signal = MeetingSignal;

// Only the first two pids are in the running-app list. ownPid stays out of it: it is handed to the
// detector as its own process id, and one sound-server case uses it as the owner of a stream.
constexpr std::int64_t conferencePid = 100;
constexpr std::int64_t browserPid = 200;
constexpr std::int64_t ownPid = 300;
// The host equals the single meetingHosts entry and the scheme is https, so this address counts as
// a meeting page; other cases change one of the two to fall outside.
constexpr const char* meetingAddress = "https://call.meetwave.example/room/7";

// Tests reach the detector by two ways. scan() calls the window walk directly for one pid and
// kind, without queue, running apps or sound server; observe() runs a whole poll of a new detector
// over all of them. Both read the same in-memory fakes, so a test sets up a state by editing ax,
// apps or audio first.
class MeetingDetectorTest : public ::testing::Test {
protected:
  MeetingDetectorTest() {
    configuration.apps = {{"meetwave", MeetingAppKind::conferenceApp},
                          {"pathfinder", MeetingAppKind::browser}};
    configuration.meetingHosts = {"call.meetwave.example"};
    configuration.meetingDomain = "huddle.example";
    // "MeetWave" is spelled with capitals here and "meetwave" in the configuration, so each poll
    // that finds the conference app also shows that names are compared without case. The shell is
    // running but not configured, hence no candidate.
    apps->apps = {{1, "shell"}, {conferencePid, "MeetWave"}, {browserPid, "pathfinder"}};
    conference = tree.app(conferencePid);
    browser = tree.app(browserPid);
  }

  // The fakes are shared, so later edits to the tree or the lists reach a detector already made.
  // The configuration is handed over by value: change it before calling this.
  std::shared_ptr<AccessibilityMeetingDetector> detector() {
    AccessibilityMeetingDetector::Setup setup;
    setup.queue = queue;
    setup.accessibility = ax;
    setup.runningApps = apps;
    setup.audioProcesses = audio;
    setup.configuration = configuration;
    setup.ownProcessID = ownPid;
    auto made = AccessibilityMeetingDetector::create(std::move(setup));
    made->setOnChange([this](bool runs) { published.push_back(runs); });
    return made;
  }
  std::optional<Signal> scan(std::int64_t pid, MeetingAppKind kind) {
    // The name "app" is not in the configuration. The walk goes by the kind given here, which lets
    // a test read a process as either kind.
    const MeetingCandidate app{pid, "app", kind};
    return scanMeetingWindows(*ax, sim.clock(), app, configuration);
  }
  // A conference-app window showing a call.
  void showCall() {
    // Both buttons go into one new window, since neither label is a call alone. Each call adds
    // another window under the app id that `conference` holds at that moment.
    const auto window = tree.window(conference);
    tree.button(window, "Leave");
    tree.button(window, "Mute");
  }
  std::optional<Signal> observe() {
    auto made = detector();
    std::optional<Signal> signal;
    // The post only queues the poll; runUntilIdle() then runs it before this function returns,
    // which is why capturing the local signal by reference works. With a new detector each time,
    // nothing held from one case can reach the next.
    queue->post([&] { signal = made->observe(); });
    sim.runUntilIdle();
    return signal;
  }

  // Members are built in the order declared: queue needs sim, and tree needs *ax. Keep each below
  // what it is made from.
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("meeting-detector");
  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  test::MeetingTree tree{*ax};
  std::shared_ptr<SimRunningApps> apps = std::make_shared<SimRunningApps>();
  std::shared_ptr<SimAudioProcessList> audio = std::make_shared<SimAudioProcessList>();
  MeetingConfiguration configuration;
  // Ids of the two app nodes in ax->nodes. After nodes.clear() they name nothing, so a test must
  // call tree.app() again and store the new id.
  std::string conference;
  std::string browser;
  // Each announced change in order, so a repeated or missing announcement shows up as well as a
  // wrong one.
  std::vector<bool> published;
};

TEST_F(MeetingDetectorTest, LeaveWordAndMicrophoneLabelMustShareOneWindow) {
  // Labels of enabled buttons, by window.
  const struct {
    // The outer list is the windows, the inner one the button labels of a window. {"Leave"},
    // {"Mute"} would be a call if what was seen in one window carried over to the next; "End Call
    // (Ctrl+E)" needs no partner.
    std::vector<std::vector<const char*>> windows;
    std::optional<Signal> signal;
  } cases[] = {
      {{{"Leave", "Mute"}}, Signal::call},   {{{"Unmute"}, {"Leave", "Mute"}}, Signal::call},
      {{{"Leave"}}, std::nullopt},           {{{"Mute"}}, std::nullopt},
      {{{"Leave"}, {"Mute"}}, std::nullopt}, {{{"End Call (Ctrl+E)"}}, Signal::call},
  };
  for (const auto& c : cases) {
    // This drops the app's own node along with the windows of the previous case, so the app is
    // made again before any window is added.
    ax->nodes.clear();
    conference = tree.app(conferencePid);
    for (const auto& labels : c.windows) {
      // Buttons sit a few levels down, behind groups.
      const auto panel = tree.group(tree.group(tree.window(conference)));
      for (const auto* label : labels)
        tree.button(panel, label);
    }
    EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), c.signal)
        << c.windows.size() << " windows, first " << c.windows[0][0];
  }
}

TEST_F(MeetingDetectorTest, DisabledButtonsAreIgnoredAndAnUnreadableStateCountsAsEnabled) {
  const auto window = tree.window(conference);
  // Either disabled button would make a call if it counted: "Leave call" alone, "Leave" together
  // with the enabled "Mute" below.
  tree.button(window, "Leave call", false);
  tree.button(window, "Leave", false);
  tree.button(window, "Mute");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);
  // The visible label means nothing here; "Leave" comes from the description. With no readable
  // state the button counts as enabled and completes the pair with "Mute".
  tree.button(window, "Other", std::nullopt, "Leave");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), Signal::call);
}

TEST_F(MeetingDetectorTest, DescriptionsCountAndTextOrMenuBarsAreNotEntered) {
  const auto window = tree.window(conference);
  // "Leave call" is a call by itself in a conference app, so one container wrongly entered would
  // be enough to change the result.
  tree.button(tree.element(window, AccessibilityRole::staticText), "Leave call");
  tree.button(tree.element(window, AccessibilityRole::menuBar), "Leave call");
  tree.button(tree.element(window, AccessibilityRole::textArea), "Leave call");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);
  // Children of a button are not visited either.
  const auto holder = tree.button(window, "Options");
  tree.button(holder, "Leave call");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);
  // A menu button's description is read.
  const auto menu = tree.element(window, AccessibilityRole::menuButton);
  // The buttons above are still in the tree and still unread, so the call can come only from this
  // description.
  ax->nodes[menu].description = AccessibilityRead<std::string>::of("Hang up");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), Signal::call);
}

TEST_F(MeetingDetectorTest, BrowsersAreOnlyReadInsideMeetingPages) {
  // Where the page's address is known (the window's address, the web area's own), by case.
  const struct {
    // The page's own address decides when it has one: a news page in a window with a meeting
    // address is no call. The window's address is used only when the web area has none, and with
    // neither known the page is not read.
    std::optional<std::string> windowAddress;
    std::optional<std::string> pageAddress;
    std::optional<Signal> signal;
  } cases[] = {
      {std::nullopt, meetingAddress, Signal::call},
      {std::nullopt, "https://rooms.huddle.example/a", Signal::call},
      {meetingAddress, std::nullopt, Signal::call},
      {meetingAddress, "https://news.example/", std::nullopt},
      {std::nullopt, "http://call.meetwave.example/room/7", std::nullopt},
      {std::nullopt, "https://elsewhere.example/", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ax->nodes.clear();
    browser = tree.app(browserPid);
    const auto window = tree.window(browser, c.windowAddress);
    // The web area sits below a group and the buttons below another, so the walk must find the
    // page on the way down and remember it for deeper elements.
    const auto page = tree.element(tree.group(window), AccessibilityRole::webArea, c.pageAddress);
    const auto controls = tree.group(page);
    tree.button(controls, "Leave");
    tree.button(controls, "Mute");
    EXPECT_EQ(scan(browserPid, MeetingAppKind::browser), c.signal)
        << c.windowAddress.value_or("-") << " " << c.pageAddress.value_or("-");
  }
}

TEST_F(MeetingDetectorTest, BrowserChromeIgnoresCallLabelsButNotSharing) {
  const auto window = tree.window(browser, meetingAddress);
  // The window has a meeting address, yet these buttons are outside any web area and so belong to
  // the browser itself. The same labels inside the page would be a call.
  tree.button(window, "Leave call (Ctrl+W)");
  tree.button(window, "Leave");
  tree.button(window, "Mute");
  EXPECT_EQ(scan(browserPid, MeetingAppKind::browser), std::nullopt);
  tree.button(window, "STOP SHARING");
  EXPECT_EQ(scan(browserPid, MeetingAppKind::browser), Signal::sharing);
  // In a conference app a web area is an ordinary element.
  const auto page = tree.element(tree.window(conference), AccessibilityRole::webArea,
                                 std::string("https://elsewhere.example/"));
  // The address is no meeting page, which would shut out a browser; for a conference app it is not
  // consulted.
  tree.button(page, "Leave meeting");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), Signal::call);
}

TEST_F(MeetingDetectorTest, TheWalkKeepsToItsLimits) {
  // 17 windows: the call in the last one is not read.
  for (int i = 0; i < 16; ++i)
    tree.window(conference);
  const auto last = tree.window(conference);
  tree.button(last, "Leave call");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);

  // At most 80 children of one element.
  ax->nodes.clear();
  conference = tree.app(conferencePid);
  auto window = tree.window(conference);
  for (int i = 0; i < 80; ++i)
    tree.group(window);
  // The 80 groups come first, which makes this button the 81st child.
  tree.button(window, "Leave call");
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);

  // At most 600 entries: 1 window + 8 groups + 7 x 80 = 569 queued when the last group is read,
  // which may then add 31 more; its 32nd child is never seen.
  ax->nodes.clear();
  conference = tree.app(conferencePid);
  window = tree.window(conference);
  std::vector<std::string> groups;
  for (int i = 0; i < 8; ++i)
    groups.push_back(tree.group(window));
  for (int g = 0; g < 7; ++g)
    for (int i = 0; i < 80; ++i)
      tree.group(groups[static_cast<std::size_t>(g)]);
  // These bring the total to 569 + 31 = 600 entries, so the button added next would be the 601st.
  for (int i = 0; i < 31; ++i)
    tree.group(groups[7]);
  tree.button(groups[7], "Leave call");
  int reads = 0;
  ax->onRoleRead = [&](const std::string&) { ++reads; };
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);
  // The role is read once for each entry visited, so the count shows that the walk used its full
  // allowance and did not stop early for another reason.
  EXPECT_EQ(reads, 600);
  // One child fewer elsewhere and the button is in reach.
  ax->nodes[groups[0]].children.pop_back();
  // Now 568 + 31 = 599 entries come before the button, which makes it the 600th.
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), Signal::call);

  // The time budget: each read takes 10 ms, so 35 entries fit in 0.35 s.
  ax->nodes.clear();
  conference = tree.app(conferencePid);
  window = tree.window(conference);
  for (int i = 0; i < 40; ++i)
    tree.group(window);
  // The count still holds the reads of both scans above, so it starts again from zero.
  reads = 0;
  ax->onRoleRead = [&](const std::string&) {
    ++reads;
    // The walk measures time on this same clock, so moving it inside a read acts like an app that
    // is slow to answer.
    sim.clock().advance(10ms);
  };
  EXPECT_EQ(scan(conferencePid, MeetingAppKind::conferenceApp), std::nullopt);
  // The window and its 40 groups are 41 entries, so time ends the walk, not the tree. After 34
  // reads 340 ms are used and one more is allowed; after 35 the 350 ms are spent.
  EXPECT_EQ(reads, 35);
  for (const auto& [id, timeout] : ax->timeouts)
    EXPECT_EQ(timeout, 50ms) << id;
}

TEST_F(MeetingDetectorTest, SharingAnywhereEndsThePollAndHoldsTheState) {
  showCall();
  const auto window = tree.window(browser);
  tree.button(window, "Stop presenting");
  // The conference app is listed first and shows a call; the browser's sharing still wins.
  EXPECT_EQ(observe(), Signal::sharing);

  // update() returns a value only when the announced state changes. A call sets it at once, two
  // polls in a row without a signal clear it, and sharing in between starts that count again:
  // none, sharing, none leaves it at 1, not 2.
  MeetingHold hold;
  EXPECT_EQ(hold.update(Signal::call), true);
  EXPECT_EQ(hold.update(std::nullopt), std::nullopt);
  EXPECT_EQ(hold.update(Signal::sharing), std::nullopt);
  EXPECT_EQ(hold.update(std::nullopt), std::nullopt);
  EXPECT_EQ(hold.update(Signal::sharing), std::nullopt);
  EXPECT_TRUE(hold.published);
  EXPECT_EQ(hold.update(std::nullopt), std::nullopt);
  EXPECT_EQ(hold.update(std::nullopt), false);
  EXPECT_EQ(hold.update(std::nullopt), std::nullopt);
  // Three empty polls have passed since the last sharing, but the count stops at 2.
  EXPECT_EQ(hold.missing, 2);
  // Sharing alone never publishes a call.
  EXPECT_EQ(hold.update(Signal::sharing), std::nullopt);
  EXPECT_FALSE(hold.published);
}

TEST_F(MeetingDetectorTest, PollsEveryTwoSecondsWithHysteresisAndDisablingAnnouncesFalse) {
  showCall();
  auto made = detector();
  made->setEnabled(true);
  // A second timer would poll twice in each 2 s, and the call would then be dropped at the first
  // step below instead of the second.
  made->setEnabled(true); // no second timer
  sim.runUntilIdle();
  EXPECT_EQ(published, std::vector<bool>{true});

  ax->nodes[conference].windows.clear();
  sim.advance(2s);
  EXPECT_EQ(published, std::vector<bool>{true}); // the first poll without a call keeps it
  sim.advance(2s);
  EXPECT_EQ(published, (std::vector<bool>{true, false}));

  showCall();
  // One poll with a call is enough to announce it again; only the way to false needs two.
  sim.advance(2s);
  EXPECT_EQ(published, (std::vector<bool>{true, false, true}));
  // The call window is still open, so this false comes from switching off, without waiting for two
  // empty polls.
  made->setEnabled(false);
  sim.runUntilIdle();
  EXPECT_EQ(published, (std::vector<bool>{true, false, true, false}));
  // Five polls would fit in here, and with the call still on screen a timer left behind would
  // announce true.
  sim.advance(10s); // no timer left
  EXPECT_EQ(published.size(), 4u);
  EXPECT_EQ(sim.pendingCount(), 0u);
  made->setEnabled(false); // already off and false: nothing to announce
  sim.runUntilIdle();
  EXPECT_EQ(published.size(), 4u);
}

TEST_F(MeetingDetectorTest, TheSoundServerDecidesWhenTheWindowsShowNothing) {
  const auto recording = [](std::int64_t pid, const char* name, bool running = true) {
    return AudioProcess{pid, name, running};
  };
  // The page has no buttons, so the walk finds no signal and the answer is left to the sound
  // server. It stays open for the whole table, which the browser rows depend on.
  const auto page = tree.window(browser, meetingAddress);
  const struct {
    std::vector<AudioProcess> processes;
    // Whether accessibility may be used. A conference app's stream counts without it; a browser's
    // does not, since its page address cannot be read.
    bool trusted;
    std::optional<Signal> signal;
  } cases[] = {
      {{recording(101, "MeetWave.Helper.Renderer")}, false, Signal::call},
      {{recording(101, "meetwave")}, true, Signal::call},
      {{recording(101, "meetwave", false)}, false, std::nullopt},      // corked
      {{recording(ownPid, "meetwave")}, false, std::nullopt},          // our own stream
      {{recording(101, "other.gpu")}, false, std::nullopt},            // not a candidate
      {{recording(201, "pathfinder.webcontent")}, true, Signal::call}, // a meeting page open
      {{recording(201, "pathfinder")}, false, std::nullopt},           // browsers need the tree
  };
  for (const auto& c : cases) {
    // Pids 101 and 201 are not in the running-app list, so a stream is matched by its name:
    // "MeetWave.Helper.Renderer" belongs to "meetwave".
    audio->processes = c.processes;
    ax->trusted = c.trusted;
    EXPECT_EQ(observe(), c.signal) << c.processes[0].identifier << " " << c.trusted;
  }
  // A browser recording on another site is no call.
  ax->nodes[page].documentURL = AccessibilityRead<std::string>::of("https://radio.example/");
  audio->processes = {recording(201, "pathfinder")};
  // Access is granted here so that the address, not a tree that cannot be read, is what rules the
  // recording out.
  ax->trusted = true;
  EXPECT_EQ(observe(), std::nullopt);
  // A sound server that does not answer, or no candidate running: nothing.
  audio->processes = std::nullopt;
  EXPECT_EQ(observe(), std::nullopt);
  audio->processes = {recording(101, "meetwave")};
  // The stream still bears a configured name, but no configured app is running, and that alone
  // ends in no signal.
  apps->apps = {{101, "other"}};
  EXPECT_EQ(observe(), std::nullopt);
}

} // namespace
} // namespace tamberlyn
