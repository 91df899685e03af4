/*
 * Checks how the host keeps its list of paired devices, the one open invitation and the listener's
 * keys in step with a store that may be locked, broken or slow. Changes go into the list in memory
 * first, then to the store, and the outcome reaches the owner through hooks that a recorder
 * collects. A failed load or save pauses access until a later one succeeds. Without a store queue
 * the answer comes within the call; with one, nothing reaches the store until the simulated
 * scheduler runs. Time is virtual as well, so expiry is tested to the second.
 */
#include "host/core/paired_devices.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/security/pairing.h"
#include "platform/sim/fake_keychain.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// The id goes into the expected pairing key, so the tests and the object under test must share
// this one identity.
const HostIdentity identity{"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Study computer", "7.1",
                            "Desktop1,1"};

// The fill byte makes up the whole 32-byte secret and ends the name, so devices with different
// fills differ in both.
TrustedDevice device(std::string id, std::uint8_t fill, std::optional<std::string> install = {}) {
  return TrustedDevice{std::move(id),
                       "Tablet " + std::to_string(fill),
                       "Tablet7,1",
                       SecretBytes(Bytes(32, fill)),
                       storableTime(SystemTime{}),
                       std::move(install)};
}

// Keeps the order of the keys, because the tests compare the order of the list as well as its
// content.
std::vector<std::string> identities(const std::vector<PreSharedKey>& keys) {
  std::vector<std::string> names;
  for (const auto& key : keys)
    names.push_back(key.identity);
  return names;
}

// Records every hook call the paired-device logic makes of its owner.
struct Recorder {
  // One entry per hand-over, each a complete list, so the last entry is what the listener now has.
  std::vector<std::vector<PreSharedKey>> keyUpdates;
  int stops = 0;
  int pauses = 0;
  int cuts = 0;
  int syncs = 0;
  // The session named in each recheck; the secrets passed along with it are not kept.
  std::vector<std::optional<Uuid>> rechecks;
  std::vector<PairingJournalEvent> journal;

  // The hooks hold a plain pointer to this recorder, so it must outlive the object they are given
  // to.
  PairedDevices::Hooks hooks() {
    PairedDevices::Hooks h;
    h.listenerKeys = [this](std::vector<PreSharedKey> keys) { keyUpdates.push_back(keys); };
    h.stopListening = [this] { ++stops; };
    h.pauseSessions = [this] { ++pauses; };
    h.cutSessions = [this] { ++cuts; };
    h.recheckSessions = [this](const HostSessionAccess::Secrets&, const std::optional<Uuid>& e) {
      rechecks.push_back(e);
    };
    h.record = [this](PairingJournalEvent event) { journal.push_back(event); };
    h.syncLoginWindowAccess = [this] { ++syncs; };
    return h;
  }
};

class KeychainPairedDevicesTest : public ::testing::Test {
protected:
  // The pairing's commit without a store queue, answered at once.
  bool commit(TrustedDevice incoming, const Uuid& session) {
    // Starts empty so that a missing answer can be told from a refusal. The callback writes to
    // this local, so it has to run before the function returns.
    std::optional<bool> saved;
    paired->commitPairing(std::move(incoming), session, [&](bool done) { saved = done; });
    EXPECT_TRUE(saved.has_value()) << "no answer from a commit without a store queue";
    return saved.value_or(false);
  }

  // No store queue is passed, so loads and saves finish inside the call. Objects made here share
  // one store and one recorder.
  std::shared_ptr<PairedDevices> make() {
    PairedDevices::Stores stores;
    stores.mode = HostTrustMode::keychain;
    stores.secure = store;
    return PairedDevices::create(main, identity, stores, recorder.hooks());
  }

  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  FakeKeychain keychain;
  // Works on the fake keychain's operations, so the keychain is declared before it.
  std::shared_ptr<TrustedDeviceKeychainStore> store = makeSecureTrustStore(keychain.operations());
  Recorder recorder;
  // Members are initialised in declaration order and make() uses main, store and recorder, so this
  // one must stay below them. It is also destroyed first, while the recorder its hooks point to
  // still exists.
  std::shared_ptr<PairedDevices> paired = make();
};

TEST_F(KeychainPairedDevicesTest, KeyListFollowsDevicesAndInvitation) {
  // Nothing paired, nothing open: exactly one unusable key.
  ASSERT_TRUE(paired->loadTrustedDevices());
  EXPECT_EQ(identities(paired->keyList()), (std::vector<std::string>{"unused"}));

  const auto first = device("11111111-1111-4111-8111-111111111111", 1);
  const auto second = device("22222222-2222-4222-8222-222222222222", 2);
  paired->trustedDevices.set({first, second});
  paired->startPairing();
  const auto keys = paired->keyList();
  // Two keys for each of the two devices and two for the open invitation: 2 * 2 + 2 = 6. The
  // placeholder key is gone once there are real ones.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(identities(keys), (std::vector<std::string>{
                                  Pairing::sessionIdentity(first.secret.view(), first.id), first.id,
                                  Pairing::sessionIdentity(second.secret.view(), second.id),
                                  second.id, "xfyxysjau-jynn", "mufwulmsf-chku-ggvfb"}));
  EXPECT_EQ(keys[0].key, Pairing::sessionKey(first.secret.view(), first.id));
  // A device can present its session identity or its plain id; both lead to the same key.
  EXPECT_EQ(keys[1].key, keys[0].key);
  const auto token = paired->invitation.get()->token;
  // The two invitation keys come from the same token but differ in the host id mixed in: one uses
  // this host's id, the other an empty one.
  EXPECT_EQ(keys[4].key, Pairing::pairingKey(token.view(), identity.id));
  EXPECT_EQ(keys[5].key, Pairing::pairingKey(token.view(), ""));
  // The listener was handed that very list.
  ASSERT_FALSE(recorder.keyUpdates.empty());
  EXPECT_EQ(identities(recorder.keyUpdates.back()), identities(keys));
}

TEST_F(KeychainPairedDevicesTest, MissingItemLoadsAsEmptyWithoutProblem) {
  // A missing item is a successful load of an empty list, unlike an item that exists but cannot be
  // read.
  EXPECT_TRUE(paired->loadTrustedDevices());
  EXPECT_TRUE(paired->trustedDevices.get().empty());
  EXPECT_FALSE(paired->trustProblem.get());
  EXPECT_EQ(recorder.pauses, 0);
}

TEST_F(KeychainPairedDevicesTest, LockedKeyringPausesAndNeverOverwritesTheStoredList) {
  // Stored before the lock, so that the reload at the end can show whether anything overwrote it.
  store->save({device("11111111-1111-4111-8111-111111111111", 1)}, true);
  keychain.setLocked(true);
  EXPECT_FALSE(paired->loadTrustedDevices());
  EXPECT_EQ(paired->trustProblem.get(), std::string(PairedDevices::keychainProblem));
  EXPECT_TRUE(paired->trustedDevices.get().empty());
  EXPECT_EQ(recorder.pauses, 1);
  // Only a lower bound: what matters is that the listener was stopped, not how often.
  EXPECT_GE(recorder.stops, 1);

  // While paused: no pairing, no save, listener kept stopped.
  paired->startPairing();
  EXPECT_FALSE(paired->invitation.get());
  EXPECT_FALSE(paired->saveTrustedDevices());
  // A refresh would add an entry here, so an unchanged count shows that the listener got no keys.
  const auto updates = recorder.keyUpdates.size();
  paired->refreshListener();
  EXPECT_EQ(recorder.keyUpdates.size(), updates);

  // Unlocked: the next reload recovers the stored device.
  keychain.setLocked(false);
  EXPECT_TRUE(paired->loadTrustedDevices());
  EXPECT_FALSE(paired->trustProblem.get());
  // One device still in the store proves that the save refused above wrote nothing, since the list
  // in memory was empty then.
  ASSERT_EQ(paired->trustedDevices.get().size(), 1u);
}

TEST_F(KeychainPairedDevicesTest, UnreadableOrUndecodableItemPauses) {
  for (auto fault : {0, 1}) {
    SCOPED_TRACE(fault);
    // A new object for each fault, so a problem left by the first cannot make the second pass.
    auto fresh = make();
    if (fault == 0) {
      keychain.failNext(FakeKeychain::Operation::copy, keychain_status::notAvailable);
    } else {
      const std::string junk = "not json";
      // Written straight into the keychain under the names the store reads, because the store
      // itself would only write a list it can decode.
      keychain.putItem(true, std::string(secureTrustStoreService), std::string(trustStoreAccount),
                       ByteView(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
                       std::string(trustStoreAccessGroup));
    }
    EXPECT_FALSE(fresh->loadTrustedDevices());
    EXPECT_EQ(fresh->trustProblem.get(), std::string(PairedDevices::keychainProblem));
  }
}

TEST_F(KeychainPairedDevicesTest, FailedSaveKeepsTheListUntilTryAgainSaves) {
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->startPairing();
  const Uuid session = Uuid::random();
  // Locked only after the load and the start of pairing, since a locked keychain at load would
  // already have paused access and no invitation would open.
  keychain.setLocked(true); // the unlock prompt is refused
  EXPECT_FALSE(commit(device("11111111-1111-4111-8111-111111111111", 1), session));
  EXPECT_EQ(paired->trustProblem.get(), std::string(PairedDevices::saveProblem));
  // Marks the list in memory as newer than the stored one: the device was added before the save
  // failed, and it stays there.
  EXPECT_TRUE(paired->pendingTrustSave());
  EXPECT_FALSE(paired->invitation.get()); // the pause ended it
  EXPECT_FALSE(paired->pairingTicket());
  EXPECT_EQ(recorder.journal.back(), PairingJournalEvent::saveFailed);

  // The periodic reload must not replace the newer list in memory.
  EXPECT_FALSE(paired->loadTrustedDevices());
  EXPECT_EQ(paired->trustedDevices.get().size(), 1u);

  // "Try Again" saves it and access resumes.
  keychain.setLocked(false);
  EXPECT_TRUE(paired->saveTrustedDevices());
  EXPECT_FALSE(paired->trustProblem.get());
  // The count covers the whole test, so the load, the refused commit and the successful save
  // together made exactly one sync call.
  EXPECT_EQ(recorder.syncs, 1);
  // The loaded list is optional, so it must be known to exist before the next line looks inside.
  ASSERT_TRUE(store->loadChecked(false));
  EXPECT_EQ(store->loadChecked(false)->size(), 1u);
}

TEST_F(KeychainPairedDevicesTest, InvitationExpiresAfterTenMinutes) {
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->startPairing();
  ASSERT_TRUE(paired->invitation.get());
  const auto ticket = paired->pairingTicket();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(paired->invitationExpiresAt.get(), sim.clock().wallNow() + 600s);
  EXPECT_EQ(identities(recorder.keyUpdates.back()),
            (std::vector<std::string>{"xfyxysjau-jynn", "mufwulmsf-chku-ggvfb"}));

  // One second before the limit the invitation is still open; the next second makes 599 + 1 = 600
  // and closes it.
  sim.advance(599s);
  EXPECT_TRUE(paired->invitation.get());
  sim.advance(1s);
  EXPECT_FALSE(paired->invitation.get());
  EXPECT_FALSE(paired->invitationExpiresAt.get());
  // A session may still hold the ticket after the invitation is gone, and this is how it learns
  // that it can no longer pair.
  EXPECT_TRUE(ticket->isWithdrawn());
  EXPECT_EQ(identities(recorder.keyUpdates.back()), (std::vector<std::string>{"unused"}));
  // The whole journal is compared, so expiry must add its own event and no other closing event
  // beside it.
  EXPECT_EQ(recorder.journal, (std::vector<PairingJournalEvent>{PairingJournalEvent::opened,
                                                                PairingJournalEvent::expired}));
  // Ending again changes nothing and leaves the listener alone.
  const auto updates = recorder.keyUpdates.size();
  paired->endPairing();
  EXPECT_EQ(recorder.keyUpdates.size(), updates);
}

TEST_F(KeychainPairedDevicesTest, StartingAgainReplacesTokenTicketAndExpiry) {
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->startPairing();
  const auto firstTicket = paired->pairingTicket();
  const auto firstToken = paired->invitation.get()->token;
  // The first invitation would end at 600 s. The second starts at 400 s and ends at 1000 s, so it
  // must be open at 400 + 300 = 700 s and closed at 700 + 300 = 1000 s. A timer left over from the
  // first would close it too early.
  sim.advance(400s);
  paired->startPairing();
  EXPECT_TRUE(firstTicket->isWithdrawn());
  EXPECT_NE(paired->invitation.get()->token, firstToken);
  sim.advance(300s); // past the first invitation's expiry
  EXPECT_TRUE(paired->invitation.get());
  sim.advance(300s);
  EXPECT_FALSE(paired->invitation.get());
}

TEST_F(KeychainPairedDevicesTest, SameInvitationKeepsItsTicket) {
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->startPairing();
  const auto ticket = paired->pairingTicket();
  // Setting the invitation that is already open must not withdraw its ticket, or a device in the
  // middle of pairing would be refused.
  paired->setInvitation(paired->invitation.get());
  EXPECT_EQ(paired->pairingTicket(), ticket);
  EXPECT_FALSE(ticket->isWithdrawn());
  paired->setInvitation(std::nullopt);
  EXPECT_TRUE(ticket->isWithdrawn());
  EXPECT_FALSE(paired->pairingTicket());
}

TEST_F(KeychainPairedDevicesTest, PairingReplacesSameIdOrInstallAndClosesTheInvitation) {
  // Only the first device shares its install with the newcomer, whose id is new, so the match has
  // to come from the install.
  paired->trustedDevices.set({device("11111111-1111-4111-8111-111111111111", 1, "install-A"),
                              device("22222222-2222-4222-8222-222222222222", 2)});
  paired->startPairing();
  const Uuid session = Uuid::random();
  auto incoming = device("33333333-3333-4333-8333-333333333333", 3, "install-A");
  ASSERT_TRUE(commit(incoming, session));
  const auto list = paired->trustedDevices.get();
  ASSERT_EQ(list.size(), 2u);
  // The old entry is removed and the new one goes to the end: devices 1 and 2 become 2 and 3.
  EXPECT_EQ(list[0].id, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(list[1].id, incoming.id);
  EXPECT_EQ(recorder.rechecks.back(), session);
  EXPECT_EQ(paired->lastPairedDeviceName.get(), incoming.name);
  EXPECT_FALSE(paired->invitation.get());
  EXPECT_EQ(recorder.journal.back(), PairingJournalEvent::saved);
}

TEST_F(KeychainPairedDevicesTest, ForgetRemovesSavesAndRechecksOtherSessions) {
  const auto kept = device("22222222-2222-4222-8222-222222222222", 2);
  const auto gone = device("11111111-1111-4111-8111-111111111111", 1);
  // The same device is listed twice to show that forgetting removes every entry for it, not just
  // the first.
  paired->trustedDevices.set({gone, kept, gone});
  paired->lastPairedDeviceName.set(gone.name);
  const Uuid asking = Uuid::random();
  EXPECT_TRUE(paired->forget(gone, asking));
  EXPECT_EQ(paired->trustedDevices.get(), TrustedDeviceList{kept});
  // The name shown as last paired belonged to the forgotten device, so it is cleared along with
  // it.
  EXPECT_FALSE(paired->lastPairedDeviceName.get());
  EXPECT_EQ(recorder.rechecks.back(), asking);
  EXPECT_EQ(recorder.journal.back(), PairingJournalEvent::revoked);
  // One device is left and no invitation is open, which makes two keys.
  EXPECT_EQ(identities(recorder.keyUpdates.back()).size(), 2u);
}

// The windows' requests and a device forgetting itself ask the store on its queue: the main queue
// only hands them over, the device loses its keys at once (its own session left to end on its
// own), a read that answers after the list changed is dropped, and each queued write saves the
// newest list, so a later forget is never overwritten by an older list.
TEST_F(KeychainPairedDevicesTest, WindowsRequestsUseTheStoreQueueAndTheNewestListLandsLast) {
  const auto a = device("11111111-1111-4111-8111-111111111111", 1);
  const auto b = device("22222222-2222-4222-8222-222222222222", 2);
  const auto c = device("33333333-3333-4333-8333-333333333333", 3);
  store->save({a, b, c}, true);
  PairedDevices::Stores stores;
  stores.mode = HostTrustMode::keychain;
  stores.secure = store;
  // Replaces the fixture's object with one that has a store queue; store and recorder stay the
  // same.
  paired = PairedDevices::create(main, identity, stores, recorder.hooks(), sim.makeQueue("store"));
  ASSERT_TRUE(paired->loadTrustedDevices());
  // Forgets the calls made by the save and the load, so that any call seen later comes from the
  // requests below.
  keychain.clearCalls();

  std::vector<bool> reloaded, forgotten;
  // Queued ahead of both forgets, so it reads the store while a and b are still in it. Taking that
  // answer would bring them back, which is why it must end as false.
  paired->reloadTrustedDevices([&](bool done) { reloaded.push_back(done); });
  EXPECT_FALSE(paired->storeBusy.get()); // the housekeeping's retry is not shown
  paired->forgetInBackground(a, [&](bool done) { forgotten.push_back(done); });
  EXPECT_TRUE(paired->storeBusy.get());
  EXPECT_TRUE(keychain.calls().empty());
  EXPECT_EQ(paired->trustedDevices.get(), (TrustedDeviceList{b, c}));
  // Devices b and c remain with two keys each, before the store has been asked at all.
  EXPECT_EQ(identities(recorder.keyUpdates.back()).size(), 4u); // a's keys gone at once
  // Meanwhile a device forgets itself through its session: queued as well.
  const Uuid asking = Uuid::random();
  paired->forgetInBackground(b, [&](bool done) { forgotten.push_back(done); }, asking);
  EXPECT_TRUE(keychain.calls().empty());
  EXPECT_EQ(recorder.rechecks.back(), asking);
  EXPECT_EQ(paired->trustedDevices.get(), TrustedDeviceList{c});

  // Runs the main and store queues until both are empty; until here no queued work has started.
  sim.runUntilIdle();
  EXPECT_EQ(reloaded, std::vector<bool>{false});
  EXPECT_EQ(forgotten, (std::vector<bool>{true, true}));
  EXPECT_FALSE(paired->storeBusy.get());
  EXPECT_EQ(paired->trustedDevices.get(), TrustedDeviceList{c});
  EXPECT_EQ(store->loadChecked(false), TrustedDeviceList{c});
  EXPECT_FALSE(paired->trustProblem.get());
}

// A pairing's commit and a device's new name are saved on the store queue too: the list takes
// them at once, the device hears only once the store answered (the invitation stays open until
// then), and neither shows as the windows' own work.
TEST_F(KeychainPairedDevicesTest, APairingAndARenameAreSavedOnTheStoreQueue) {
  const auto a = device("11111111-1111-4111-8111-111111111111", 1);
  store->save({a}, true);
  PairedDevices::Stores stores;
  stores.mode = HostTrustMode::keychain;
  stores.secure = store;
  paired = PairedDevices::create(main, identity, stores, recorder.hooks(), sim.makeQueue("store"));
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->startPairing();
  keychain.clearCalls();

  std::vector<bool> answers;
  const auto b = device("22222222-2222-4222-8222-222222222222", 2);
  paired->commitPairing(b, Uuid::random(), [&](bool saved) { answers.push_back(saved); });
  // Keeps the id and secret of a, so comparing whole devices below shows that a rename touches
  // only name and model.
  auto renamed = a;
  renamed.name = "Kitchen tablet";
  renamed.model = "Tablet9,1";
  paired->renameInBackground(a.id, renamed.name, renamed.model,
                             [&](bool saved) { answers.push_back(saved); });
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(keychain.calls().empty());
  // Both changes are in memory although neither has been answered: a is renamed in place and b is
  // appended.
  EXPECT_EQ(paired->trustedDevices.get(), (TrustedDeviceList{renamed, b}));
  EXPECT_TRUE(paired->invitation.get());
  EXPECT_FALSE(paired->storeBusy.get());

  sim.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  EXPECT_FALSE(paired->invitation.get());
  EXPECT_EQ(paired->lastPairedDeviceName.get(), b.name);
  EXPECT_EQ(store->loadChecked(false), (TrustedDeviceList{renamed, b}));

  // The same name again, or a device no longer on the list: nothing to save, answered at once.
  keychain.clearCalls();
  paired->renameInBackground(a.id, renamed.name, renamed.model,
                             [&](bool saved) { answers.push_back(saved); });
  paired->renameInBackground("33333333-3333-4333-8333-333333333333", "Gone", "Phone1,1",
                             [&](bool saved) { answers.push_back(saved); });
  // The answers add up over the test: two from the queued saves and two given before the scheduler
  // runs again.
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true}));
  sim.runUntilIdle();
  EXPECT_TRUE(keychain.calls().empty());
}

TEST_F(KeychainPairedDevicesTest, ConsoleResignStopsAndComingBackRefreshes) {
  ASSERT_TRUE(paired->loadTrustedDevices());
  paired->consoleSessionResigned();
  EXPECT_EQ(recorder.cuts, 1);
  // Counted after the resign, so that only a hand-over made by the refresh itself would show.
  const auto updates = recorder.keyUpdates.size();
  paired->refreshListener();
  EXPECT_EQ(recorder.keyUpdates.size(), updates);
  paired->consoleSessionBecameActive();
  // Exactly one hand-over: becoming active refreshes the listener by itself, with no further call
  // needed.
  EXPECT_EQ(recorder.keyUpdates.size(), updates + 1);
}

TEST(PairedDevicesModes, UnavailableTrustPausesOnLoadAndSave) {
  SimScheduler sim;
  Recorder recorder;
  // Stores left at their defaults amount to unavailable trust, so no store is needed to reach this
  // state.
  auto paired = PairedDevices::create(sim.makeQueue("main"), identity, {}, recorder.hooks());
  EXPECT_FALSE(paired->loadTrustedDevices());
  EXPECT_EQ(paired->trustProblem.get(), std::string(PairedDevices::unavailableProblem));
  EXPECT_FALSE(paired->saveTrustedDevices());
}

TEST(PairedDevicesModes, DevelopmentFileThatCannotBeDecodedIsLeftAlone) {
  SimScheduler sim;
  Recorder recorder;
  const auto folder =
      std::filesystem::temp_directory_path() / ("paired-devices-" + Uuid::random().text());
  // The random part of the name keeps test runs at the same time out of each other's folder.
  std::filesystem::create_directories(folder);
  const auto file = folder / "trusted-devices.json";
  { std::ofstream(file) << "{ broken"; }
  PairedDevices::Stores stores;
  stores.mode = HostTrustMode::localDevelopment;
  stores.file = std::make_shared<TrustedDeviceFileStore>(file);
  auto paired = PairedDevices::create(sim.makeQueue("main"), identity, stores, recorder.hooks());
  EXPECT_FALSE(paired->loadTrustedDevices());
  EXPECT_EQ(paired->trustProblem.get(), std::string(PairedDevices::developmentProblem));
  // Reads the raw bytes rather than using the store, to show that the failed load did not replace
  // the file.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{ broken");

  // A missing file is a first start: empty, no problem; a saved list reads back.
  std::filesystem::remove(file);
  EXPECT_TRUE(paired->loadTrustedDevices());
  paired->trustedDevices.set({device("11111111-1111-4111-8111-111111111111", 1)});
  EXPECT_TRUE(paired->saveTrustedDevices());
  // Empties the list in memory, so the one device found after the load can only have come from the
  // file.
  paired->trustedDevices.set({});
  EXPECT_TRUE(paired->loadTrustedDevices());
  EXPECT_EQ(paired->trustedDevices.get().size(), 1u);
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tamberlyn
