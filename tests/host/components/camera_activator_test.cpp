// The camera activator on a scripted system: every answer becomes one result with its text, and
// `changedCamera` says whether meeting apps now see a changed camera.
#include "host/components/camera_extension_activator.h"
#include "platform/sim/sim_system_extension_requests.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Activator = CameraExtensionActivator;
using Result = SystemExtensionRequests::Result;

// The simulated system is shared with the activator: a test reads the requests from `system` and
// answers them there, and the answers come back through the completion into `results`. Declaration
// order matters, because `activator` is built from `system` and from lambdas over the members
// above it. Those lambdas hold `this`, so a Harness has to stay where it was constructed.
struct Harness {
  std::shared_ptr<SimSystemExtensionRequests> system =
      std::make_shared<SimSystemExtensionRequests>();
  // Handed over as a lambda rather than a value, so a test may change it after the activator
  // exists, as FailureTexts does.
  bool team = true;
  int settingsOpened = 0;
  std::vector<Activator::Result> results;
  std::shared_ptr<Activator> activator =
      Activator::create({system, [this] { ++settingsOpened; }, [this] { return team; }});
  Harness() {
    activator->completion = [this](Activator::Result result) { results.push_back(result); };
  }
  std::string lastText() const {
    if (results.empty())
      return "<none>";
    if (const auto* text = std::get_if<std::string>(&results.back()))
      return *text;
    return "error: " + std::get<SystemExtensionError>(results.back()).description;
  }
};

const SystemExtensionVersions v1{"34", "1.2"};

// The camera counts as changed when an activation completes and was either asked for as an install
// or replaced another version. launchFirstActivation has neither and stays false. afterReboot has
// both, yet stays false because the result is not `completed`.
TEST(CameraActivator, FinishTextsAndChangedCamera) {
  struct Case {
    const char* name;
    bool remove;
    bool installing;
    bool replaced;
    Result result;
    std::string text;
    bool changed;
  } cases[] = {
      {"userInstall", false, true, false, Result::completed, "Tamberlyn Camera is installed.",
       true},
      {"launchFirstActivation", false, false, false, Result::completed,
       "Tamberlyn Camera is installed.", false},
      {"launchReplacement", false, false, true, Result::completed, "Tamberlyn Camera is installed.",
       true},
      {"afterReboot", false, true, true, Result::willCompleteAfterReboot,
       "Restart this computer to finish installing Tamberlyn Camera.", false},
      {"removed", true, false, false, Result::completed, "Tamberlyn Camera was removed.", false},
      {"removalAfterReboot", true, false, false, Result::willCompleteAfterReboot,
       "Restart this computer to finish removing Tamberlyn Camera.", false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.remove)
      h.activator->deactivate();
    else
      h.activator->activate(c.installing);
    // Fatal on purpose: the next lines index the first request.
    ASSERT_EQ(h.system->requests.size(), 1u);
    EXPECT_EQ(h.system->requests[0].identifier, "com.vellacourt.tamberlyn.host.camera");
    EXPECT_EQ(h.system->requests[0].activation, !c.remove);
    // The replacement question has to be answered before the request finishes, since
    // `changedCamera` at the end depends on that answer.
    if (c.replaced) {
      EXPECT_EQ(h.system->askReplacement(v1, {"35", "1.2"}),
                SystemExtensionRequests::ReplacementAction::replace);
    }
    h.system->finish(c.result);
    EXPECT_EQ(h.lastText(), c.text) << c.name;
    EXPECT_EQ(h.activator->changedCamera(), c.changed) << c.name;
    // `replacing` outlives the request: it is still set after the finish, also when a restart is
    // pending.
    EXPECT_EQ(h.activator->replacing(), c.replaced) << c.name;
  }
}

TEST(CameraActivator, SameVersionsCancelAndReportAnEmptyText) {
  Harness h;
  h.activator->activate(true);
  EXPECT_EQ(h.system->askReplacement(v1, v1), SystemExtensionRequests::ReplacementAction::cancel);
  EXPECT_FALSE(h.activator->replacing());
  h.system->fail(SimSystemExtensionRequests::requestCanceled());
  EXPECT_EQ(h.lastText(), "");
  EXPECT_FALSE(h.activator->changedCamera());
  // Only the short version differs: replaced, and a silent check changes the camera too.
  Harness other;
  // Not an install, so the true `changedCamera` below can come only from the replacement.
  other.activator->activate(false);
  EXPECT_EQ(other.system->askReplacement(v1, {"34", "1.3"}),
            SystemExtensionRequests::ReplacementAction::replace);
  other.system->finish(Result::completed);
  EXPECT_TRUE(other.activator->changedCamera());
}

// A wait for approval is reported at once but does not end the request. The later finish adds a
// second result instead of replacing the first, hence the count of two.
TEST(CameraActivator, ApprovalThenInstalledReportsTwice) {
  Harness h;
  h.activator->activate(true);
  h.system->needApproval();
  EXPECT_EQ(h.settingsOpened, 1);
  EXPECT_EQ(h.lastText(), "Allow Tamberlyn Camera where this desktop asks, then it appears in "
                          "meeting apps.");
  h.system->finish(Result::completed);
  EXPECT_EQ(h.results.size(), 2u);
  EXPECT_EQ(h.lastText(), "Tamberlyn Camera is installed.");
}

// The text depends on domain, code and team together. Code 3 gets the advice to move the folder
// only in the system extension domain; otherDomain has the same code 3 and keeps its own
// description.
TEST(CameraActivator, FailureTexts) {
  const std::string domain(SystemExtensionError::systemExtensionDomain);
  struct Case {
    const char* name;
    SystemExtensionError error;
    bool team;
    std::string text;
  } cases[] = {
      {"outsideApplications",
       {domain, 3, "bad location"},
       true,
       "error: Move the Tamberlyn Host folder into ~/Applications or /opt, open it from there, "
       "and try again."},
      {"signatureWithTeam",
       {domain, 8, "Code signature invalid"},
       true,
       "error: The system refused Tamberlyn Camera (Code signature invalid, code 8)."},
      {"entitlementWithoutTeam",
       {domain, 2, "Missing entitlement"},
       false,
       "error: Tamberlyn Camera needs a signed build of Tamberlyn Host. Sign the bundle and "
       "install it again."},
      {"validationWithTeam",
       {domain, 9, "Validation failed"},
       true,
       "error: The system refused Tamberlyn Camera (Validation failed, code 9)."},
      {"otherCode", {domain, 4, "Extension not found"}, true, "error: Extension not found"},
      {"otherDomain", {"NSCocoaErrorDomain", 3, "Cocoa trouble"}, true, "error: Cocoa trouble"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.team = c.team;
    h.activator->activate(true);
    h.system->fail(c.error);
    EXPECT_EQ(h.lastText(), c.text) << c.name;
    // Only the description is rewritten. Domain and code come through as the system gave them, so
    // a caller can still branch on them. `std::get` throws if the last result was a success text.
    const auto& error = std::get<SystemExtensionError>(h.results.back());
    EXPECT_EQ(error.domain, c.error.domain) << c.name;
    EXPECT_EQ(error.code, c.error.code) << c.name;
  }
}

// The flags have to be updated apart from the report, so that they are right even when nobody
// listens.
TEST(CameraActivator, ReportsWithoutCompletionAreDroppedAndFlagsStillMove) {
  Harness h;
  h.activator->completion = nullptr;
  h.activator->activate(true);
  h.system->finish(Result::completed);
  EXPECT_TRUE(h.results.empty());
  EXPECT_TRUE(h.activator->changedCamera());
  // A new request resets the flags of the last.
  h.activator->deactivate();
  // Read before the removal gets any answer: the reset happens when the request is made, not when
  // it ends.
  EXPECT_FALSE(h.activator->changedCamera());
  EXPECT_TRUE(h.activator->removing());
}

} // namespace
} // namespace tamberlyn
