#pragma once
// A keyring whose calls wait while the test holds it, for tests of what must not wait with it.
#include "platform/sim/fake_keychain.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tamberlyn {

// The login keyring as a test's fake, but each call waits while the test holds it: a keyring
// daemon that takes the call and does not answer (locked behind a prompt nobody sees, hung).
class HeldKeyring {
public:
  KeychainOperations operations() {
    auto inner = fake.operations();
    auto held = state_;
    return {[held, inner](const KeychainDictionary& query) {
              held->pass();
              return inner.copy(query);
            },
            [held, inner](const KeychainDictionary& query, const KeychainDictionary& attributes) {
              held->pass();
              return inner.update(query, attributes);
            },
            [held, inner](const KeychainDictionary& attributes) {
              held->pass();
              return inner.add(attributes);
            },
            [held, inner](const KeychainDictionary& query) {
              held->pass();
              return inner.remove(query);
            }};
  }
  void hold() { state_->set(true); }
  void release() { state_->set(false); }
  int waiting() const { return state_->waiting(); }

  FakeKeychain fake;

private:
  struct State {
    void pass() {
      std::unique_lock lock(mutex);
      if (!holding)
        return;
      ++waited;
      changed.wait(lock, [&] { return !holding; });
    }
    void set(bool value) {
      {
        std::lock_guard lock(mutex);
        holding = value;
      }
      changed.notify_all();
    }
    int waiting() const {
      std::lock_guard lock(mutex);
      return waited;
    }
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int waited = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tamberlyn
