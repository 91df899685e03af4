/*
 * Checks how a Mac login account is typed or taken from the keychain, sent once, and saved only
 * after the Mac accepts it. The fixture runs the main and worker queues on one simulated
 * scheduler, so queued work waits until runUntilIdle and the tests decide what overlaps. An
 * account may carry a consent bound to one pairing; comparing it with the current consent gives
 * the published state, which decides how the account may be used. The last tests take a single
 * attempt without scheduler or keychain and follow it from send through finish to the one handover
 * of its account.
 */
#include "kit/runtime/sim_scheduler.h"
#include "kit/stores/mac_login_credentials.h"
#include "platform/sim/fake_keychain.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using State = MacLoginCredentials::State;
using Issue = MacLoginCredentials::Issue;
using Op = FakeKeychain::Operation;

// The id stays HOST-1 whatever the deviceID, so hosts made here share one keychain item while
// their consents differ, as with DEV-1 and DEV-OLD.
SavedHost host(std::string deviceID = "DEV-1") {
  SavedHost h;
  h.id = "HOST-1";
  h.name = "Ada's Mac";
  h.deviceID = std::move(deviceID);
  h.secret = SecretBytes(Bytes(32, 7));
  h.pairedAt = fromSecondsSinceReferenceDate(787654321);
  return h;
}

class MacLoginCredentialsTest : public ::testing::Test {
protected:
  MacLoginCredentialsTest()
      : main_(scheduler_.makeQueue("main")),
        worker_(scheduler_.makeQueue(std::string(macCredentialsQueueLabel))),
        credentials_(MacLoginCredentials::make(host(), "INSTALL-1", main_, worker_,
                                               keychain_.operations())) {}

  // Stores an account directly in the keychain item of HOST-1.
  void store(const MacAccount& account) {
    keychain_.putItem(true, std::string(macAccountKeychainService), "HOST-1",
                      encodeStoredValue(account));
  }
  std::optional<MacAccount> stored() {
    auto item = keychain_.item(true, std::string(macAccountKeychainService), "HOST-1");
    if (!item)
      return std::nullopt;
    return decodeStoredValue<MacAccount>(item->data.view());
  }
  State refreshed() {
    // The flag proves that the completion ran; without it, a lost callback would look like an
    // unchanged state.
    bool finished = false;
    credentials_->refresh([&] { finished = true; });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(finished);
    return credentials_->state.get();
  }
  // A null result means that no saved account was offered. The finished flag keeps that answer
  // apart from no answer at all.
  MacLoginCredentials::AttemptPtr beginSaved(bool automatic, bool remember) {
    MacLoginCredentials::AttemptPtr result;
    bool finished = false;
    credentials_->beginSaved(automatic, remember, [&](auto attempt) {
      result = attempt;
      finished = true;
    });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(finished);
    return result;
  }
  // Sends the attempt's account and completes it with the Mac's answer.
  bool signIn(const MacLoginCredentials::AttemptPtr& attempt, bool ok) {
    // Sending must come first, because finishing an attempt that was never sent does not count.
    // The returned value tells whether the attempt was known, not what the Mac said: it is true
    // for a refused account as well.
    attempt->withCredentialsForSend([](const MacAccount&) {});
    std::optional<bool> published;
    credentials_->complete(attempt->id(), ok, [&](bool value) { published = value; });
    scheduler_.runUntilIdle();
    EXPECT_TRUE(published.has_value());
    return published.value_or(false);
  }
  MacCredentialConsent consent() const { return MacCredentialConsent::make(host(), "INSTALL-1"); }

  // Members are initialised in this order: the queues need the scheduler, and the credentials need
  // the queues and the keychain, so those must stay declared first.
  SimScheduler scheduler_;
  FakeKeychain keychain_;
  std::shared_ptr<Executor> main_;
  std::shared_ptr<Executor> worker_;
  std::shared_ptr<MacLoginCredentials> credentials_;
};

TEST_F(MacLoginCredentialsTest, KeychainItemOfOneMacNeverPrompts) {
  EXPECT_EQ(refreshed(), State::none());
  const auto calls = keychain_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query.service, "com.vellacourt.tamberlyn.mac-account");
  EXPECT_EQ(calls[0].query.account, "HOST-1");
  EXPECT_EQ(calls[0].query.useDataProtectionKeychain, true);
  EXPECT_FALSE(calls[0].query.accessGroup.has_value());
  EXPECT_TRUE(calls[0].query.forbidsInteraction());
}

TEST_F(MacLoginCredentialsTest, StateOfTheStoredAccount) {
  MacCredentialConsent old = consent();
  old.binding[0] ^= 1;
  const struct {
    std::optional<MacAccount> account;
    State state;
  } cases[] = {
      {std::nullopt, State::none()},
      {MacAccount("ada", "pw"), State::legacy("ada")},
      {MacAccount("ada", "pw", consent()), State::saved("ada")},
      {MacAccount("ada", "pw", old), State::differentPairing("ada")},
      {MacAccount("ada", "", consent()), State::unavailable()},
      {MacAccount("", "pw"), State::unavailable()},
  };
  // A name and a password are needed before consent matters: an account with consent but an empty
  // password is unavailable, not saved. With both present, no consent gives legacy, a matching one
  // saved and another one differentPairing.
  for (const auto& c : cases) {
    EXPECT_EQ(MacLoginCredentials::stateOf(c.account, consent()), c.state);
  }
  store(MacAccount("ada", "pw", old));
  EXPECT_EQ(refreshed(), State::differentPairing("ada"));
  EXPECT_EQ(credentials_->state.get().username(), "ada");
  EXPECT_FALSE(credentials_->state.get().canUseSaved());
}

TEST_F(MacLoginCredentialsTest, LockedOrCorruptItemIsUnavailableWithAReadIssue) {
  store(MacAccount("ada", "pw"));
  keychain_.setLocked(true);
  // A locked keychain must not look like State::none, which stands for no stored account.
  EXPECT_EQ(refreshed(), State::unavailable());
  EXPECT_EQ(credentials_->issue.get(), Issue::read);
  keychain_.setLocked(false);
  EXPECT_EQ(refreshed(), State::legacy("ada"));
  EXPECT_EQ(credentials_->issue.get(), std::nullopt);

  keychain_.putItem(true, std::string(macAccountKeychainService), "HOST-1", asBytes("{"));
  EXPECT_EQ(refreshed(), State::unavailable());
  EXPECT_EQ(credentials_->issue.get(), Issue::read);
}

TEST_F(MacLoginCredentialsTest, TypedAccountWithRememberIsSavedWithConsentOnceAccepted) {
  EXPECT_EQ(credentials_->begin("", "pw", true), nullptr);
  EXPECT_EQ(credentials_->begin("ada", "", true), nullptr);
  auto attempt = credentials_->begin("ada", "pw", true);
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(credentials_->begin("bob", "pw", true), nullptr); // one pending at a time

  EXPECT_TRUE(signIn(attempt, true));
  EXPECT_EQ(stored(), MacAccount("ada", "pw", consent()));
  EXPECT_EQ(credentials_->state.get(), State::saved("ada"));
  EXPECT_FALSE(credentials_->isWorking.get());
  EXPECT_EQ(attempt->takeAccountForSave(), std::nullopt); // released after the save
}

TEST_F(MacLoginCredentialsTest, AccountWithoutRememberIsNeverSaved) {
  auto attempt = credentials_->begin("ada", "pw", false);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(signIn(attempt, true));
  EXPECT_EQ(stored(), std::nullopt);
  // Without remember, a typed account gets by with no keychain call at all, not even a read.
  EXPECT_EQ(keychain_.calls().size(), 0u);
}

TEST_F(MacLoginCredentialsTest, RefusedAccountBlocksAutomaticUseUntilTheNextSession) {
  store(MacAccount("ada", "pw", consent()));
  auto attempt = beginSaved(true, false);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(signIn(attempt, false));
  EXPECT_TRUE(credentials_->automaticUseBlocked());
  EXPECT_EQ(beginSaved(true, false), nullptr);
  // This attempt is never completed, yet a new one is handed out further down, after beginSession.
  EXPECT_NE(beginSaved(false, false), nullptr); // by hand it is still offered
  credentials_->beginSession();
  EXPECT_FALSE(credentials_->automaticUseBlocked());
  EXPECT_NE(beginSaved(true, false), nullptr);
}

TEST_F(MacLoginCredentialsTest, AutomaticUseNeedsThisPairingsConsentAndRememberUpgradesLegacy) {
  store(MacAccount("ada", "pw"));
  // A legacy account carries no consent, so it is refused for automatic use but can be chosen by
  // hand. Signing in with remember then writes it back with the current consent, after which
  // automatic use works.
  EXPECT_EQ(beginSaved(true, false), nullptr);
  EXPECT_EQ(credentials_->state.get(), State::legacy("ada"));

  auto attempt = beginSaved(false, true);
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(signIn(attempt, true));
  EXPECT_EQ(stored(), MacAccount("ada", "pw", consent()));
  EXPECT_EQ(credentials_->state.get(), State::saved("ada"));
  EXPECT_NE(beginSaved(true, false), nullptr);
}

TEST_F(MacLoginCredentialsTest, SavedAccountOfAnotherPairingIsNotOffered) {
  // The same username and password bound to DEV-OLD are refused even by hand, and the read behind
  // the request still publishes the state.
  auto otherConsent = MacCredentialConsent::make(host("DEV-OLD"), "INSTALL-1");
  store(MacAccount("ada", "pw", otherConsent));
  EXPECT_EQ(beginSaved(false, false), nullptr);
  EXPECT_EQ(credentials_->state.get(), State::differentPairing("ada"));
}

TEST_F(MacLoginCredentialsTest, FailedSavePublishesASaveIssueAndBlocks) {
  auto attempt = credentials_->begin("ada", "pw", true);
  // begin makes no keychain call, so the failure waits for the update of the save. Since the
  // status is not itemNotFound, no add follows and nothing is stored; the completion still reports
  // true.
  keychain_.failNext(Op::update, keychain_status::interactionNotAllowed);
  EXPECT_TRUE(signIn(attempt, true));
  EXPECT_EQ(credentials_->state.get(), State::unavailable());
  EXPECT_EQ(credentials_->issue.get(), Issue::save);
  EXPECT_TRUE(credentials_->automaticUseBlocked());
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(MacLoginCredentialsTest, CompleteWithUnknownIdChangesNothing) {
  auto attempt = credentials_->begin("ada", "pw", true);
  std::optional<bool> result;
  credentials_->complete(Uuid::random(), true, [&](bool value) { result = value; });
  scheduler_.runUntilIdle();
  EXPECT_EQ(result, false);
  EXPECT_TRUE(attempt->withCredentialsForSend([](const MacAccount&) {})); // still pending
}

TEST_F(MacLoginCredentialsTest, RebindDropsRunningWorkAndUnchangedPairingChangesNothing) {
  store(MacAccount("ada", "pw", consent()));
  const auto pairing = credentials_->pairingID();
  credentials_->rebind(host(), "INSTALL-1");
  EXPECT_EQ(credentials_->pairingID(), pairing);
  EXPECT_FALSE(credentials_->automaticUseBlocked());

  // The read is only queued here. The rebind moves on to a new pairingID before it runs, so its
  // result, which belongs to DEV-1, must not reach the state.
  credentials_->refresh();
  credentials_->rebind(host("DEV-2"), "INSTALL-1"); // while the read runs
  scheduler_.runUntilIdle();
  EXPECT_NE(credentials_->pairingID(), pairing);
  EXPECT_EQ(credentials_->state.get(), State::unavailable()); // the late read was dropped
  EXPECT_TRUE(credentials_->automaticUseBlocked());
  EXPECT_EQ(refreshed(), State::differentPairing("ada"));
}

TEST_F(MacLoginCredentialsTest, ForgetRemovesTheItemOnceAtATime) {
  store(MacAccount("ada", "pw"));
  std::vector<bool> results;
  credentials_->forget([&](bool gone) { results.push_back(gone); });
  credentials_->forget([&](bool gone) { results.push_back(gone); });
  // Nothing has run yet, so this false comes from the second call, made while the first is
  // pending. The first adds its true after the queues run.
  EXPECT_EQ(results, std::vector<bool>{false}); // the second answers at once
  scheduler_.runUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(credentials_->state.get(), State::none());

  keychain_.failNext(Op::remove, keychain_status::interactionNotAllowed);
  credentials_->forget([&](bool gone) { results.push_back(gone); });
  scheduler_.runUntilIdle();
  EXPECT_EQ(results.back(), false);
  EXPECT_EQ(credentials_->issue.get(), Issue::remove);
}

TEST(MacCredentialAttempt, SendsOnceAndForgetsTheAccountWhenNotRemembered) {
  MacCredentialAttempt attempt(MacAccount("ada", "pw"), false);
  int sends = 0;
  EXPECT_TRUE(attempt.withCredentialsForSend([&](const MacAccount& account) {
    EXPECT_EQ(account.password, "pw");
    ++sends;
  }));
  EXPECT_FALSE(attempt.withCredentialsForSend([&](const MacAccount&) { ++sends; }));
  EXPECT_EQ(sends, 1);
  // In the Finish results of these tests, the first value is true when an accepted account is to
  // be saved, the second when this call ended a sent attempt. A repeated finish therefore gives
  // false for both.
  EXPECT_EQ(attempt.finish(true), (MacCredentialAttempt::Finish{false, true}));
  EXPECT_EQ(attempt.takeAccountForSave(), std::nullopt);
  EXPECT_EQ(attempt.finish(true), (MacCredentialAttempt::Finish{false, false}));
}

TEST(MacCredentialAttempt, RefusedOrRevokedAttemptsHoldNothing) {
  MacCredentialAttempt refused(MacAccount("ada", "pw"), true);
  refused.withCredentialsForSend([](const MacAccount&) {});
  EXPECT_EQ(refused.finish(false), (MacCredentialAttempt::Finish{false, true}));
  EXPECT_EQ(refused.takeAccountForSave(), std::nullopt);

  MacCredentialAttempt unsent(MacAccount("ada", "pw"), true);
  // Acceptance of an attempt that was never sent does not count, so its account is not offered for
  // saving.
  EXPECT_EQ(unsent.finish(true), (MacCredentialAttempt::Finish{false, false}));

  MacCredentialAttempt revoked(MacAccount("ada", "pw"), true);
  revoked.revoke();
  EXPECT_FALSE(revoked.withCredentialsForSend([](const MacAccount&) {}));

  MacCredentialAttempt accepted(MacAccount("ada", "pw"), true);
  accepted.withCredentialsForSend([](const MacAccount&) {});
  EXPECT_EQ(accepted.finish(true), (MacCredentialAttempt::Finish{true, true}));
  EXPECT_EQ(accepted.takeAccountForSave(), MacAccount("ada", "pw"));
  EXPECT_EQ(accepted.takeAccountForSave(), std::nullopt);
}

TEST(MacCredentialAttempt, UsingTheAttemptFromItsSendCallbackFailsInsteadOfDeadlocking) {
  MacCredentialAttempt attempt(MacAccount("ada", "pw"), true);
  EXPECT_THROW(attempt.withCredentialsForSend([&](const MacAccount&) { attempt.revoke(); }),
               std::logic_error);
  // The attempt still counts as sent after the throw, and the rejected revoke took nothing away,
  // so it can be finished and saved.
  EXPECT_EQ(attempt.finish(true), (MacCredentialAttempt::Finish{true, true}));
}

} // namespace
} // namespace tamberlyn
