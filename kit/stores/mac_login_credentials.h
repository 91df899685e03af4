#pragma once
// The device's memory of the Mac account it signs in with, for one paired Mac: with the user's
// consent, an account the Mac accepted is kept in the keychain (one item per Mac) and offered
// again later, by hand or automatically. The consent is bound to one pairing, so a saved account
// is never reused silently after the Mac was paired anew.
//
// Lives on the main queue. Keychain work hops to the worker's queue and every result comes back
// to the main queue; results overtaken by an invalidation (a new `revision`) are dropped.
#include "kit/runtime/executor.h"
#include "kit/runtime/observable.h"
#include "kit/stores/mac_credential_worker.h"
#include "kit/stores/saved_host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

inline constexpr std::string_view macAccountKeychainService =
    "com.vellacourt.tamberlyn.mac-account";

class MacLoginCredentials : public std::enable_shared_from_this<MacLoginCredentials> {
public:
  // What is known of the saved account.
  struct State {
    enum class Kind {
      saved,            // stored, with the consent of this pairing
      legacy,           // stored without any consent
      differentPairing, // stored with the consent of another pairing
      none,             // nothing stored
      unavailable,      // not known yet, being changed, unreadable, or an empty name or password
    };
    Kind kind = Kind::unavailable;
    std::string name; // the username of saved, legacy and differentPairing

    static State saved(std::string username) { return {Kind::saved, std::move(username)}; }
    static State legacy(std::string username) { return {Kind::legacy, std::move(username)}; }
    static State differentPairing(std::string username) {
      return {Kind::differentPairing, std::move(username)};
    }
    static State none() { return {Kind::none, {}}; }
    static State unavailable() { return {Kind::unavailable, {}}; }

    std::optional<std::string> username() const;
    bool canUseSaved() const { return kind == Kind::saved || kind == Kind::legacy; }
    bool operator==(const State&) const = default;
  };

  // The keychain operation that failed last.
  enum class Issue { read, save, remove };

  using AttemptPtr = std::shared_ptr<MacCredentialAttempt>;

  // The keychain item of `host` (service "com.vellacourt.tamberlyn.mac-account", account = the
  // Mac's host id, data-protection keychain, readable only while unlocked) through `operations`
  // (the program that starts picks the keychain backend).
  static std::shared_ptr<MacLoginCredentials>
  make(const SavedHost& host, std::string_view installID, std::shared_ptr<Executor> mainQueue,
       std::shared_ptr<Executor> workerQueue, KeychainOperations operations);

  Observable<State> state{State::unavailable()};
  Observable<std::optional<Issue>> issue{std::nullopt};
  Observable<bool> isWorking{false};

  const Uuid& pairingID() const { return pairingID_; }
  bool automaticUseBlocked() const { return automaticUseBlocked_; }
  const MacCredentialConsent& consent() const { return consent_; }

  // Adopts a changed pairing; an unchanged one changes nothing.
  void rebind(const SavedHost& host, std::string_view installID);
  // Reads the item and publishes the state; does nothing while work or an attempt runs. `done`
  // runs on the main queue once finished (or at once when nothing was started).
  void refresh(std::function<void()> done = {});
  // An attempt for an account the user typed; nothing while one is pending or work runs, or for
  // an empty name or password.
  AttemptPtr begin(const std::string& username, const std::string& password, bool remember);
  // An attempt for the stored account, or nothing (see the rules in the source).
  void beginSaved(bool automatic, bool remember, std::function<void(AttemptPtr)> done);
  // The Mac answered the sign-in that used attempt `id` (`ok`: it accepted). `done` gets true
  // when an outcome was published under an unchanged revision.
  void complete(const Uuid& id, bool ok, std::function<void(bool)> done);
  // Invalidates when `id` is the pending attempt or the one being saved.
  void cancel(const Uuid& id, bool blockAutomatic);
  // Revokes both attempts and drops the results of running work.
  void cancel(bool blockAutomatic);
  // At the start of a session with the Mac.
  void beginSession();
  // Removes the item. `done` gets whether it is gone; false at once while a removal runs.
  void forget(std::function<void(bool)> done);

  // The state of an account read, for this pairing's consent.
  static State stateOf(const std::optional<MacAccount>& account,
                       const MacCredentialConsent& consent);

  MacLoginCredentials(const SavedHost& host, std::string_view installID,
                      std::shared_ptr<Executor> mainQueue, std::shared_ptr<Executor> workerQueue,
                      KeychainOperations operations);

private:
  // Starts one keychain operation; returns its work id.
  Uuid startWork();
  void endWork(const Uuid& work);
  void finishSave(const AttemptPtr& attempt, const Uuid& work, bool published,
                  std::function<void(bool)> done);

  std::shared_ptr<Executor> main_;
  MacCredentialWorker worker_;
  Uuid pairingID_;
  MacCredentialConsent consent_;
  AttemptPtr pending_;
  bool automaticUseBlocked_ = false;
  AttemptPtr saving_;
  Uuid revision_;
  std::optional<Uuid> workID_;
  bool deleting_ = false;
};

} // namespace tamberlyn
