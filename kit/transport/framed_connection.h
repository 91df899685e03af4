#pragma once
// One device connection: frames written to and read from a StreamConnection, payloads sealed with
// per-direction ChaCha20-Poly1305 keys once the session handshake has produced them, large media
// payloads cut into fragments and paced by a token bucket.
//
// Confined to the stream's executor (`queue()`): every operation is called there and every
// callback runs there, synchronously from the event that caused it. Every handler handed to the
// stream or to a timer holds this object weakly, so an owner may drop it at any time.
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/control_message.h"
#include "kit/protocol/frame.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/transport/connection_error.h"
#include "kit/transport/stream_connection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace tamberlyn {

class FramedConnection : public std::enable_shared_from_this<FramedConnection> {
public:
  // The largest fragment piece.
  static constexpr std::int64_t fragmentSize = 16384;

  // The stream is not started; the connection runs on the stream's executor.
  static std::shared_ptr<FramedConnection> create(std::shared_ptr<StreamConnection> connection);
  ~FramedConnection();
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // --- set by the owner before `start` (and changeable later, on the queue) ---
  std::function<void()> onReady;
  // One complete frame, payload already opened.
  std::function<void(Frame)> onFrame;
  // The connection has ended, with an error or none; called exactly once.
  std::function<void(const std::optional<LinkError>&)> onClose;
  // Screen or camera video bytes arrived (counted as received, before opening).
  std::function<void(FrameType, std::int64_t)> onMediaArrived;
  // A media frame (sent directly or paced) has been taken by the stream without error: its bytes
  // no longer count in `queuedBytes`, so a sender held back by them may go on at once.
  std::function<void(FrameType)> onMediaSent;
  // Received fragment frames are reassembled; false makes any non-empty fragment fatal.
  bool acceptsFragments = true;
  // Asked before each paced frame; false leaves it waiting (no timer is started for it).
  std::function<bool(FrameType)> pacingAllows;
  // Told the type and media bytes of every paced frame handed to the stream.
  std::function<void(FrameType, std::int64_t)> onPacedSend;
  // The rate the token bucket refills at, in bits per second; absent means no limit.
  std::optional<std::int64_t> pacingBitRate;

  const std::shared_ptr<StreamConnection>& connection() const { return connection_; }
  Executor& queue() const { return connection_->executor(); }

  // Installs the state handler and starts the stream. Once, after the callbacks are set.
  void start();
  // From now on every non-empty payload sent is sealed with `send`, and every non-empty payload
  // received goes through the opening rule with `receive`.
  void startSealing(SecretBytes send, SecretBytes receive);

  bool isOpen() const { return !finished_; }
  bool isSealing() const { return sealKey_.has_value(); }
  // Whether the peer has sealed a payload yet; once true, unsealed payloads are refused.
  bool peerSeals() const { return peerSeals_; }

  // Sends one frame; a frame that cannot be sealed is dropped.
  void send(const Frame& frame);
  // Sends frames that make one step of an exchange in one message to the stream, so they leave
  // together and the peer, which waits for all of them, wakes once; each is sealed as `send`
  // seals it, and one that cannot be sealed is dropped.
  void send(std::span<const Frame> frames);
  // Encodes the message as every control message is encoded and sends it as a control frame; a
  // message that cannot be encoded is dropped.
  void send(const ControlMessage& message);
  // Sends a media frame unless more than `limitBytes` of its type are still queued below.
  bool sendMedia(const Frame& frame, std::int64_t limitBytes);
  // Bytes of whole frames of this type handed to the stream and not yet processed.
  std::int64_t queuedBytes(FrameType type) const;
  // Sends a last control message and cancels the stream once it has been processed (the close
  // is then reported with no error). On a finished connection only cancels the stream; a
  // message that cannot be encoded or sealed cancels at once. Does not itself finish the
  // connection.
  void closeAfter(const ControlMessage& message);
  // The same with the message already encoded; nothing stands for a message whose encoding
  // failed.
  void closeAfter(std::optional<Bytes> encodedMessage);

  // --- fragments and pacing ---
  // Queues one media frame for paced sending, cut into fragments longer than `pieceSize`.
  bool sendPaced(const Frame& frame, std::int64_t limitBytes, std::int64_t pieceSize);
  // Sends what the token bucket and `pacingAllows` allow.
  void pumpPaced();
  // Payload bytes of this type waiting in the paced queue.
  std::int64_t pacedQueuedBytes(FrameType type) const;
  // Forgets the waiting frames of this type; frames already handed to the stream stay. The rest
  // of a fragmented payload whose first pieces already went out stays queued, so the peer's
  // reassembly never joins the head of one payload to the next one.
  void dropPaced(FrameType type);
  // Whether the 4 ms pacing timer is running (it runs only while a frame waits for tokens).
  bool isPacingTimerRunning() const { return pacingTimer_.isArmed(); }
  double tokens() const { return tokens_; }

private:
  // Fragment payload: inner type byte and last flag, then the piece.
  static constexpr std::size_t fragmentHeaderSize = 2;

  struct PacedEntry {
    Bytes data;
    std::int64_t mediaBytes;
    // The first (or only) frame of a payload.
    bool startsPayload;
  };

  explicit FramedConnection(std::shared_ptr<StreamConnection> connection);

  void handleState(StreamConnection::State state, std::error_code error);
  void readHeader();
  // Ends the connection for a read that failed or brought other than `expected` bytes (the
  // stream's end or a malformed frame, by `isComplete`); true also when it had ended already.
  bool endedByRead(std::size_t got, std::size_t expected, bool isComplete, std::error_code error);
  void handleHeader(Bytes content, bool isComplete, std::error_code error);
  void handlePayload(FrameType type, std::int64_t length, Bytes content, bool isComplete,
                     std::error_code error);
  // Delivers a payload of `type` (already reassembled); false when the connection closed.
  void deliver(FrameType type, Bytes payload);
  // A fragment frame a receiver accepts is read in two steps after its header: the inner type
  // and last flag, then the piece, straight onto the end of the payload it belongs to.
  void handleFragmentHeader(std::int64_t length, Bytes content, bool isComplete,
                            std::error_code error);
  // Checks a piece of `pieceLength` bytes against what is held; false when it closed.
  bool admitPiece(std::size_t pieceLength);
  // The piece has been read onto `payload`, which then holds `expected` bytes.
  void handlePiece(FrameType inner, bool last, std::size_t pieceLength, std::size_t expected,
                   Bytes payload, bool isComplete, std::error_code error);
  // Takes in a piece now at the end of `payload`: reports it, keeps the payload or, with the last
  // piece, delivers it. False when the connection closed.
  bool takePiece(FrameType inner, bool last, std::size_t pieceLength, Bytes payload);
  // The payload the next piece of `inner` goes onto, room made as for the last one.
  Bytes takeAssembling(FrameType inner);
  // The opening rule: the plaintext, or nothing when the payload is refused.
  std::optional<Bytes> openPayload(Bytes payload);
  // Whether a payload of `length` bytes once sealed (when `seals`) may go out: not when it is
  // larger than a peer accepts (it would refuse the frame and close the connection), nor when
  // no sealing context could be made.
  bool checkSealable(std::size_t length, bool seals) const;
  // The sealing rule applied to a whole frame (header, then the payload sealed in place behind
  // it), or nothing when sealing failed or `checkSealable` refuses.
  std::optional<Bytes> sealedFrame(FrameType type, ByteView payload);
  // Appends the sealed payload to `data` (a header), checked as for `sealedFrame`.
  std::optional<Bytes> sealInto(Bytes data, ByteView payload);
  // Hands frame bytes to the stream, counting them in queuedMediaBytes when `media` is set.
  void write(Bytes data, std::optional<FrameType> media);
  void finish(std::optional<LinkError> error);
  void refillTokens();
  // One pass over the paced queues; true when a frame had to wait for tokens. `sent` tells
  // whether any frame went out.
  bool pumpOnce(bool& sent);

  std::shared_ptr<StreamConnection> connection_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<SecretBytes> sealKey_;
  std::optional<SecretBytes> openKey_;
  // Made once per direction when sealing starts; absent when the key cannot make one.
  std::optional<ChaChaPolyContext> sealer_;
  std::optional<ChaChaPolyContext> opener_;
  bool peerSeals_ = false;
  std::map<FrameType, std::int64_t> queuedMediaBytes_;
  std::map<FrameType, std::deque<PacedEntry>> paced_;
  std::map<FrameType, std::int64_t> pacedBytes_;
  std::map<FrameType, Bytes> assembling_;
  // The size of the last payload reassembled, by type.
  std::map<FrameType, std::size_t> lastAssembled_;
  double tokens_ = 0;
  // Absent until the first refill, which starts from a full bucket.
  std::optional<double> lastRefill_;
  TimerHandle pacingTimer_;
  bool pumping_ = false;
  bool pumpAgain_ = false;
};

} // namespace tamberlyn
