/*
 * Publishes the state of one host's remembered account and issues the attempts that use it.
 * `begin` or `beginSaved` creates `pending_`; `complete` ends it and, if the account is to be
 * kept, moves it to `saving_` while the worker writes it and reads it back. Replies arrive on
 * `main_` and no lock is taken, so calls belong on that queue too. `revision_` decides whether a
 * late reply may still publish, and `workID_` decides which job may clear `isWorking`. A reply
 * that finds the object gone is dropped without calling `done`.
 */
#include "kit/stores/mac_login_credentials.h"

#include <utility>

namespace tamberlyn {

std::optional<std::string> MacLoginCredentials::State::username() const {
  if (kind == Kind::none || kind == Kind::unavailable)
    return std::nullopt;
  return name;
}

std::shared_ptr<MacLoginCredentials>
MacLoginCredentials::make(const SavedHost& host, std::string_view installID,
                          std::shared_ptr<Executor> mainQueue,
                          std::shared_ptr<Executor> workerQueue, KeychainOperations operations) {
  // Shared ownership is required: the worker callbacks rely on `weak_from_this`, which yields an
  // empty pointer for an object no shared_ptr owns.
  return std::make_shared<MacLoginCredentials>(host, installID, std::move(mainQueue),
                                               std::move(workerQueue), std::move(operations));
}

// The host's id is the keychain account name, so each id has its own item. The accessibility is
// given explicitly, so updates write it as well as adds.
MacLoginCredentials::MacLoginCredentials(const SavedHost& host, std::string_view installID,
                                         std::shared_ptr<Executor> mainQueue,
                                         std::shared_ptr<Executor> workerQueue,
                                         KeychainOperations operations)
    : main_(std::move(mainQueue)),
      worker_(std::move(workerQueue),
              std::make_unique<MacAccountStore>(
                  std::string(macAccountKeychainService), host.id, true, std::nullopt,
                  KeychainAccessibility::whenUnlockedThisDeviceOnly, std::move(operations))),
      pairingID_(Uuid::random()), consent_(MacCredentialConsent::make(host, installID)),
      revision_(Uuid::random()) {}

// The order matters: incomplete accounts are ruled out before consent is looked at. A complete
// account "ann" without consent gives `legacy`, with this pairing's consent `saved`, and with
// another pairing's consent `differentPairing`.
MacLoginCredentials::State MacLoginCredentials::stateOf(const std::optional<MacAccount>& account,
                                                        const MacCredentialConsent& consent) {
  if (!account)
    return State::none();
  if (account->username.empty() || account->password.empty())
    return State::unavailable();
  if (!account->reuseConsent)
    return State::legacy(account->username);
  if (*account->reuseConsent == consent)
    return State::saved(account->username);
  return State::differentPairing(account->username);
}

// A new id displaces the running job's. If `forget` starts job B during refresh A, the end of A
// finds a different id and leaves `isWorking` on until B ends.
Uuid MacLoginCredentials::startWork() {
  const auto work = Uuid::random();
  workID_ = work;
  isWorking.set(true);
  return work;
}

void MacLoginCredentials::endWork(const Uuid& work) {
  if (workID_ == work) {
    workID_.reset();
    isWorking.set(false);
  }
}

// Both attempts are revoked, and the new revision keeps replies already under way from publishing.
// `isWorking` is left alone: the running job clears it when its reply arrives.
void MacLoginCredentials::cancel(bool blockAutomatic) {
  if (pending_)
    pending_->revoke();
  if (saving_)
    saving_->revoke();
  pending_.reset();
  saving_.reset();
  revision_ = Uuid::random();
  if (blockAutomatic)
    automaticUseBlocked_ = true;
}

void MacLoginCredentials::cancel(const Uuid& id, bool blockAutomatic) {
  // An id that matches neither attempt is ignored, so a late cancel cannot end a newer attempt.
  if ((pending_ && pending_->id() == id) || (saving_ && saving_->id() == id)) {
    cancel(blockAutomatic);
  }
}

// A new session lifts the block on automatic use that a rejected account, a failed save, `forget`
// or a changed pairing left behind.
void MacLoginCredentials::beginSession() {
  cancel(false);
  automaticUseBlocked_ = false;
}

void MacLoginCredentials::rebind(const SavedHost& host, std::string_view installID) {
  auto consent = MacCredentialConsent::make(host, installID);
  // The same pairing gives an equal consent, and then running attempts must survive.
  if (consent == consent_)
    return;
  cancel(true);
  pairingID_ = Uuid::random();
  consent_ = std::move(consent);
  // The old state was judged against the old consent. It stays unavailable until another operation
  // publishes one; nothing is read here.
  state.set(State::unavailable());
  issue.set(std::nullopt);
}

void MacLoginCredentials::refresh(std::function<void()> done) {
  // Gives way to running work or an open attempt; `done` is then called at once with the state
  // unchanged.
  if (isWorking.get() || pending_ || saving_) {
    if (done)
      done();
    return;
  }
  const auto revision = revision_;
  const auto work = startWork();
  worker_.read(main_, [weak = weak_from_this(), revision, work, done = std::move(done)](
                          MacCredentialResult<std::optional<MacAccount>> result) {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->revision_ == revision) {
      if (result.ok()) {
        // The result holds an optional inside an optional: the outer one is set on success, the
        // inner one is empty when there is no item.
        self->state.set(stateOf(*result.value, self->consent_));
        self->issue.set(std::nullopt);
      } else {
        self->state.set(State::unavailable());
        self->issue.set(Issue::read);
      }
    }
    // Ends the work before calling `done`, so the callback can start the next operation without
    // being turned away by `isWorking`.
    self->endWork(work);
    if (done)
      done();
  });
}

MacLoginCredentials::AttemptPtr MacLoginCredentials::begin(const std::string& username,
                                                           const std::string& password,
                                                           bool remember) {
  if (pending_ || isWorking.get() || username.empty() || password.empty())
    return nullptr;
  revision_ = Uuid::random();
  // Consent is attached only to an account that is to be remembered.
  MacAccount account(username, password,
                     remember ? std::optional<MacCredentialConsent>(consent_) : std::nullopt);
  pending_ = std::make_shared<MacCredentialAttempt>(std::move(account), remember);
  issue.set(std::nullopt);
  return pending_;
}

void MacLoginCredentials::beginSaved(bool automatic, bool remember,
                                     std::function<void(AttemptPtr)> done) {
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  if (!done)
    done = [](AttemptPtr) {};
  // The block stops automatic use only; a sign-in the user starts still goes through.
  if (pending_ || isWorking.get() || (automatic && automaticUseBlocked_)) {
    done(nullptr);
    return;
  }
  const auto revision = revision_;
  const auto work = startWork();
  worker_.read(main_, [weak = weak_from_this(), revision, work, automatic, remember,
                       done =
                           std::move(done)](MacCredentialResult<std::optional<MacAccount>> result) {
    auto self = weak.lock();
    if (!self)
      return;
    AttemptPtr attempt;
    if (self->revision_ == revision) {
      if (!result.ok()) {
        self->state.set(State::unavailable());
        self->issue.set(Issue::read);
      } else {
        auto& account = *result.value;
        const auto read = stateOf(account, self->consent_);
        self->state.set(read);
        self->issue.set(std::nullopt);
        // Automatic use needs the consent of this very pairing.
        const bool usable = account && read.canUseSaved() &&
                            (!automatic || account->reuseConsent == self->consent_);
        // An account without consent, or with another pairing's, compares unequal to `consent_`,
        // so an automatic call gets no attempt from it.
        if (usable) {
          if (remember)
            account->reuseConsent = self->consent_;
          // The state was computed above because the account is moved away here. An automatic
          // attempt is never saved again, whatever `remember` says.
          self->pending_ =
              std::make_shared<MacCredentialAttempt>(std::move(*account), remember && !automatic);
          attempt = self->pending_;
        }
      }
    }
    self->endWork(work);
    done(std::move(attempt));
  });
}

void MacLoginCredentials::complete(const Uuid& id, bool ok, std::function<void(bool)> done) {
  if (!done)
    done = [](bool) {};
  // A late or repeated answer no longer matches the pending id and changes nothing.
  if (!pending_ || pending_->id() != id) {
    done(false);
    return;
  }
  auto attempt = std::exchange(pending_, nullptr);
  const auto finish = attempt->finish(ok);
  // An answer to an attempt that was never sent says nothing about the account, so the block on
  // automatic use stays as it was.
  if (!finish.sent) {
    done(false);
    return;
  }
  // A rejected account must not be offered again automatically in this session.
  if (!ok)
    automaticUseBlocked_ = true;
  if (!finish.acceptedForSave) {
    // True means the answer was applied, not that the account was accepted or saved: a sent
    // attempt that was rejected ends here as well.
    done(true);
    return;
  }
  // Until the write has been read back, what the keychain holds is unknown.
  state.set(State::unavailable());
  // Keeps the attempt within reach of `cancel`, which can still revoke it while the save waits in
  // the worker's queue.
  saving_ = attempt;
  revision_ = Uuid::random();
  const auto revision = revision_;
  const auto work = startWork();
  worker_.save(attempt, main_,
               [weak = weak_from_this(), attempt, revision, work,
                done = std::move(done)](MacCredentialResult<bool> saved) mutable {
                 auto self = weak.lock();
                 if (!self)
                   return;
                 // Either something cancelled the save, or the worker found the account already
                 // revoked. Neither is a keychain failure, so no issue is published.
                 if (self->revision_ != revision || (saved.ok() && !*saved.value)) {
                   self->finishSave(attempt, work, false, std::move(done));
                   return;
                 }
                 if (!saved.ok()) {
                   self->state.set(State::unavailable());
                   self->issue.set(Issue::save);
                   self->automaticUseBlocked_ = true;
                   self->finishSave(attempt, work, true, std::move(done));
                   return;
                 }
                 // Saved: read it back so the published state is what the keychain holds.
                 self->worker_.read(
                     self->main_, [weak, attempt, revision, work, done = std::move(done)](
                                      MacCredentialResult<std::optional<MacAccount>> read) mutable {
                       auto me = weak.lock();
                       if (!me)
                         return;
                       // Checked again because a cancel may have come between the save's reply and
                       // this one.
                       const bool current = me->revision_ == revision;
                       if (current) {
                         if (read.ok()) {
                           me->state.set(stateOf(*read.value, me->consent_));
                           me->issue.set(std::nullopt);
                           me->automaticUseBlocked_ = false;
                         } else {
                           me->state.set(State::unavailable());
                           me->issue.set(Issue::save);
                           me->automaticUseBlocked_ = true;
                         }
                       }
                       me->finishSave(attempt, work, current, std::move(done));
                     });
               });
}

// Revoking drops an account the worker never took, as when the read before the save failed.
// `saving_` is compared first because `cancel` may already have cleared it.
void MacLoginCredentials::finishSave(const AttemptPtr& attempt, const Uuid& work, bool published,
                                     std::function<void(bool)> done) {
  attempt->revoke();
  if (saving_ == attempt)
    saving_.reset();
  endWork(work);
  done(published);
}

void MacLoginCredentials::forget(std::function<void(bool)> done) {
  if (!done)
    done = [](bool) {};
  if (deleting_) {
    done(false);
    return;
  }
  // Unlike the other operations, a removal does not wait for `isWorking`. It revokes the attempts
  // and takes over the work id; a save already running on the serial queue finishes first, so the
  // removal also deletes what it wrote.
  cancel(true);
  deleting_ = true;
  const auto work = startWork();
  // A removal applies its result whatever the revision: the item is gone or it is not.
  worker_.remove(main_, [weak = weak_from_this(), work,
                         done = std::move(done)](MacCredentialResult<bool> removed) {
    auto self = weak.lock();
    if (!self)
      return;
    self->deleting_ = false;
    if (removed.ok()) {
      self->state.set(State::none());
      self->issue.set(std::nullopt);
    } else {
      self->state.set(State::unavailable());
      self->issue.set(Issue::remove);
    }
    self->endWork(work);
    done(removed.ok());
  });
}

} // namespace tamberlyn
