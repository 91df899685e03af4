#include "kit/transport/framed_connection.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/crypto_error.h"
#include "kit/protocol/json.h"
#include "kit/runtime/log.h"

#include <algorithm>

namespace tamberlyn {

std::shared_ptr<FramedConnection>
FramedConnection::create(std::shared_ptr<StreamConnection> connection) {
  return std::shared_ptr<FramedConnection>(new FramedConnection(std::move(connection)));
}

FramedConnection::FramedConnection(std::shared_ptr<StreamConnection> connection)
    : connection_(std::move(connection)) {}

FramedConnection::~FramedConnection() = default;

void FramedConnection::start() {
  if (started_)
    return;
  started_ = true;
  connection_->setStateHandler(
      [weak = weak_from_this()](StreamConnection::State state, std::error_code error) {
        if (auto self = weak.lock())
          self->handleState(state, error);
      });
  connection_->start();
}

void FramedConnection::handleState(StreamConnection::State state, std::error_code error) {
  using State = StreamConnection::State;
  switch (state) {
  case State::ready:
    if (finished_)
      return;
    if (onReady)
      onReady();
    if (!finished_)
      readHeader();
    return;
  case State::waiting:
  case State::failed:
    // Waiting counts as failure: the link does not wait for the network to come back.
    finish(LinkError(error));
    return;
  case State::cancelled:
    finish(std::nullopt);
    return;
  case State::setup:
  case State::preparing:
    return;
  }
}

void FramedConnection::startSealing(SecretBytes send, SecretBytes receive) {
  sealKey_ = std::move(send);
  openKey_ = std::move(receive);
  sealer_.reset();
  opener_.reset();
  // A key that makes no context seals nothing and opens nothing, as the one-off calls would.
  try {
    sealer_.emplace(ChaChaPolyContext::Direction::seal, sealKey_->view());
  } catch (const CryptoError&) {
  }
  try {
    opener_.emplace(ChaChaPolyContext::Direction::open, openKey_->view());
  } catch (const CryptoError&) {
  }
}

// ---- reading ----

void FramedConnection::readHeader() {
  connection_->receive(
      FrameCodec::headerSize,
      [weak = weak_from_this()](Bytes content, bool isComplete, std::error_code error) {
        if (auto self = weak.lock())
          self->handleHeader(std::move(content), isComplete, error);
      });
}

bool FramedConnection::endedByRead(std::size_t got, std::size_t expected, bool isComplete,
                                   std::error_code error) {
  if (finished_)
    return true;
  if (error) {
    finish(LinkError(error));
    return true;
  }
  if (got != expected) {
    finish(isComplete ? ConnectionError::closedByPeer : ConnectionError::malformedFrame);
    return true;
  }
  return false;
}

void FramedConnection::handleHeader(Bytes content, bool isComplete, std::error_code error) {
  if (endedByRead(content.size(), FrameCodec::headerSize, isComplete, error))
    return;
  FrameCodec::Header header{};
  try {
    header = FrameCodec::decodeHeader(content);
  } catch (const FrameCodec::DecodeError& decodeError) {
    finish(LinkError(decodeError));
    return;
  }
  if (header.length == 0) {
    // An empty payload passes the opening rule unchanged and never takes the payload path, so
    // even an empty fragment frame reaches the owner as a fragment.
    if (onFrame)
      onFrame(Frame{header.type, {}});
    if (!finished_)
      readHeader();
    return;
  }
  const FrameType type = header.type;
  const std::int64_t length = header.length;
  if (type == FrameType::fragment && acceptsFragments &&
      length >= static_cast<std::int64_t>(fragmentHeaderSize)) {
    connection_->receive(
        fragmentHeaderSize, [weak = weak_from_this(), length](Bytes fragmentHeader, bool complete,
                                                              std::error_code readError) {
          if (auto self = weak.lock())
            self->handleFragmentHeader(length, std::move(fragmentHeader), complete, readError);
        });
    return;
  }
  connection_->receive(static_cast<std::size_t>(length), [weak = weak_from_this(), type,
                                                          length](Bytes payload, bool complete,
                                                                  std::error_code readError) {
    if (auto self = weak.lock()) {
      self->handlePayload(type, length, std::move(payload), complete, readError);
    }
  });
}

void FramedConnection::handlePayload(FrameType type, std::int64_t length, Bytes content,
                                     bool isComplete, std::error_code error) {
  if (endedByRead(content.size(), static_cast<std::size_t>(length), isComplete, error))
    return;
  if (type == FrameType::fragment) {
    // A fragment a receiver takes is read in steps (handleFragmentHeader); one read whole here
    // came where fragments are refused, or is too short to name its inner type.
    finish(ConnectionError::malformedFrame);
    return;
  }
  if ((type == FrameType::screenVideo || type == FrameType::cameraVideo) && onMediaArrived)
    onMediaArrived(type, length);
  if (finished_)
    return;
  deliver(type, std::move(content));
  if (!finished_)
    readHeader();
}

void FramedConnection::deliver(FrameType type, Bytes payload) {
  auto opened = openPayload(std::move(payload));
  if (!opened) {
    finish(ConnectionError::malformedFrame);
    return;
  }
  if (onFrame)
    onFrame(Frame{type, std::move(*opened)});
}

std::optional<Bytes> FramedConnection::openPayload(Bytes payload) {
  if (!openKey_ || payload.empty())
    return payload;
  const std::size_t plainLength =
      payload.size() >= ChaChaPoly::overhead ? payload.size() - ChaChaPoly::overhead : 0;
  if (peerSeals_) {
    // Opened where it lies: a refused payload closes the connection, so nothing needs the
    // ciphertext afterwards.
    if (!opener_ || !opener_->openInPlace(payload))
      return std::nullopt;
    return payload;
  }
  if (opener_ && payload.size() >= ChaChaPoly::overhead) {
    // Until the peer's first sealed payload a failure may still be plaintext, so the payload
    // is kept whole.
    Bytes plaintext(plainLength);
    if (opener_->openInto(payload, plaintext)) {
      peerSeals_ = true;
      return plaintext;
    }
  }
  // A peer may keep sending plaintext until its first sealed payload, never after.
  if (!peerSeals_)
    return payload;
  return std::nullopt;
}

namespace {
// The inner type a fragment names, when it is one a receiver takes (screen or camera video).
std::optional<FrameType> fragmentInner(std::uint8_t byte) {
  const auto inner = frameTypeFromByte(byte);
  if (inner && (*inner == FrameType::screenVideo || *inner == FrameType::cameraVideo))
    return inner;
  return std::nullopt;
}
} // namespace

bool FramedConnection::admitPiece(std::size_t pieceLength) {
  std::size_t held = 0;
  for (const auto& [heldType, buffer] : assembling_)
    held += buffer.size();
  if (static_cast<std::int64_t>(held + pieceLength) > FrameCodec::maxPayloadSize) {
    finish(ConnectionError::malformedFrame);
    return false;
  }
  return true;
}

Bytes FramedConnection::takeAssembling(FrameType inner) {
  Bytes buffer;
  if (const auto held = assembling_.find(inner); held != assembling_.end()) {
    buffer = std::move(held->second);
    assembling_.erase(held);
  }
  if (buffer.empty()) {
    // Payloads of one type tend to keep their size: room for one as large as the last spares
    // the copies of growing a megabyte piece by piece.
    const auto previous = lastAssembled_.find(inner);
    if (previous != lastAssembled_.end())
      buffer.reserve(previous->second);
  }
  return buffer;
}

bool FramedConnection::takePiece(FrameType inner, bool last, std::size_t pieceLength,
                                 Bytes payload) {
  if (onMediaArrived)
    onMediaArrived(inner, static_cast<std::int64_t>(pieceLength));
  if (finished_)
    return false;
  if (!last) {
    assembling_[inner] = std::move(payload);
    return true;
  }
  lastAssembled_[inner] = payload.size();
  deliver(inner, std::move(payload));
  return !finished_;
}

void FramedConnection::handleFragmentHeader(std::int64_t length, Bytes content, bool isComplete,
                                            std::error_code error) {
  if (endedByRead(content.size(), fragmentHeaderSize, isComplete, error))
    return;
  const auto inner = fragmentInner(content[0]);
  if (!acceptsFragments || !inner) {
    finish(ConnectionError::malformedFrame);
    return;
  }
  const bool last = content[1] == 1;
  const auto pieceLength = static_cast<std::size_t>(length) - fragmentHeaderSize;
  if (!admitPiece(pieceLength))
    return;
  Bytes buffer = takeAssembling(*inner);
  const std::size_t expected = buffer.size() + pieceLength;
  if (pieceLength == 0) {
    handlePiece(*inner, last, 0, expected, std::move(buffer), false, {});
    return;
  }
  connection_->receiveAppending(
      std::move(buffer), pieceLength,
      [weak = weak_from_this(), inner = *inner, last, pieceLength,
       expected](Bytes payload, bool complete, std::error_code readError) {
        if (auto self = weak.lock())
          self->handlePiece(inner, last, pieceLength, expected, std::move(payload), complete,
                            readError);
      });
}

void FramedConnection::handlePiece(FrameType inner, bool last, std::size_t pieceLength,
                                   std::size_t expected, Bytes payload, bool isComplete,
                                   std::error_code error) {
  // The piece was read onto the payload's earlier pieces: the whole of it must have come.
  if (endedByRead(payload.size(), expected, isComplete, error))
    return;
  if (takePiece(inner, last, pieceLength, std::move(payload)))
    readHeader();
}

// ---- sending ----

namespace {
const Log& sealingLog() {
  static const Log instance("transport");
  return instance;
}
} // namespace

std::optional<Bytes> FramedConnection::sealedFrame(FrameType type, ByteView payload) {
  const bool seals = sealKey_ && !payload.empty();
  const std::size_t length = payload.size() + (seals ? ChaChaPoly::overhead : 0);
  // Built in a buffer the stream has finished with, when it has one: a large frame then costs no
  // allocation of its own, and one at least as long is sealed over its old bytes with nothing
  // cleared or copied first.
  Bytes data = connection_->spareBuffer();
  if (seals && data.size() >= FrameCodec::headerSize + length) {
    if (!checkSealable(length, seals))
      return std::nullopt;
    Bytes header;
    FrameCodec::appendHeader(header, type, length);
    data.resize(FrameCodec::headerSize + length);
    std::copy(header.begin(), header.end(), data.begin());
    try {
      sealer_->sealInto(payload, std::span<std::uint8_t>(data).subspan(FrameCodec::headerSize));
    } catch (const CryptoError&) {
      return std::nullopt;
    }
    return data;
  }
  data.clear();
  data.reserve(FrameCodec::headerSize + length);
  FrameCodec::appendHeader(data, type, length);
  return sealInto(std::move(data), payload);
}

bool FramedConnection::checkSealable(std::size_t length, bool seals) const {
  if (static_cast<std::int64_t>(length) > FrameCodec::maxPayloadSize) {
    sealingLog().error("a payload of {} bytes is above the frame limit and was not sent", length);
    return false;
  }
  return !seals || sealer_.has_value();
}

std::optional<Bytes> FramedConnection::sealInto(Bytes data, ByteView payload) {
  const bool seals = sealKey_ && !payload.empty();
  const std::size_t length = payload.size() + (seals ? ChaChaPoly::overhead : 0);
  if (!checkSealable(length, seals))
    return std::nullopt;
  // Nonce, ciphertext and tag are laid out once, behind the header, in the buffer the stream
  // will send.
  const std::size_t start = data.size();
  if (!seals) {
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
  }
  data.reserve(start + length);
  try {
    sealer_->sealAppend(payload, data);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  return data;
}

void FramedConnection::write(Bytes data, std::optional<FrameType> media) {
  const auto count = static_cast<std::int64_t>(data.size());
  if (media)
    queuedMediaBytes_[*media] += count;
  connection_->send(std::move(data),
                    [weak = weak_from_this(), media, count](std::error_code error) {
                      auto self = weak.lock();
                      if (!self)
                        return;
                      // Counted down even after closing, so the figure always matches what the
                      // stream still holds.
                      if (media)
                        self->queuedMediaBytes_[*media] -= count;
                      if (error) {
                        self->finish(LinkError(error));
                        return;
                      }
                      if (media && !self->finished_ && self->onMediaSent)
                        self->onMediaSent(*media);
                    });
}

void FramedConnection::send(const Frame& frame) {
  if (finished_)
    return;
  auto data = sealedFrame(frame.type, frame.payload);
  if (!data)
    return;
  write(std::move(*data), std::nullopt);
}

void FramedConnection::send(std::span<const Frame> frames) {
  if (finished_)
    return;
  Bytes joined;
  for (const Frame& frame : frames) {
    if (auto data = sealedFrame(frame.type, frame.payload))
      joined.insert(joined.end(), data->begin(), data->end());
  }
  if (!joined.empty())
    write(std::move(joined), std::nullopt);
}

bool FramedConnection::sendMedia(const Frame& frame, std::int64_t limitBytes) {
  if (finished_)
    return false;
  if (queuedBytes(frame.type) > limitBytes)
    return false;
  auto data = sealedFrame(frame.type, frame.payload);
  if (!data)
    return false;
  write(std::move(*data), frame.type);
  return true;
}

std::int64_t FramedConnection::queuedBytes(FrameType type) const {
  const auto it = queuedMediaBytes_.find(type);
  return it == queuedMediaBytes_.end() ? 0 : it->second;
}

namespace {
std::optional<Bytes> encodeControl(const ControlMessage& message) {
  try {
    return ControlCoding::encode(message);
  } catch (const JsonEncodeError&) {
    return std::nullopt;
  }
}
} // namespace

void FramedConnection::send(const ControlMessage& message) {
  if (finished_)
    return;
  if (auto encoded = encodeControl(message))
    send(Frame{FrameType::control, std::move(*encoded)});
}

void FramedConnection::closeAfter(const ControlMessage& message) {
  closeAfter(finished_ ? std::nullopt : encodeControl(message));
}

void FramedConnection::closeAfter(std::optional<Bytes> controlMessage) {
  if (finished_) {
    connection_->cancel();
    return;
  }
  std::optional<Bytes> data;
  if (controlMessage)
    data = sealedFrame(FrameType::control, *controlMessage);
  if (!data) {
    connection_->cancel();
    return;
  }
  // The stream is cancelled once the message has been processed, whether or not that worked;
  // the state handler then closes with no error.
  auto stream = connection_;
  connection_->send(std::move(*data),
                    [weakStream = std::weak_ptr<StreamConnection>(stream)](std::error_code) {
                      if (auto alive = weakStream.lock())
                        alive->cancel();
                    });
}

void FramedConnection::finish(std::optional<LinkError> error) {
  if (finished_)
    return;
  finished_ = true;
  paced_.clear();
  pacedBytes_.clear();
  assembling_.clear();
  pacingTimer_.cancel();
  connection_->cancel();
  if (onClose)
    onClose(error);
}

} // namespace tamberlyn
