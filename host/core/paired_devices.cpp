#include "host/core/paired_devices.h"

#include "kit/runtime/log.h"
#include "kit/security/pairing.h"

#include <algorithm>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("pairing");
  return instance;
}
} // namespace

std::shared_ptr<PairedDevices> PairedDevices::create(std::shared_ptr<Executor> mainQueue,
                                                     HostIdentity identity, Stores stores,
                                                     Hooks hooks) {
  return std::shared_ptr<PairedDevices>(new PairedDevices(std::move(mainQueue), std::move(identity),
                                                          std::move(stores), std::move(hooks)));
}

PairedDevices::PairedDevices(std::shared_ptr<Executor> mainQueue, HostIdentity identity,
                             Stores stores, Hooks hooks)
    : main_(std::move(mainQueue)), identity_(std::move(identity)), stores_(std::move(stores)),
      hooks_(std::move(hooks)) {}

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

void PairedDevices::pauseWith(std::string_view problem) {
  trustProblem.set(std::string(problem));
  pauseAccess();
}

bool PairedDevices::loadTrustedDevices() {
  // An unsaved list in memory is newer than the stored one and must not be replaced by it.
  if (pendingTrustSave_)
    return false;
  TrustedDeviceList list;
  switch (stores_.mode) {
  case HostTrustMode::unavailable:
    trustedDevices.set({});
    pauseWith(unavailableProblem);
    return false;
  case HostTrustMode::localDevelopment: {
    auto loaded = stores_.file ? stores_.file->load() : std::nullopt;
    if (!stores_.file || stores_.file->lastLoadFailed()) {
      log().error("the development list of paired devices cannot be read");
      trustedDevices.set({});
      pauseWith(developmentProblem);
      return false;
    }
    if (loaded)
      list = std::move(*loaded);
    break;
  }
  case HostTrustMode::keychain: {
    std::optional<TrustedDeviceList> loaded;
    bool failed = !stores_.secure;
    if (stores_.secure) {
      try {
        loaded = stores_.secure->loadChecked(false);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    // A locked or unreachable keyring is a failure, never an empty list: the next pairing
    // would otherwise overwrite every stored device.
    if (!loaded && (failed || stores_.secure->lastLoadStatus() != keychain_status::itemNotFound)) {
      log().error("the protected list of paired devices cannot be read (status {})",
                  stores_.secure ? stores_.secure->lastLoadStatus()
                                 : keychain_status::notAvailable);
      trustedDevices.set({});
      pauseWith(keychainProblem);
      return false;
    }
    if (loaded)
      list = std::move(*loaded);
    break;
  }
  }
  trustedDevices.set(std::move(list));
  trustProblem.set(std::nullopt);
  trustedDevicesChanged(std::nullopt);
  return true;
}

bool PairedDevices::saveTrustedDevices() {
  // Paused by a read failure: the stored list must not be overwritten by what memory holds.
  if (trustProblem.get() && !pendingTrustSave_)
    return false;
  bool saved = false;
  switch (stores_.mode) {
  case HostTrustMode::unavailable:
    trustedDevices.set({});
    pauseWith(unavailableProblem);
    return false;
  case HostTrustMode::localDevelopment:
    try {
      if (stores_.file) {
        stores_.file->save(trustedDevices.get());
        saved = true;
      }
    } catch (const std::exception& error) {
      log().error("saving the development list failed: {}", logPublic(std::string(error.what())));
    }
    break;
  case HostTrustMode::keychain:
    try {
      if (stores_.secure) {
        stores_.secure->save(trustedDevices.get(), true);
        saved = true;
      }
    } catch (const std::exception& error) {
      log().error("saving the protected list failed: {}", logPublic(std::string(error.what())));
    }
    break;
  }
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
  if (const auto open = invitation.get()) {
    auto pair = Pairing::invitationPSKs(open->token.view(), identity_.id);
    std::move(pair.begin(), pair.end(), std::back_inserter(keys));
  }
  // A listener with no key at all would accept nothing anyway, but TLS needs one to start.
  if (keys.empty())
    keys.emplace_back(std::string(unusedIdentity), Pairing::newDeviceSecret());
  return keys;
}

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

bool PairedDevices::forget(const TrustedDevice& device, const std::optional<Uuid>& except) {
  auto list = trustedDevices.get();
  std::erase_if(list, [&](const TrustedDevice& entry) { return entry.id == device.id; });
  trustedDevices.set(std::move(list));
  if (lastPairedDeviceName.get() == device.name)
    lastPairedDeviceName.set(std::nullopt);
  trustedDevicesChanged(except);
  const bool saved = saveTrustedDevices();
  record(saved ? PairingJournalEvent::revoked : PairingJournalEvent::saveFailed);
  refreshListener();
  return saved;
}

bool PairedDevices::commitPairing(TrustedDevice device, const Uuid& sessionID) {
  auto list = trustedDevices.get();
  std::erase_if(list, [&](const TrustedDevice& entry) {
    return entry.id == device.id ||
           (entry.installID && device.installID && *entry.installID == *device.installID);
  });
  const std::string name = device.name;
  list.push_back(std::move(device));
  trustedDevices.set(std::move(list));
  trustedDevicesChanged(sessionID);
  if (!saveTrustedDevices()) {
    record(PairingJournalEvent::saveFailed);
    return false;
  }
  record(PairingJournalEvent::saved);
  lastPairedDeviceName.set(name);
  expiryTask_.cancel();
  setInvitation(std::nullopt);
  invitationExpiresAt.set(std::nullopt);
  refreshListener();
  return true;
}

void PairedDevices::consoleSessionResigned() {
  onScreen_ = false;
  stopListening();
  if (hooks_.cutSessions)
    hooks_.cutSessions();
}

void PairedDevices::consoleSessionBecameActive() {
  onScreen_ = true;
  refreshListener();
}

void PairedDevices::replaceFromAccessFile(TrustedDeviceList devices) {
  trustedDevices.set(std::move(devices));
  trustedDevicesChanged(std::nullopt);
  refreshListener();
}

} // namespace tamberlyn
