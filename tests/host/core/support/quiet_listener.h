#pragma once
// A device listener that is ready at once and never hands over a connection: for tests of a real
// HostController that need it listening but never talk to it through the network.
#include "host/core/host_listener.h"
#include "kit/runtime/executor.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tamberlyn::testing {

class QuietBackend final : public DeviceListenerBackend {
public:
  explicit QuietBackend(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}
  class Quiet final : public Listening {
  public:
    void cancel() override {}
    std::uint16_t port() const override { return 47100; }
    void updateKeys(std::vector<PreSharedKey>) override {}
  };
  std::unique_ptr<Listening> listen(std::vector<PreSharedKey>, std::uint16_t,
                                    Handlers handlers) override {
    queue_->post([onState = handlers.onState] { onState(State::ready, {}); });
    return std::make_unique<Quiet>();
  }

private:
  std::shared_ptr<Executor> queue_;
};

} // namespace tamberlyn::testing
