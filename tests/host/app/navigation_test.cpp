// The main window's navigation as sequences of operations, the settings sections' table, and the
// launch decision with the retried close of the main windows.
#include "host/app/shell/host_navigation.h"
#include "host/app/shell/launch_decision.h"
#include "host/app/shell/settings_section.h"
#include "testing/fake_host.h"

#include <gtest/gtest.h>
#include <set>

namespace tamberlyn {
namespace {

using Page = HostNavigation::Page;
using S = SettingsSection;

// The step counts from 0, and an empty value means that no tour is running.
std::optional<int> step(const HostNavigation& nav) {
  return nav.tour.get().current;
}

// Next as the tour overlay does it: the step alone, then the view's re-sync.
void next(HostNavigation& nav) {
  // Needs a running tour, because the optional is read without a check. Setting the step moves
  // neither page nor section; syncTour() does that.
  nav.setTourStep(*step(nav) + 1);
  nav.syncTour();
}

TEST(NavigationTest, tourWalksItsPagesAndDoneRestoresWhereTheUserWas) {
  HostNavigation nav;
  // Opening the settings begins with an empty history, show() then pushes the section it leaves.
  // Setting the page by hand touches neither section nor history, so the place to come back to is
  // dashboard, devices and {screen}.
  nav.openSettings(S::screen);
  nav.show(S::devices);
  nav.page.set(Page::dashboard); // the settings' Done
  ASSERT_EQ(nav.history.get(), std::vector{S::screen});

  nav.showTourStep(0);
  EXPECT_EQ(step(nav), 0);
  EXPECT_EQ(hostTourSteps()[0].title, "Your devices, at a glance");
  struct Expect {
    Page page;
    std::optional<S> section;
  };
  // Five entries for steps 1 to 5, since step 0 was checked above. An empty section means that the
  // dashboard covers the settings and their section isn't looked at.
  const Expect walk[] = {{Page::dashboard, {}},
                         {Page::dashboard, {}},
                         {Page::settings, S::general},
                         {Page::settings, S::permissions},
                         {Page::settings, S::help}};
  for (const auto& expect : walk) {
    next(nav);
    EXPECT_EQ(nav.page.get(), expect.page) << *step(nav);
    if (expect.section) {
      EXPECT_EQ(nav.section.get(), *expect.section) << *step(nav);
    }
    // The user's own history is set aside during the tour: the sections the tour visits aren't
    // pushed, and {screen} returns only at the end.
    EXPECT_TRUE(nav.history.get().empty());
  }
  EXPECT_EQ(step(nav), 5);
  // An empty step ends the tour, and the sync after it restores page, section and history
  // together. The section goes from help, where the tour stopped, back to devices.
  nav.setTourStep(std::nullopt); // Done
  nav.syncTour();
  EXPECT_EQ(nav.page.get(), Page::dashboard);
  EXPECT_EQ(nav.section.get(), S::devices);
  EXPECT_EQ(nav.history.get(), std::vector{S::screen});
  // The origin is forgotten: another sync changes nothing.
  nav.page.set(Page::settings);
  // With the origin still kept, this sync would put the page back on the dashboard.
  nav.syncTour();
  EXPECT_EQ(nav.page.get(), Page::settings);
}

TEST(NavigationTest, tourStepsAreClampedToTheSixSteps) {
  HostNavigation nav;
  EXPECT_EQ(nav.tour.get().stepCount, 6);
  // Out of range is clamped, not refused: 9 becomes 5, the last of six, and -1 becomes 0. Page and
  // section follow the clamped step.
  nav.showTourStep(9);
  EXPECT_EQ(step(nav), 5);
  EXPECT_EQ(nav.section.get(), S::help);
  nav.showTourStep(-1);
  EXPECT_EQ(step(nav), 0);
  EXPECT_EQ(nav.page.get(), Page::dashboard);
}

TEST(NavigationTest, tourStartedFromHelpReturnsToHelpWithItsHistory) {
  HostNavigation nav;
  nav.openSettings(S::general);
  nav.show(S::help);
  ASSERT_EQ(nav.history.get(), std::vector{S::general});
  // Here the origin is the settings page itself. Step 0 moves to the dashboard, so the return has
  // to bring back the page as well as the section and {general}.
  nav.showTourStep(0);
  EXPECT_EQ(nav.page.get(), Page::dashboard);
  nav.setTourStep(std::nullopt);
  nav.syncTour();
  EXPECT_EQ(nav.page.get(), Page::settings);
  EXPECT_EQ(nav.section.get(), S::help);
  EXPECT_EQ(nav.history.get(), std::vector{S::general});
}

TEST(NavigationTest, settingsDuringATourRestoresTheOriginThenShowsSettings) {
  HostNavigation nav;
  nav.openSettings(S::screen);
  nav.show(S::activity);
  nav.page.set(Page::dashboard);
  nav.showTourStep(4); // permissions
  ASSERT_EQ(nav.section.get(), S::permissions);
  // Without an argument, the settings open at the section that is current. The tour has to end and
  // restore first, or that would be permissions, the tour's section, and not activity.
  nav.openSettings();
  EXPECT_FALSE(step(nav));
  EXPECT_EQ(nav.page.get(), Page::settings);
  EXPECT_EQ(nav.section.get(), S::activity); // the section before the tour
  // Ending the tour alone would bring {screen} back; opening the settings then clears it, as it
  // does outside a tour.
  EXPECT_TRUE(nav.history.get().empty());
}

TEST(NavigationTest, showKeepsOneHistoryEntryPerChangeAndBackPopsWithoutPushing) {
  HostNavigation nav;
  nav.openSettings();
  nav.show(S::screen);
  // Showing the section that is already shown adds no entry, so one Back is enough to leave it.
  nav.show(S::screen);
  EXPECT_EQ(nav.history.get(), std::vector{S::general});
  nav.show(S::about);
  // Before this the history is {general, screen}. Back takes screen off the end and shows it, and
  // doesn't push about, or Back would swing between the two.
  nav.back();
  EXPECT_EQ(nav.section.get(), S::screen);
  EXPECT_EQ(nav.history.get(), std::vector{S::general});
  nav.openSettings(S::devices);
  EXPECT_TRUE(nav.history.get().empty());
  nav.back(); // nothing left: nothing changes
  EXPECT_EQ(nav.section.get(), S::devices);
}

TEST(NavigationTest, pairingFromTheSettingsStartsAnInvitationOnTheDashboard) {
  HostNavigation nav;
  FakeHost host("paired");
  nav.openSettings(S::devices);
  // One call does three things: it asks the host for a code, marks pairing as running and leaves
  // the settings for the dashboard.
  nav.beginPairing(host);
  EXPECT_TRUE(host.pairingCode().get());
  EXPECT_TRUE(nav.pairing.get());
  EXPECT_EQ(nav.page.get(), Page::dashboard);
}

TEST(NavigationSectionsTest, rawValuesTitlesGroupsAndSharedTints) {
  const auto& all = allSettingsSections();
  ASSERT_EQ(all.size(), 9u);
  const char* raws[] = {"general",     "screen",   "meetingApps", "devices", "restartAndLogin",
                        "permissions", "activity", "help",        "about"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].rawValue, raws[i]);
    EXPECT_EQ(settingsSectionFromRaw(raws[i]), all[i].section);
    // Compares addresses: the lookup has to return the table's own entry, not a copy of it.
    EXPECT_EQ(&settingsSectionInfo(all[i].section), &all[i]);
  }
  // Raw values match exactly: a capital, a trailing space or an empty string finds nothing.
  for (const char* other : {"General", "", "about ", "meetingapps"})
    EXPECT_FALSE(settingsSectionFromRaw(other)) << other;
  EXPECT_EQ(settingsSectionInfo(S::restartAndLogin).title, "Restart & Login");
  EXPECT_EQ(settingsSectionInfo(S::meetingApps).subtitle,
            "Your device's camera and microphone in Meet, Zoom and Teams.");

  const auto& groups = settingsSidebarGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "This computer");
  EXPECT_EQ(groups[1].title, "Access");
  // insert() reports false for a section already there, so one listed in two groups fails here.
  // Nine sections less the three at the foot leave the six counted below.
  std::set<S> grouped;
  for (const auto& group : groups)
    for (auto section : group.sections)
      EXPECT_TRUE(grouped.insert(section).second) << "twice in the groups";
  EXPECT_EQ(grouped.size(), 6u);
  for (auto foot : {S::activity, S::help, S::about})
    EXPECT_FALSE(grouped.count(foot));

  EXPECT_EQ(settingsSectionInfo(S::screen).tint, 0x3B6CF0u);
  EXPECT_EQ(settingsSectionInfo(S::activity).tint, 0x3B6CF0u);
  EXPECT_EQ(settingsSectionInfo(S::restartAndLogin).tint, settingsSectionInfo(S::help).tint);
  EXPECT_EQ(settingsSectionInfo(S::about).tint, 0xD9466Bu);
}

TEST(LaunchDecisionTest, openedAtLoginByArgumentOrSoonAfterTheSessionBegan) {
  const WallTime login = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  using std::chrono::seconds;
  struct Case {
    const char* name;
    LaunchFacts facts;
    bool atLogin;
  };
  // The facts are the argument, the session's start and the process's start. The argument decides
  // alone. Otherwise both times are needed, and the process must start less than 90 s after the
  // session: 89 s counts, 90 s doesn't. A negative gap counts as at login.
  const Case cases[] = {
      {"argument alone", {true, std::nullopt, std::nullopt}, true},
      {"30 s after login", {false, login, login + seconds(30)}, true},
      {"120 s after login", {false, login, login + seconds(120)}, false},
      {"just under 90 s", {false, login, login + seconds(89)}, true},
      {"exactly 90 s", {false, login, login + seconds(90)}, false},
      {"before the session (clock moved)", {false, login, login - seconds(5)}, true},
      {"no session time", {false, std::nullopt, login}, false},
      {"no process time", {false, login, std::nullopt}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launchedAtLogin(c.facts), c.atLogin) << c.name;
}

// The main queue as the closer sees it: tasks wait until the test runs them.
struct ManualQueue {
  std::vector<std::pair<Duration, std::function<void()>>> waiting;
  MainWindowCloser closer(std::function<int()> closeAll) {
    // The closer keeps a pointer to this queue, so the queue has to outlive the handle; the tests
    // declare it first for that reason.
    return {std::move(closeAll), [this](Duration delay, std::function<void()> task) {
              waiting.emplace_back(delay, std::move(task));
            }};
  }
  bool runOne() {
    if (waiting.empty())
      return false;
    // Moved out and erased before it runs, because the task may queue the next retry. That can
    // reallocate the vector, which would pull a task run in place from under itself.
    auto task = std::move(waiting.front());
    waiting.erase(waiting.begin());
    EXPECT_EQ(task.first, closeMainWindowInterval);
    task.second();
    return true;
  }
};

TEST(LaunchDecisionTest, closeRetriesUntilTheWindowExistsAndGivesUpAfterEight) {
  {
    ManualQueue queue;
    int calls = 0;
    // The first attempt is made at once, the others through the queue. The third call reports one
    // window closed, so no fourth is queued and the loop runs dry.
    auto handle = closeMainWindows(queue.closer([&] { return ++calls == 3 ? 1 : 0; }));
    while (queue.runOne()) {
    }
    EXPECT_EQ(calls, 3);
  }
  {
    ManualQueue queue;
    int calls = 0;
    auto handle = closeMainWindows(queue.closer([&] { return ++calls, 0; }));
    while (queue.runOne()) {
    }
    // The 1 is the immediate attempt, which doesn't count as a retry.
    EXPECT_EQ(calls, 1 + closeMainWindowRetries);
  }
  {
    // The app gone before the retry: nothing more runs.
    ManualQueue queue;
    int calls = 0;
    auto handle = closeMainWindows(queue.closer([&] { return ++calls, 0; }));
    // The handle keeps the retries alive. The waiting task is still run by the loop below, but
    // without the handle it closes nothing, so the count stays at the immediate attempt.
    handle.reset();
    while (queue.runOne()) {
    }
    EXPECT_EQ(calls, 1);
  }
}

} // namespace
} // namespace tamberlyn
