#pragma once
// The byte stream a framed connection runs over: one TCP/TLS link (or an in-memory stand-in for
// tests), started with a state handler, read in exact-length pieces, written one message at a
// time with a completion per message, and cancelled.
//
// Every implementation is confined to the executor it was made for: it is called there only, and
// it calls every handler there, always from a later task of that executor and never from inside
// the call that asked for the work, so `cancel()` never re-enters its caller.
#include "kit/runtime/bytes.h"
#include "kit/runtime/executor.h"

#include <cstddef>
#include <functional>
#include <system_error>

namespace tamberlyn {

class StreamConnection {
public:
  enum class State { setup, preparing, waiting, ready, failed, cancelled };

  // The new state and, for `waiting` and `failed`, the error that caused it.
  using StateHandler = std::function<void(State, std::error_code)>;
  // What a read produced: the bytes (fewer than asked for only when the stream ended or the
  // platform gave up early), whether the peer has ended its side, and a receive error.
  using ReceiveCompletion = std::function<void(Bytes content, bool isComplete, std::error_code)>;
  // Called once the message has been handed to the network (or failed).
  using SendCompletion = std::function<void(std::error_code)>;

  virtual ~StreamConnection() = default;

  // Set before `start`; replaces any earlier handler.
  virtual void setStateHandler(StateHandler handler) = 0;
  // Begins connecting (or, for a stream that is already connected, reports `ready`). Once only.
  virtual void start() = 0;
  // Reads exactly `length` bytes (at least 1). One read at a time.
  virtual void receive(std::size_t length, ReceiveCompletion completion) = 0;
  // The same read onto the end of `buffer`: the content handed back is the whole buffer, its
  // earlier bytes first, so pieces gathered into one buffer are not copied once more. A stream
  // that cannot read into a buffer of the caller's appends what it read.
  virtual void receiveAppending(Bytes buffer, std::size_t length, ReceiveCompletion completion) {
    receive(length, [buffer = std::move(buffer), completion = std::move(completion)](
                        Bytes content, bool isComplete, std::error_code error) mutable {
      buffer.insert(buffer.end(), content.begin(), content.end());
      completion(std::move(buffer), isComplete, error);
    });
  }
  // Queues one complete message; completions are called in the order of the sends.
  virtual void send(Bytes content, SendCompletion completion) = 0;
  // A buffer the stream has finished with (a large message already encrypted), old bytes and
  // all, for the caller to build its next message in, so a large frame is not allocated afresh
  // for every send; an empty one when it has none.
  virtual Bytes spareBuffer() { return {}; }
  // Ends the link gracefully; the state handler then reports `cancelled` (once, however often
  // this is called), before pending reads and sends complete with an error.
  virtual void cancel() = 0;

  // The queue this stream is confined to.
  virtual Executor& executor() = 0;
};

} // namespace tamberlyn
