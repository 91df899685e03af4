#pragma once
// The host's paired devices and its one pairing invitation: the list read from and written to
// the store the trust mode selects, the pause of all paired-device access when that store cannot
// be read or written, the ten-minute invitation with its one-shot ticket, forgetting a device,
// and the listener's key list kept equal to every paired device plus the open invitation.
//
// Confined to the main queue. What it needs from the listener and the live sessions goes
// through the hooks its owner (the host controller) sets; each hook hops where it must. The
// windows' requests ask the store on a store queue (a locked or hung keyring may take long to
// answer), one at a time with every other read and write of the store.
#include "host/core/host_identity.h"
#include "host/core/host_session_access.h"
#include "host/core/host_trust_mode.h"
#include "host/core/pairing_ticket.h"
#include "kit/protocol/json.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/observable.h"
#include "kit/security/pairing_invitation.h"
#include "kit/security/pre_shared_key.h"
#include "kit/stores/host_trust_stores.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// The journal events of pairing (recorded by the owner on the activity journal, when there is
// one).
enum class PairingJournalEvent {
  opened,     // pairing(opened)
  expired,    // pairing(expired)
  revoked,    // pairing(revoked)
  refused,    // pairing(refused)
  saved,      // pairing(saved)
  saveFailed, // failure(trustStore, saving, unexpected)
};

class PairedDevices final : public std::enable_shared_from_this<PairedDevices> {
public:
  // Sent to a session whose device left the list or whose secret changed (code notPaired).
  static constexpr std::string_view removedMessage =
      "This device was removed on the computer. Pair it again to connect.";
  // Sent to every session when paired-device access pauses (code busy).
  static constexpr std::string_view pausedMessage =
      "Paired-device access is temporarily unavailable.";

  static constexpr std::string_view unavailableProblem =
      "This build's identity couldn't be verified. Paired-device access is paused.";
  static constexpr std::string_view keychainProblem =
      "Tamberlyn couldn't read its protected list of paired devices. Unlock the login keyring and "
      "try "
      "again.";
  static constexpr std::string_view developmentProblem =
      "Tamberlyn couldn't read its development list of paired devices. The saved file hasn't "
      "been changed.";
  static constexpr std::string_view saveProblem =
      "Access is paused because changes to paired devices couldn't be saved. Keep Tamberlyn Host "
      "open and try again. If you quit first, the previous pairings may still work.";

  static constexpr Duration invitationLifetime = std::chrono::seconds(600);
  // The identity of the key a listener holds when nothing may connect yet.
  static constexpr std::string_view unusedIdentity = "unused";

  struct Stores {
    HostTrustMode mode = HostTrustMode::unavailable;
    std::shared_ptr<TrustedDeviceKeychainStore> secure; // keychain mode
    std::shared_ptr<TrustedDeviceFileStore> file;       // local-development mode
  };

  struct Hooks {
    // Hands the key list to the listener (which restarts with it on the network queue).
    std::function<void(std::vector<PreSharedKey>)> listenerKeys;
    // Stops the listener on the network queue.
    std::function<void()> stopListening;
    // For every live session: revoke its grant, then send busy `pausedMessage` and close.
    std::function<void()> pauseSessions;
    // For every live session but `except`: ask its grant about `secrets`; end the ones that may
    // not stay with notPaired `removedMessage`.
    std::function<void(const HostSessionAccess::Secrets& secrets,
                       const std::optional<Uuid>& except)>
        recheckSessions;
    // For every live session: revoke its grant and cancel its connection without a message.
    std::function<void()> cutSessions;
    std::function<void(PairingJournalEvent)> record;
    // Brings the login-window copy of the list up to date after a successful save.
    std::function<void()> syncLoginWindowAccess;
  };

  // `storeQueue`: where the windows' requests read and write the store; absent: here.
  static std::shared_ptr<PairedDevices> create(std::shared_ptr<Executor> mainQueue,
                                               HostIdentity identity, Stores stores, Hooks hooks,
                                               std::shared_ptr<Executor> storeQueue = nullptr);

  // --- published state ---
  Observable<TrustedDeviceList> trustedDevices;
  Observable<std::optional<std::string>> trustProblem;
  Observable<std::optional<PairingInvitation>> invitation;
  Observable<std::optional<WallTime>> invitationExpiresAt;
  Observable<std::optional<std::string>> lastPairedDeviceName;
  // While a window's request is reading or writing the store.
  Observable<bool> storeBusy{false};
  // While anything (the housekeeping's retry too) is reading or writing it on the store queue.
  bool storeWorking() const { return storeWork_ > 0; }

  bool pendingTrustSave() const { return pendingTrustSave_; }
  HostTrustMode trustStorageMode() const { return mode_; }
  bool onScreen() const { return onScreen_; }
  // Present exactly while an invitation is open.
  const std::shared_ptr<PairingTicket>& pairingTicket() const { return pairingTicket_; }
  // Device id to secret; a later record with the same id wins.
  HostSessionAccess::Secrets secrets() const;

  // --- operations (main queue) ---
  bool loadTrustedDevices();
  bool saveTrustedDevices();
  void pauseAccess();
  void trustedDevicesChanged(const std::optional<Uuid>& except);
  void refreshListener();
  void stopListening();
  void startPairing();
  void endPairing();
  bool forget(const TrustedDevice& device, const std::optional<Uuid>& except);

  // --- the windows' requests: the store is asked on the store queue; `done` hears on the main
  // queue whether it worked ---
  // "Try Again" on a trust problem: the owed save, else a load; on success the listener takes
  // the list again. A request while another is out is answered by that one (`done` false).
  void retryTrustStore(std::function<void(bool)> done = {});
  // The housekeeping's retry of a list that could not be read (not shown as `storeBusy`).
  void reloadTrustedDevices(std::function<void(bool)> done = {});
  // "Forget" (or a device forgetting itself, whose session `except` is left to end on its own):
  // off the list and the sessions at once, then saved.
  void forgetInBackground(const TrustedDevice& device, std::function<void(bool)> done = {},
                          const std::optional<Uuid>& except = std::nullopt);
  void consoleSessionResigned();
  void consoleSessionBecameActive();
  // The login-window variant's list, from its access file.
  void replaceFromAccessFile(TrustedDeviceList devices);

  // A device proved the code on session `sessionID`: replaces records with its id or install
  // id, appends it and saves on the store queue. `done` hears on the main queue whether it was
  // saved; the invitation then closes.
  void commitPairing(TrustedDevice device, const Uuid& sessionID, std::function<void(bool)> done);
  // A paired device came back under a new name or model: the list takes it at once and is saved
  // on the store queue; `done` hears whether it was saved (true at once when nothing changed or
  // the device is not on the list).
  void renameInBackground(const std::string& deviceID, const std::string& name,
                          const std::string& model, std::function<void(bool)> done);

  // The key list for the current devices and invitation (exposed for tests).
  std::vector<PreSharedKey> keyList() const;

  // Assigns the invitation; a different value withdraws the previous ticket and opens a new
  // one for the new token (or leaves none).
  void setInvitation(std::optional<PairingInvitation> value);

private:
  // Takes `device` off the list and out of the last paired name, and tells the sessions
  // (but `except`); the store is not written.
  void dropFromList(const TrustedDevice& device, const std::optional<Uuid>& except);
  // What a read of the store found: the list, or why there is none to use.
  struct LoadOutcome {
    TrustedDeviceList list;
    std::optional<std::string_view> problem;
  };
  // The stores with what every read and write of them shares across queues.
  struct StoreAccess;
  using StoreDone = std::function<void(PairedDevices&)>;

  PairedDevices(std::shared_ptr<Executor> mainQueue, HostIdentity identity, Stores stores,
                Hooks hooks, std::shared_ptr<Executor> storeQueue);
  void record(PairingJournalEvent event);
  void pauseWith(std::string_view problem);
  static LoadOutcome readStore(StoreAccess& access);
  static bool writeStore(StoreAccess& access);
  bool applyLoad(LoadOutcome outcome);
  // Whether the save may go ahead; stages the list for it.
  bool prepareSave();
  bool finishSave(bool saved);
  // `shown`: a window's request, which `storeBusy` shows.
  void saveInBackground(std::function<void(bool)> done, bool shown = true);
  // Runs `work` on the store queue and what it returns here; without a queue both run here.
  // `shown`: a window's request, which `storeBusy` shows.
  void runStoreWork(std::function<StoreDone()> work, bool shown);
  void reload(std::function<void(bool)> done, bool shown);

  const std::shared_ptr<Executor> main_;
  const HostIdentity identity_;
  // The stores themselves are in `access_`, which every read and write goes through.
  const HostTrustMode mode_;
  const Hooks hooks_;
  const std::shared_ptr<Executor> storeQueue_;
  const std::shared_ptr<StoreAccess> access_;
  int storeWork_ = 0;
  int shownStoreWork_ = 0;
  // Counts the saves asked for: an answer to an older one than the last is not published.
  std::uint64_t saveRequests_ = 0;
  bool pendingTrustSave_ = false;
  bool onScreen_ = true;
  std::shared_ptr<PairingTicket> pairingTicket_;
  TimerHandle expiryTask_;
};

} // namespace tamberlyn
