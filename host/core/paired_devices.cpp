/*
 * Keeps the list of paired devices in memory and derives from it the keys the listener accepts,
 * the secrets sessions are checked against and the list the store holds. A pairing or removal
 * changes trustedDevices first, has the sessions rechecked, then stages and writes the list. Store
 * work uses only the shared StoreAccess and runs on the store queue when there is one; its result
 * comes back to the main queue. Two states steer the rest: trustProblem keeps the listener
 * stopped, and pendingTrustSave_ means memory is newer than the store, so loads are refused until
 * a save succeeds.
 */
#include "host/core/paired_devices.h"

#include "kit/runtime/log.h"
#include "kit/security/pairing.h"

#include <algorithm>
#include <mutex>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("pairing");
  return instance;
}
} // namespace

// The stores with what every read and write of them shares across queues.
struct PairedDevices::StoreAccess {
  explicit StoreAccess(Stores stores) : stores(std::move(stores)) {}
  const Stores stores;
  // Held through each read and write: the stores take no lock of their own.
  std::mutex io;
  // The list the next write saves: the newest one asked for (under `staging`). Writes waiting
  // behind one another each save the newest, so an older list never lands last.
  std::mutex staging;
  TrustedDeviceList staged;
};

std::shared_ptr<PairedDevices> PairedDevices::create(std::shared_ptr<Executor> mainQueue,
                                                     HostIdentity identity, Stores stores,
                                                     Hooks hooks,
                                                     std::shared_ptr<Executor> storeQueue) {
  return std::shared_ptr<PairedDevices>(new PairedDevices(std::move(mainQueue), std::move(identity),
                                                          std::move(stores), std::move(hooks),
                                                          std::move(storeQueue)));
}

PairedDevices::PairedDevices(std::shared_ptr<Executor> mainQueue, HostIdentity identity,
                             Stores stores, Hooks hooks, std::shared_ptr<Executor> storeQueue)
    : main_(std::move(mainQueue)), identity_(std::move(identity)), mode_(stores.mode),
      hooks_(std::move(hooks)), storeQueue_(std::move(storeQueue)),
      access_(std::make_shared<StoreAccess>(std::move(stores))) {}

HostSessionAccess::Secrets PairedDevices::secrets() const {
  HostSessionAccess::Secrets map;
  for (const auto& device : trustedDevices.get())
    map.insert_or_assign(device.id, device.secret);
  return map;
}

void PairedDevices::record(PairingJournalEvent event) {
  if (hooks_.record)
    hooks_.record(event);
}

// The problem is set before access is paused: pauseAccess can reach refreshListener through
// endPairing, which would hand out keys again if it saw no problem.
void PairedDevices::pauseWith(std::string_view problem) {
  trustProblem.set(std::string(problem));
  pauseAccess();
}

// Touches only the shared access, never a PairedDevices, so it can run on the store queue. The
// outcome carries either a problem or a list; a store that holds nothing yet gives an empty list
// and no problem.
PairedDevices::LoadOutcome PairedDevices::readStore(StoreAccess& access) {
  std::lock_guard held(access.io);
  const auto& stores = access.stores;
  LoadOutcome outcome;
  switch (stores.mode) {
  case HostTrustMode::unavailable:
    outcome.problem = unavailableProblem;
    return outcome;
  case HostTrustMode::localDevelopment: {
    auto loaded = stores.file ? stores.file->load() : std::nullopt;
    if (!stores.file || stores.file->lastLoadFailed()) {
      log().error("the development list of paired devices cannot be read");
      outcome.problem = developmentProblem;
      return outcome;
    }
    if (loaded)
      outcome.list = std::move(*loaded);
    return outcome;
  }
  case HostTrustMode::keychain: {
    std::optional<TrustedDeviceList> loaded;
    // A missing keyring store counts as a failure, and failed is tested before lastLoadStatus,
    // which keeps the null pointer from being used.
    bool failed = !stores.secure;
    if (stores.secure) {
      try {
        loaded = stores.secure->loadChecked(false);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    // A locked or unreachable keyring is a failure, never an empty list: the next pairing
    // would otherwise overwrite every stored device.
    if (!loaded && (failed || stores.secure->lastLoadStatus() != keychain_status::itemNotFound)) {
      log().error("the protected list of paired devices cannot be read (status {})",
                  stores.secure ? stores.secure->lastLoadStatus() : keychain_status::notAvailable);
      outcome.problem = keychainProblem;
      return outcome;
    }
    if (loaded)
      outcome.list = std::move(*loaded);
    return outcome;
  }
  }
  return outcome;
}

// On a problem the list is emptied and access paused, so memory names no device the store did not
// confirm. On success the sessions are rechecked against the new list, but the listener keeps its
// old keys until refreshListener is called.
bool PairedDevices::applyLoad(LoadOutcome outcome) {
  if (outcome.problem) {
    trustedDevices.set({});
    pauseWith(*outcome.problem);
    return false;
  }
  trustedDevices.set(std::move(outcome.list));
  trustProblem.set(std::nullopt);
  trustedDevicesChanged(std::nullopt);
  return true;
}

bool PairedDevices::loadTrustedDevices() {
  // An unsaved list in memory is newer than the stored one and must not be replaced by it.
  if (pendingTrustSave_)
    return false;
  return applyLoad(readStore(*access_));
}

// io is taken first and staged is copied only then, so a write that waited picks up the newest
// list: if A and then B are staged before the first write starts, both writes store B. staging is
// let go before the slow save, so prepareSave does not wait for the store.
bool PairedDevices::writeStore(StoreAccess& access) {
  std::lock_guard held(access.io);
  TrustedDeviceList list;
  {
    std::lock_guard staged(access.staging);
    list = access.staged;
  }
  const auto& stores = access.stores;
  switch (stores.mode) {
  case HostTrustMode::unavailable:
    return false;
  case HostTrustMode::localDevelopment:
    try {
      if (!stores.file)
        return false;
      stores.file->save(list);
      return true;
    } catch (const std::exception& error) {
      log().error("saving the development list failed: {}", logPublic(std::string(error.what())));
    }
    return false;
  case HostTrustMode::keychain:
    try {
      if (!stores.secure)
        return false;
      stores.secure->save(list, true);
      return true;
    } catch (const std::exception& error) {
      log().error("saving the protected list failed: {}", logPublic(std::string(error.what())));
    }
    return false;
  }
  return false;
}

bool PairedDevices::prepareSave() {
  // Paused by a read failure: the stored list must not be overwritten by what memory holds.
  if (trustProblem.get() && !pendingTrustSave_)
    return false;
  if (mode_ == HostTrustMode::unavailable) {
    trustedDevices.set({});
    pauseWith(unavailableProblem);
    return false;
  }
  ++saveRequests_;
  std::lock_guard staged(access_->staging);
  access_->staged = trustedDevices.get();
  return true;
}

// A failed save keeps the list in memory and sets pendingTrustSave_, which makes loads refuse to
// replace it and lets prepareSave through although a problem is set. Success clears both, and
// syncLoginWindowAccess runs only then, once the store holds the list.
bool PairedDevices::finishSave(bool saved) {
  if (!saved) {
    pendingTrustSave_ = true;
    pauseWith(saveProblem);
    return false;
  }
  pendingTrustSave_ = false;
  trustProblem.set(std::nullopt);
  if (hooks_.syncLoginWindowAccess)
    hooks_.syncLoginWindowAccess();
  return true;
}

bool PairedDevices::saveTrustedDevices() {
  if (!prepareSave())
    return false;
  return finishSave(writeStore(*access_));
}

// The work runs on the store queue and must not touch this object; what it returns runs on the
// main queue with the object held, or is dropped if the object has gone by then. Without a store
// queue both halves run before the call returns, so callers must expect their callback at once.
void PairedDevices::runStoreWork(std::function<StoreDone()> work, bool shown) {
  if (!storeQueue_) {
    if (auto done = work())
      done(*this);
    return;
  }
  ++storeWork_;
  if (shown) {
    ++shownStoreWork_;
    storeBusy.set(true);
  }
  storeQueue_->post([weak = weak_from_this(), main = main_, work = std::move(work), shown] {
    auto done = work();
    main->post([weak, done = std::move(done), shown] {
      auto self = weak.lock();
      if (!self)
        return;
      // The counts fall before done runs, so work it starts is counted anew. storeBusy is set
      // after it: a shown job started by done leaves the count at 1 and the busy state does not
      // flicker.
      --self->storeWork_;
      if (shown)
        --self->shownStoreWork_;
      if (done)
        done(*self);
      self->storeBusy.set(self->shownStoreWork_ > 0);
    });
  });
}

void PairedDevices::saveInBackground(std::function<void(bool)> done, bool shown) {
  if (!prepareSave()) {
    if (done)
      done(false);
    return;
  }
  // If save 4 is out when save 5 is asked for, 4 returns to find saveRequests_ at 5: it reports
  // its own result but leaves pendingTrustSave_ and trustProblem to 5. The job holds access_
  // itself, so the write can still run after this object has gone.
  runStoreWork(
      [access = access_, request = saveRequests_, done = std::move(done)]() -> StoreDone {
        const bool saved = writeStore(*access);
        return [saved, request, done](PairedDevices& self) {
          // A later save wrote the newest list (or is about to): its answer decides.
          if (request != self.saveRequests_) {
            if (done)
              done(saved);
            return;
          }
          const bool finished = self.finishSave(saved);
          if (done)
            done(finished);
        };
      },
      shown);
}

void PairedDevices::reloadTrustedDevices(std::function<void(bool)> done) {
  reload(std::move(done), false);
}

void PairedDevices::reload(std::function<void(bool)> done, bool shown) {
  if (pendingTrustSave_) {
    if (done)
      done(false);
    return;
  }
  runStoreWork(
      [access = access_, before = trustedDevices.get(),
       done = std::move(done)]() mutable -> StoreDone {
        auto outcome = readStore(*access);
        return [outcome = std::move(outcome), before = std::move(before),
                done](PairedDevices& self) mutable {
          // Changed while the store was read (a pairing, a device forgotten, a save that failed):
          // what memory holds is newer than what was read.
          if (self.pendingTrustSave_ || !(self.trustedDevices.get() == before)) {
            if (done)
              done(false);
            return;
          }
          const bool loaded = self.applyLoad(std::move(outcome));
          if (done)
            done(loaded);
        };
      },
      shown);
}

void PairedDevices::retryTrustStore(std::function<void(bool)> done) {
  // A housekeeping retry out meanwhile is simply asked before this one.
  if (shownStoreWork_ > 0) {
    if (done)
      done(false);
    return;
  }
  // A pause stopped the listener, so a retry that worked has to start it again with the current
  // keys.
  auto finish = [weak = weak_from_this(), done = std::move(done)](bool worked) {
    auto self = weak.lock();
    if (self && worked)
      self->refreshListener();
    if (done)
      done(worked);
  };
  // A pending save means memory holds the newer list, so it is written; otherwise the store is
  // read again.
  if (pendingTrustSave_)
    saveInBackground(std::move(finish));
  else
    reload(std::move(finish), true);
}

void PairedDevices::forgetInBackground(const TrustedDevice& device,
                                       std::function<void(bool)> done,
                                       const std::optional<Uuid>& except) {
  dropFromList(device, except);
  // The device loses its keys now, not once the store answers.
  refreshListener();
  saveInBackground([weak = weak_from_this(), done = std::move(done)](bool saved) {
    if (auto self = weak.lock()) {
      self->record(saved ? PairingJournalEvent::revoked : PairingJournalEvent::saveFailed);
      // Refreshed a second time because the answer can change trustProblem: a failed save keeps
      // the listener stopped, a successful one may lift an earlier pause.
      self->refreshListener();
    }
    if (done)
      done(saved);
  });
}

void PairedDevices::pauseAccess() {
  endPairing();
  stopListening();
  if (hooks_.pauseSessions)
    hooks_.pauseSessions();
}

void PairedDevices::trustedDevicesChanged(const std::optional<Uuid>& except) {
  if (hooks_.recheckSessions)
    hooks_.recheckSessions(secrets(), except);
}

std::vector<PreSharedKey> PairedDevices::keyList() const {
  std::vector<PreSharedKey> keys;
  for (const auto& device : trustedDevices.get()) {
    auto pair = Pairing::devicePSKs(device.secret.view(), device.id);
    std::move(pair.begin(), pair.end(), std::back_inserter(keys));
  }
  // The invitation's keys are listed only while it is open, so the refresh after it closes takes
  // them from the listener.
  if (const auto open = invitation.get()) {
    auto pair = Pairing::invitationPSKs(open->token.view(), identity_.id);
    std::move(pair.begin(), pair.end(), std::back_inserter(keys));
  }
  // A listener with no key at all would accept nothing anyway, but TLS needs one to start.
  if (keys.empty())
    keys.emplace_back(std::string(unusedIdentity), Pairing::newDeviceSecret());
  return keys;
}

// A problem comes first and stops the listener. Off screen nothing is started, as
// consoleSessionResigned has already stopped it. Otherwise the hook gets the whole key list, so
// call this after a device is added or removed or the invitation changes.
void PairedDevices::refreshListener() {
  if (trustProblem.get()) {
    stopListening();
    return;
  }
  if (!onScreen_)
    return;
  if (hooks_.listenerKeys)
    hooks_.listenerKeys(keyList());
}

void PairedDevices::stopListening() {
  if (hooks_.stopListening)
    hooks_.stopListening();
}

void PairedDevices::setInvitation(std::optional<PairingInvitation> value) {
  if (invitation.get() == value)
    return;
  // The old ticket is withdrawn before it is replaced, so a ticket made for an earlier token does
  // not outlive its invitation.
  if (pairingTicket_)
    pairingTicket_->withdraw();
  pairingTicket_ = value ? PairingTicket::make(value->token) : nullptr;
  invitation.set(std::move(value));
}

void PairedDevices::startPairing() {
  if (trustProblem.get())
    return;
  lastPairedDeviceName.set(std::nullopt);
  record(PairingJournalEvent::opened);
  setInvitation(PairingInvitation{identity_.id, identity_.name, Pairing::newToken()});
  invitationExpiresAt.set(main_->clock().wallNow() +
                          std::chrono::duration_cast<WallTime::duration>(invitationLifetime));
  // keyList reads the invitation, so it must be set before this refresh.
  refreshListener();
  expiryTask_ = main_->after(invitationLifetime, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->invitation.get())
      self->record(PairingJournalEvent::expired);
    self->endPairing();
  });
}

void PairedDevices::endPairing() {
  expiryTask_.cancel();
  if (!invitation.get())
    return;
  setInvitation(std::nullopt);
  invitationExpiresAt.set(std::nullopt);
  refreshListener();
}

void PairedDevices::dropFromList(const TrustedDevice& device, const std::optional<Uuid>& except) {
  auto list = trustedDevices.get();
  std::erase_if(list, [&](const TrustedDevice& entry) { return entry.id == device.id; });
  trustedDevices.set(std::move(list));
  if (lastPairedDeviceName.get() == device.name)
    lastPairedDeviceName.set(std::nullopt);
  trustedDevicesChanged(except);
}

// Unlike forgetInBackground, this blocks until the store answers, and the listener gets the
// shorter key list only afterwards.
bool PairedDevices::forget(const TrustedDevice& device, const std::optional<Uuid>& except) {
  dropFromList(device, except);
  const bool saved = saveTrustedDevices();
  record(saved ? PairingJournalEvent::revoked : PairingJournalEvent::saveFailed);
  refreshListener();
  return saved;
}

void PairedDevices::commitPairing(TrustedDevice device, const Uuid& sessionID,
                                  std::function<void(bool)> done) {
  auto list = trustedDevices.get();
  // A device that pairs again replaces its old entry, found by id or by install id. The install id
  // counts only when both have one: an old entry with id A and no install id stays beside a new
  // one with id B.
  std::erase_if(list, [&](const TrustedDevice& entry) {
    return entry.id == device.id ||
           (entry.installID && device.installID && *entry.installID == *device.installID);
  });
  std::string name = device.name;
  list.push_back(std::move(device));
  trustedDevices.set(std::move(list));
  trustedDevicesChanged(sessionID);
  // Saved on the store queue: a keyring behind an unlock prompt answers when it answers, and the
  // device waits for its grant meanwhile, not the window.
  saveInBackground(
      [weak = weak_from_this(), name = std::move(name), done = std::move(done)](bool saved) {
        auto self = weak.lock();
        if (!self) {
          done(false);
          return;
        }
        if (!saved) {
          self->record(PairingJournalEvent::saveFailed);
          done(false);
          return;
        }
        self->record(PairingJournalEvent::saved);
        self->lastPairedDeviceName.set(name);
        // endPairing would skip refreshListener if the invitation had already closed, and the
        // listener needs the new device's keys either way.
        self->expiryTask_.cancel();
        self->setInvitation(std::nullopt);
        self->invitationExpiresAt.set(std::nullopt);
        self->refreshListener();
        done(true);
      },
      false);
}

void PairedDevices::renameInBackground(const std::string& deviceID, const std::string& name,
                                       const std::string& model, std::function<void(bool)> done) {
  auto list = trustedDevices.get();
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const TrustedDevice& device) { return device.id == deviceID; });
  // An unknown device or an unchanged name and model counts as done, with no write. A rename
  // leaves id and secret alone, so sessions and listener keys need no refresh.
  if (found == list.end() || (found->name == name && found->model == model)) {
    done(true);
    return;
  }
  found->name = name;
  found->model = model;
  trustedDevices.set(std::move(list));
  saveInBackground(std::move(done), false);
}

void PairedDevices::consoleSessionResigned() {
  // Cleared first, so that a later refresh, such as the one after a save, does not start the
  // listener while the session is away.
  onScreen_ = false;
  stopListening();
  if (hooks_.cutSessions)
    hooks_.cutSessions();
}

void PairedDevices::consoleSessionBecameActive() {
  onScreen_ = true;
  refreshListener();
}

// This list comes from outside the store and is not saved to it. The sessions are rechecked first,
// then the listener gets the new keys; with a problem set it stays stopped.
void PairedDevices::replaceFromAccessFile(TrustedDeviceList devices) {
  trustedDevices.set(std::move(devices));
  trustedDevicesChanged(std::nullopt);
  refreshListener();
}

} // namespace tamberlyn
