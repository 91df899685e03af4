#pragma once
// An in-memory StreamConnection for deterministic tests: two ends joined back to back, or one end
// fed by hand. Besides the stream operations it lets a test play the network: deliver raw bytes,
// end the inbound side, hand a read back short, fail a read or a send, hold send completions and
// move the stream through any state.
#include "kit/transport/stream_connection.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {

class MemoryStream final : public StreamConnection,
                           public std::enable_shared_from_this<MemoryStream> {
public:
  static std::shared_ptr<MemoryStream> create(std::shared_ptr<Executor> executor);
  // Two ends whose sends arrive at each other; cancelling one ends the other's inbound side.
  static std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>>
  makePair(std::shared_ptr<Executor> first, std::shared_ptr<Executor> second);

  explicit MemoryStream(std::shared_ptr<Executor> executor);

  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(std::size_t length, ReceiveCompletion completion) override;
  void send(Bytes content, SendCompletion completion) override;
  void cancel() override;
  Executor& executor() override { return *executor_; }

  // --- what a test may do as the network ---
  // When false, `start` stops at `preparing` and the test moves the state itself.
  void setStartsReady(bool startsReady) { startsReady_ = startsReady; }
  // Reports `state` to the handler (posted).
  void injectState(State state, std::error_code error = {});
  // Bytes arriving from the peer.
  void deliver(ByteView bytes);
  // The peer ended its side: reads drain what is buffered, then report the stream complete.
  void finishInbound();
  // Completes the pending read now with whatever is buffered, not marked complete.
  void releaseShortRead();
  // The pending (or next) read completes with this error.
  void failReceive(std::error_code error);
  // Every later send completes with this error (cleared with an empty code).
  void failSends(std::error_code error) { sendError_ = error; }
  // While held, send completions wait for `completeHeldSends`.
  void holdSendCompletions(bool hold) { holdSends_ = hold; }
  void completeHeldSends(std::error_code error = {});

  // Every message handed to `send`, in order.
  const std::vector<Bytes>& sentMessages() const { return sent_; }
  std::size_t cancelCount() const { return cancelCount_; }
  bool isCancelled() const { return cancelled_; }
  bool hasPendingReceive() const { return pending_.has_value(); }
  std::size_t heldSendCount() const { return held_.size(); }

private:
  struct PendingReceive {
    std::size_t length;
    ReceiveCompletion completion;
  };
  void post(std::function<void()> work);
  void tryCompleteReceive(bool releaseShort = false);

  std::shared_ptr<Executor> executor_;
  std::weak_ptr<MemoryStream> peer_;
  StateHandler stateHandler_;
  bool startsReady_ = true;
  bool started_ = false;
  bool cancelled_ = false;
  std::size_t cancelCount_ = 0;
  Bytes inbound_;
  bool inboundFinished_ = false;
  std::optional<std::error_code> receiveError_;
  std::optional<PendingReceive> pending_;
  std::error_code sendError_;
  bool holdSends_ = false;
  std::deque<SendCompletion> held_;
  std::vector<Bytes> sent_;
};

} // namespace tamberlyn
