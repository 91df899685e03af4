#pragma once
// The speakers' mute on a queue of its own. Muting and unmuting ask the sound server, which may be
// slow to answer or never do: the main queue only hands each call over, in the order made, and
// the speakers (their retries too) live on that queue.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"

#include <functional>
#include <memory>
#include <string>

namespace tamberlyn {

class QueuedMacSpeakers final : public MacSpeakers {
public:
  // Makes the queue (a thread named `queueName`) and the speakers on it with `make`.
  using Make = std::function<std::shared_ptr<MacSpeakers>(std::shared_ptr<Executor> queue)>;
  QueuedMacSpeakers(std::string queueName, const Make& make);
  // The speakers go first, then the queue, whose thread ends after the call it is carrying out.
  ~QueuedMacSpeakers() override;
  QueuedMacSpeakers(const QueuedMacSpeakers&) = delete;
  QueuedMacSpeakers& operator=(const QueuedMacSpeakers&) = delete;

  void restoreAfterLaunch() override;
  void setWantsMute(bool wantsMute) override;
  void restore() override;
  void prepareForQuit() override;
  // `then` runs on the queue once every call made before has been carried out.
  void whenSettled(std::function<void()> then) override;

private:
  void run(std::function<void(MacSpeakers&)> call);

  // Owned here alone (the speakers hold it without owning it), so that the queue never ends from
  // its own thread.
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<MacSpeakers> inner_;
};

} // namespace tamberlyn
