#pragma once
// The speakers' mute on a queue of its own. Muting and unmuting ask the sound server, which may be
// slow to answer or never do: the main queue only hands each call over, in the order made, and
// the speakers (their retries too) live on that queue.
#include "host/audio/own_queue.h"
#include "host/core/services/screen_media.h"

#include <functional>
#include <memory>
#include <string>

namespace tamberlyn {

class QueuedMacSpeakers final : public MacSpeakers {
public:
  using Make = OnOwnQueue<MacSpeakers>::Make;
  QueuedMacSpeakers(std::string queueName, const Make& make) : queued_(std::move(queueName), make) {}

  void restoreAfterLaunch() override;
  void setWantsMute(bool wantsMute) override;
  void restore() override;
  void prepareForQuit() override;
  void whenSettled(std::function<void()> then) override { queued_.whenSettled(std::move(then)); }

private:
  OnOwnQueue<MacSpeakers> queued_;
};

} // namespace tamberlyn
