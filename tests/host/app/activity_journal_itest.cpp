// Activity over the real journal, as a signed build runs it: in an unprivileged child (the
// journal refuses root) with a private keyring holding the journal's key and a private X server.
// The host controller records pairing and permission events, the Activity model lists them, a
// report copies to the X clipboard marked local-only and saves as a private file, and Clear
// empties the list.
#include "host/activity/diagnostic_activity_model.h"
#include "host/activity/host_activity_journal.h"
#include "host/core/host_controller.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/secret_service_keychain.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/sim/fake_keychain.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/recording_advertiser.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/host/core/support/fake_host_services.h"
#include "tests/host/core/support/quiet_listener.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/ci.h"
#include "tests/support/private_keyring.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unprivileged.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using namespace tamberlyn::testing;
using Event = DiagnosticEvent;
namespace fs = std::filesystem;

// Compares the event alone, since the time of an entry recorded by the controller is not known to
// the test, and accepts it at any position.
bool holds(const DiagnosticEntries& rows, const Event& event) {
  return std::any_of(rows.begin(), rows.end(), [&](auto& row) { return row.event == event; });
}

TEST(ActivityRealJournal, ControllerRecordsPanelListsReportCopiesAndSavesClearEmpties) {
  TAMBERLYN_REQUIRE_ROOT("handing a home to another user");
  // A missing tool fails the test in CI, so that it cannot drop out unnoticed there; elsewhere it
  // only skips. The X server below follows the same rule.
  if (!PrivateKeyring::available()) {
    if (runningInCI())
      FAIL() << "dbus-daemon and gnome-keyring-daemon are required in CI";
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  }
  std::string problem;
  auto x = test::XvfbServer::start(problem);
  if (!x) {
    if (runningInCI())
      FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  TempFolder temp;
  // Mode 0711: the child runs as another user and must be able to pass through this folder to
  // reach `home`, but needs no right to list it.
  fs::permissions(temp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto home = temp.path() / "home";
  fs::create_directory(home);
  giveToUnprivileged(home);

  // An ASSERT inside the lambda leaves only the lambda, so the result of the child has to be
  // checked out here as well.
  EXPECT_TRUE(succeeded(runUnprivileged(home, [&] {
    PrivateKeyring keyring;
    ASSERT_EQ(keyring.start(home / "keyring"), "");
    {
      // Every queue below comes from this one scheduler, so posted work waits until the test
      // advances it. That is why the checks on recorded or loaded data follow an advance().
      SimScheduler sim;
      auto main = sim.makeQueue("main");
      auto net = sim.makeQueue("network");
      DiagnosticJournalOptions options;
      options.executor = sim.makeQueue("journal");
      // The journal's key goes through the Secret Service, here the private keyring. The
      // controller's trust store further down uses the separate FakeKeychain.
      const auto journal = makeHostActivityJournal(Paths::current(), true,
                                                   secretServiceKeychainOperations(), options);
      std::shared_ptr<Pasteboard> clipboard = X11Clipboard::open({});
      ASSERT_TRUE(clipboard);
      // The model's main and worker work share one queue here, so a single advance() covers both.
      const auto model = DiagnosticActivityModel::create(
          activityJournal(journal), activityCopySink(clipboard), {main, main, {}});

      // The controller, its journal the real one.
      fakes::FakeHostServices fakes;
      FakeKeychain keychain;
      auto permissions = std::make_shared<SimPrivacyPermissions>();
      // The journal records accessibility as Permission::control, so this refusal is what makes
      // the denied entry expected below.
      permissions->granted[PrivacyPermissions::Service::accessibility] = false;
      HostController::Setup setup;
      setup.settings = std::make_shared<MemorySettingsStore>();
      setup.services = fakes.services(false);
      // Must come after the line above, which assigns the whole services object and would put back
      // its own journal.
      setup.services.journal = journal;
      setup.mainQueue = main;
      setup.networkQueue = net;
      setup.makeInputQueue = [&sim] { return sim.makeQueue("input"); };
      setup.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer",
                                    "1.4", "Workstation1,1"};
      setup.stores.mode = HostTrustMode::keychain;
      setup.stores.secure = makeSecureTrustStore(keychain.operations());
      setup.listenerBackend = std::make_shared<QuietBackend>(net);
      setup.advertiser = std::make_shared<RecordingAdvertiser>();
      setup.permissions = permissions;
      setup.loginItem = std::make_shared<SimLoginItem>();
      setup.backgroundQueue = sim.makeQueue("background");
      setup.downloadsFolder = home;
      auto controller = HostController::create(std::move(setup));
      sim.advance(1s);
      // These two calls give the controller something to record: the permission states and the
      // opening of pairing. The advance after them lets the entries reach the journal before the
      // panel reads it.
      controller->refreshPermissions();
      controller->paired().startPairing();
      sim.advance(1s);

      // The panel lists what the controller recorded.
      model->refresh();
      // Covers the whole chain from the refresh to the published rows.
      sim.advance(1s);
      ASSERT_EQ(model->state.get(), DiagnosticJournalState::ready());
      const auto rows = model->rows.get();
      EXPECT_TRUE(holds(
          rows, Event::permission(Event::Permission::screen, Event::PermissionState::allowed)));
      EXPECT_TRUE(holds(
          rows, Event::permission(Event::Permission::control, Event::PermissionState::denied)));
      EXPECT_TRUE(holds(rows, Event::pairing(Event::PairingState::opened)));

      // A report: copied marked local-only, saved private.
      model->reports().prepare(std::nullopt, std::nullopt,
                               hostReportMetadata(std::string("1.4"), std::string("14")));
      sim.advance(1s);
      const auto preview = model->reports().presentedPreview.get();
      // The preview is used by its id from here on, for the copy as well as the save.
      ASSERT_TRUE(preview);
      EXPECT_TRUE(model->reports().copy(preview->id()));
      EXPECT_EQ(model->reports().notice.get(), ActivityReportModel::Notice::copied);
      // Opened apart from the clipboard the model writes to, so the check reads what another
      // client would get, including the local-only mark.
      auto reader = X11Clipboard::open({});
      ASSERT_TRUE(reader);
      const auto pasted = reader->read();
      EXPECT_TRUE(pasted.localOnly);
      ASSERT_TRUE(pasted.text);
      EXPECT_TRUE(DiagnosticReport::isReport(*pasted.text));

      // A save has three steps: beginSave() hands out the document, the caller writes it, and
      // finishSave() reports the outcome under the operation's id. The notice is expected only
      // after the last one.
      auto document = model->reports().beginSave(preview->id());
      ASSERT_TRUE(document);
      const auto saved = home / "Tamberlyn Activity.txt";
      document->write(saved);
      model->reports().finishSave(document->operation->id(), true);
      EXPECT_EQ(model->reports().notice.get(), ActivityReportModel::Notice::saved);
      struct stat info {};
      ASSERT_EQ(::stat(saved.c_str(), &info), 0);
      // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
      // regular file's 0100600 becomes 0600. Any access for group or others would fail this.
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(TempFolder::readFile(saved), preview->report().data);

      // Clear empties the list (and closes the report).
      model->clear();
      sim.advance(1s);
      EXPECT_EQ(model->state.get(), DiagnosticJournalState::ready());
      EXPECT_TRUE(model->rows.get().empty());
      EXPECT_FALSE(model->reports().presentedPreview.get());
      // The controller goes before the last run, so that anything still queued after its end is
      // worked off while the scheduler and the journal exist.
      controller.reset();
      sim.runUntilIdle();
    }
    // libsecret keeps one service connection for the whole process. It is dropped after the block
    // above has destroyed its users, and before `keyring` is destroyed at the end of the lambda.
    secret_service_disconnect();
  })));
}

} // namespace
} // namespace tamberlyn
