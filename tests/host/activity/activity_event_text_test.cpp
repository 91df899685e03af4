// The Activity panel's texts: every event and every journal failure has its words, and the
// members an event carries show only through fixed texts or their raw values.
#include "host/activity/activity_event_text.h"
#include "tests/kit/journal/support/every_diagnostic_event.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace tamberlyn {
namespace {

using Event = DiagnosticEvent;

std::vector<Event> everyEvent() {
  return test::everyDiagnosticEvent();
}

// Walks the full list of events and checks rules that hold for a whole category; the exact words
// are left to the spot checks below.
TEST(ActivityEventText, EveryEventHasItsCategoryTitleAndSymbolAndTheDetailItsCaseCalls) {
  // The flag works both ways: a missing detail fails for Permission, Media and Problem, and an
  // unexpected one fails for Connection and Pairing.
  const std::map<std::string, std::pair<std::string, bool>> byCategory = {
      // category -> symbol, whether the case carries a detail
      {"Connection", {"link", false}},
      {"Pairing", {"qrcode", false}},
      {"Permission", {"lock.shield", true}},
      {"Media", {"waveform", true}},
      {"Problem", {"exclamationmark.triangle", true}},
  };
  const auto events = everyEvent();
  // One term per kind of event, each multiplying the choices of its members: 4 + 5 + 20 + 12 + 385
  // = 426. A new enumerator in the list changes its term, so this line has to be updated along
  // with it.
  EXPECT_EQ(events.size(), 4u + 5u + 5u * 4u + 4u * 3u + 7u * 5u * 11u);
  std::set<std::string> pairingProblems;
  for (const auto& event : events) {
    const ActivityEventText text(event);
    const auto found = byCategory.find(text.category);
    // Has to be an assertion that stops the test, since the iterator is dereferenced just below.
    ASSERT_NE(found, byCategory.end()) << text.category;
    EXPECT_FALSE(text.title.empty());
    EXPECT_EQ(text.symbol, found->second.first) << text.title;
    EXPECT_EQ(text.detail.has_value(), found->second.second) << text.title;
    if (text.detail) {
      EXPECT_FALSE(text.detail->empty());
    }
    // Permission has no rule of its own here, because its flag depends on the state: the spot
    // checks expect it for restricted and denied, and not for allowed or unknown.
    if (text.category == "Problem") {
      EXPECT_TRUE(text.problem);
    }
    if (text.category == "Connection" || text.category == "Media") {
      EXPECT_FALSE(text.problem);
    }
    // Collects titles instead of counting events, so the comparison after the loop fails both when
    // a refusal is not flagged and when some other pairing state is.
    if (text.category == "Pairing" && text.problem)
      pairingProblems.insert(text.title);
  }
  // Only a refused pairing is worth attention.
  EXPECT_EQ(pairingProblems, std::set<std::string>{"Pairing refused"});
}

// Pins exact words for chosen events, among them permission states on both sides of the problem
// flag and failures whose detail is built from two values.
TEST(ActivityEventText, SpotChecks) {
  const struct {
    Event event;
    const char* category;
    const char* title;
    // Empty means the event must carry no detail at all; an empty string would not match it.
    std::optional<std::string> detail;
    // Not the same as the category "Problem": a refused pairing and a denied permission set it
    // within their own categories.
    bool problem;
  } cases[] = {
      {Event::connection(Event::ConnectionState::retrying), "Connection", "Reconnecting",
       std::nullopt, false},
      {Event::pairing(Event::PairingState::expired), "Pairing", "Pairing code expired",
       std::nullopt, false},
      {Event::pairing(Event::PairingState::revoked), "Pairing", "Pairing removed", std::nullopt,
       false},
      {Event::pairing(Event::PairingState::refused), "Pairing", "Pairing refused", std::nullopt,
       true},
      {Event::permission(Event::Permission::localNetwork, Event::PermissionState::unknown),
       "Permission", "Local network access", "Not determined", false},
      {Event::permission(Event::Permission::camera, Event::PermissionState::restricted),
       "Permission", "Camera access", "Restricted", true},
      {Event::permission(Event::Permission::screen, Event::PermissionState::denied), "Permission",
       "Screen recording", "Not allowed", true},
      {Event::permission(Event::Permission::control, Event::PermissionState::allowed), "Permission",
       "Remote control", "Allowed", false},
      {Event::media(Event::MediaComponent::audioOutput, Event::MediaState::running), "Media",
       "Sound playback", "Running", false},
      {Event::failure(Event::Component::trustStore, Event::Stage::saving,
                      Event::Failure::unexpected),
       "Problem", "Pairing storage needs attention", "Stage: saving \u00b7 Code: unexpected", true},
      // Raw values as stored, never translated.
      {Event::failure(Event::Component::camera, Event::Stage::streaming,
                      Event::Failure::storageFull),
       "Problem", "Camera needs attention", "Stage: streaming \u00b7 Code: storageFull", true},
      {Event::failure(Event::Component::journal, Event::Stage::authenticating,
                      Event::Failure::missingEntitlement),
       "Problem", "Activity needs attention",
       "Stage: authenticating \u00b7 Code: missingEntitlement", true},
  };
  for (const auto& c : cases) {
    // Built from the event alone, so a case needs no journal and no clock.
    const ActivityEventText text(c.event);
    EXPECT_EQ(text.category, c.category) << c.title;
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.detail, c.detail) << c.title;
    EXPECT_EQ(text.problem, c.problem) << c.title;
  }
}

TEST(ActivityEventText, EveryFailureHasItsOwnSentence) {
  // The set keeps views and not copies, so the function has to return text that outlives the call,
  // such as a literal.
  std::set<std::string_view> sentences;
  // Counts from zero up to the last enumerator, so the enumeration must stay without gaps and end
  // with invalidated. A value added after that one would not be visited.
  for (int i = 0; i <= static_cast<int>(DiagnosticJournalFailure::invalidated); ++i) {
    const auto failure = static_cast<DiagnosticJournalFailure>(i);
    const auto sentence = activityFailureMessage(failure);
    EXPECT_FALSE(sentence.empty());
    sentences.insert(sentence);
  }
  // The set drops duplicates: if two of ten failures shared a sentence it would hold 9. A new
  // failure needs its own sentence and a higher number here.
  EXPECT_EQ(sentences.size(), 10u);
  // The sentences a user can act on are pinned word for word, so that rewording one is a
  // deliberate change in two places.
  EXPECT_EQ(activityFailureMessage(DiagnosticJournalFailure::busy),
            "Activity is busy. Try again shortly.");
  EXPECT_EQ(activityFailureMessage(DiagnosticJournalFailure::unsupportedBuild),
            "This version can't access protected Activity storage. A compatible signed version "
            "of Tamberlyn is needed to enable Activity. A copy you built yourself works once you "
            "sign it, as \"Self-built copies\" in the README shows.");
  EXPECT_EQ(activityFailureMessage(DiagnosticJournalFailure::invalidated),
            "Activity changed. Refresh to view current events.");
  EXPECT_EQ(activityFailureMessage(DiagnosticJournalFailure::corruptData),
            "The journal couldn't be verified. You can clear it and start again.");
}

} // namespace
} // namespace tamberlyn
