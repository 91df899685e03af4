/*
 * Posts each keychain job to the worker queue, captures its outcome as a value and posts the
 * callback to the reply queue. The jobs capture `shared_` and not the worker itself, so a job
 * still queued when the worker is destroyed keeps the store alive and still replies.
 */
#include "kit/stores/mac_credential_worker.h"

#include <exception>
#include <utility>

namespace tamberlyn {

struct MacCredentialWorker::Shared {
  std::unique_ptr<MacAccountStore> store;
};

namespace {

// Runs `work` and turns any failure into a value, so no exception crosses the queue hop.
template <typename T, typename Work> MacCredentialResult<T> capture(Work&& work) {
  MacCredentialResult<T> result;
  try {
    result.value = work();
  } catch (const KeychainError& error) {
    // KeychainError derives from std::exception, so its handler has to come first or the status
    // would be lost.
    result.failure = MacCredentialFailure{error.status(), error.what()};
  } catch (const std::exception& error) {
    result.failure = MacCredentialFailure{std::nullopt, error.what()};
  }
  return result;
}

template <typename T>
void reply(const std::shared_ptr<Executor>& replyQueue,
           std::function<void(MacCredentialResult<T>)> done, MacCredentialResult<T> result) {
  // The lambda is mutable so that the captured result can be moved into `done`.
  replyQueue->post(
      [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

} // namespace

MacCredentialWorker::MacCredentialWorker(std::shared_ptr<Executor> queue,
                                         std::unique_ptr<MacAccountStore> store)
    : queue_(std::move(queue)), shared_(std::make_shared<Shared>(Shared{std::move(store)})) {}

void MacCredentialWorker::read(
    std::shared_ptr<Executor> replyQueue,
    std::function<void(MacCredentialResult<std::optional<MacAccount>>)> done) {
  queue_->post(
      [shared = shared_, replyQueue = std::move(replyQueue), done = std::move(done)]() mutable {
        auto result =
            capture<std::optional<MacAccount>>([&] { return shared->store->loadChecked(false); });
        reply(replyQueue, std::move(done), std::move(result));
      });
}

void MacCredentialWorker::save(std::shared_ptr<MacCredentialAttempt> attempt,
                               std::shared_ptr<Executor> replyQueue,
                               std::function<void(MacCredentialResult<bool>)> done) {
  queue_->post([shared = shared_, attempt = std::move(attempt), replyQueue = std::move(replyQueue),
                done = std::move(done)]() mutable {
    auto result = capture<bool>([&] {
      // Called only for its exceptions. A locked keychain or undecodable data throws here, before
      // the account is taken from the attempt and before anything is overwritten.
      shared->store->loadChecked(false);
      // Taken as late as possible: a revoke while the job was waiting yields nothing here, and the
      // job reports false without writing. A later revoke no longer stops the write.
      auto account = attempt->takeAccountForSave();
      if (!account)
        return false;
      shared->store->save(*account, false);
      return true;
    });
    reply(replyQueue, std::move(done), std::move(result));
  });
}

void MacCredentialWorker::remove(std::shared_ptr<Executor> replyQueue,
                                 std::function<void(MacCredentialResult<bool>)> done) {
  queue_->post(
      [shared = shared_, replyQueue = std::move(replyQueue), done = std::move(done)]() mutable {
        auto result = capture<bool>([&] {
          shared->store->deleteChecked(false);
          // True means the removal did not fail, not that an item existed.
          return true;
        });
        reply(replyQueue, std::move(done), std::move(result));
      });
}

} // namespace tamberlyn
