/*
 * Simulates a byte stream in memory: what one end sends is posted to the other end's executor,
 * appended to its inbound buffer and matched against the read waiting there. New reads, arriving
 * bytes, end of stream and injected errors meet in tryCompleteReceive, which decides whether the
 * pending read can finish. State changes and completions go through post to the stream's own
 * executor. Cancelling is final: later reads and sends complete with operation_canceled, and the
 * peer sees its inbound side end.
 */
#include "kit/transport/memory_stream.h"

#include <algorithm>

namespace tamberlyn {

std::shared_ptr<MemoryStream> MemoryStream::create(std::shared_ptr<Executor> executor) {
  return std::make_shared<MemoryStream>(std::move(executor));
}

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>>
MemoryStream::makePair(std::shared_ptr<Executor> first, std::shared_ptr<Executor> second) {
  auto a = create(std::move(first));
  auto b = create(std::move(second));
  // The ends hold each other weakly, so neither keeps the other alive. Once one is gone, sends
  // from the survivor still complete without error and their bytes are dropped.
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

MemoryStream::MemoryStream(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}

void MemoryStream::post(std::function<void()> work) {
  // Work still queued when the stream is destroyed is skipped, so its completion is not called. A
  // stream not owned by a shared_ptr has an empty weak pointer here, and nothing it posts would
  // run.
  executor_->post([weak = weak_from_this(), work = std::move(work)] {
    if (weak.lock())
      work();
  });
}

void MemoryStream::setStateHandler(StateHandler handler) {
  stateHandler_ = std::move(handler);
}

void MemoryStream::start() {
  if (started_)
    return;
  started_ = true;
  injectState(State::preparing);
  if (startsReady_)
    injectState(State::ready);
}

void MemoryStream::injectState(State state, std::error_code error) {
  post([this, state, error] {
    if (stateHandler_) {
      // The call goes through a copy, so a handler that calls setStateHandler does not destroy
      // itself while running.
      auto handler = stateHandler_;
      handler(state, error);
    }
  });
}

void MemoryStream::receive(std::size_t length, ReceiveCompletion completion) {
  pending_ = PendingReceive{length, std::move(completion)};
  if (cancelled_) {
    auto pending = std::move(*pending_);
    pending_.reset();
    post([pending = std::move(pending)] {
      pending.completion({}, false, std::make_error_code(std::errc::operation_canceled));
    });
    return;
  }
  tryCompleteReceive();
}

void MemoryStream::tryCompleteReceive(bool releaseShort) {
  if (!pending_)
    return;
  const std::size_t length = pending_->length;
  Bytes content;
  bool complete = false;
  std::error_code error;
  // An injected error wins over buffered bytes and is used up by one read; the bytes stay for the
  // next.
  if (receiveError_) {
    error = *receiveError_;
    receiveError_.reset();
  } else if (inbound_.size() >= length) {
    content.assign(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(length));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(length));
  } else if (inboundFinished_ || releaseShort) {
    // With 4 bytes buffered and 10 wanted, a finished stream gives the 4 marked complete, while a
    // short release gives them unmarked.
    content = std::move(inbound_);
    inbound_.clear();
    complete = inboundFinished_;
  } else {
    return;
  }
  auto completion = std::move(pending_->completion);
  pending_.reset();
  post([completion = std::move(completion), content = std::move(content), complete,
        error]() mutable { completion(std::move(content), complete, error); });
}

void MemoryStream::send(Bytes content, SendCompletion completion) {
  sent_.push_back(content);
  std::error_code error = sendError_;
  if (cancelled_)
    error = std::make_error_code(std::errc::operation_canceled);
  if (!error) {
    if (auto peer = peer_.lock()) {
      peer->executor_->post([weakPeer = peer_, content = std::move(content)] {
        if (auto alive = weakPeer.lock())
          alive->deliver(content);
      });
    }
  }
  // Holding delays just the completion: the bytes are already on their way to the peer. A failed
  // send is not held.
  if (holdSends_ && !error) {
    held_.push_back(std::move(completion));
    return;
  }
  post([completion = std::move(completion), error] {
    if (completion)
      completion(error);
  });
}

void MemoryStream::completeHeldSends(std::error_code error) {
  while (!held_.empty()) {
    auto completion = std::move(held_.front());
    held_.pop_front();
    post([completion = std::move(completion), error] {
      if (completion)
        completion(error);
    });
  }
}

void MemoryStream::cancel() {
  ++cancelCount_;
  if (cancelled_)
    return;
  cancelled_ = true;
  // The state handler hears of the cancel before the aborted operations complete.
  injectState(State::cancelled);
  completeHeldSends(std::make_error_code(std::errc::operation_canceled));
  // With no read pending the error is kept, but later reads take the cancelled branch of receive
  // first.
  failReceive(std::make_error_code(std::errc::operation_canceled));
  if (auto peer = peer_.lock()) {
    peer->executor_->post([weakPeer = peer_] {
      if (auto alive = weakPeer.lock())
        alive->finishInbound();
    });
  }
}

void MemoryStream::deliver(ByteView bytes) {
  if (cancelled_)
    return;
  inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
  tryCompleteReceive();
}

void MemoryStream::finishInbound() {
  inboundFinished_ = true;
  tryCompleteReceive();
}

void MemoryStream::releaseShortRead() {
  tryCompleteReceive(true);
}

void MemoryStream::failReceive(std::error_code error) {
  receiveError_ = error;
  tryCompleteReceive();
}

} // namespace tamberlyn
