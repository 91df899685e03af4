#pragma once
// The microphone's default-input switch on a queue of its own. Reading and choosing the default
// input ask the sound server, which may be slow to answer or never do: the main queue only hands
// each call over, in the order made, and the microphone (its retries too) lives on that queue.
#include "host/audio/own_queue.h"
#include "host/core/services/screen_media.h"

#include <functional>
#include <memory>
#include <string>

namespace tamberlyn {

class QueuedMacMicrophone final : public MacMicrophone {
public:
  using Make = OnOwnQueue<MacMicrophone>::Make;
  QueuedMacMicrophone(std::string queueName, const Make& make)
      : queued_(std::move(queueName), make) {}

  void restoreAfterLaunch() override;
  void setWantsRemote(bool wantsRemote) override;
  void reconcile() override;
  void whenSettled(std::function<void()> then) override { queued_.whenSettled(std::move(then)); }

private:
  OnOwnQueue<MacMicrophone> queued_;
};

} // namespace tamberlyn
