// Fragments and the paced pump of FramedConnection: large media payloads are sealed once, cut
// into fragment frames and handed to the stream no faster than the owner's bit rate.
#include "kit/crypto/crypto_error.h"
#include "kit/transport/framed_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace tamberlyn {

namespace {
constexpr double bucketCapacity = 16384;
constexpr std::int64_t minimumPieceSize = 1024;
constexpr auto pacingPeriod = std::chrono::milliseconds(4);
constexpr auto pacingLeeway = std::chrono::milliseconds(1);
} // namespace

bool FramedConnection::sendPaced(const Frame& frame, std::int64_t limitBytes,
                                 std::int64_t pieceSize) {
  if (finished_)
    return false;
  const auto waiting = pacedBytes_.find(frame.type);
  if (waiting != pacedBytes_.end() ? limitBytes < waiting->second : limitBytes < 0)
    return false;
  const ByteView plain = frame.payload;
  const bool seals = sealKey_ && !plain.empty();
  const auto total = static_cast<std::int64_t>(plain.size() + (seals ? ChaChaPoly::overhead : 0));
  const std::int64_t piece = std::clamp(pieceSize, minimumPieceSize, fragmentSize);

  auto& queue = paced_[frame.type];
  if (total <= piece) {
    auto data = sealedFrame(frame.type, plain);
    if (!data)
      return false;
    queue.push_back(PacedEntry{std::move(*data), total, true});
  } else {
    if (!checkSealable(static_cast<std::size_t>(total), seals))
      return false;
    // The sealed payload (nonce, ciphertext, tag) is laid out straight into the fragment
    // frames: each plaintext piece is copied once, to where its ciphertext goes, and sealed
    // there.
    std::array<std::uint8_t, ChaChaPoly::nonceLength> nonce{};
    std::array<std::uint8_t, ChaChaPoly::tagLength> tag{};
    const auto cipherEnd = static_cast<std::int64_t>(ChaChaPoly::nonceLength + plain.size());
    const std::size_t queuedBefore = queue.size();
    try {
      if (seals)
        sealer_->beginSeal(nonce);
      for (std::int64_t offset = 0; offset < total; offset += piece) {
        const std::int64_t length = std::min(piece, total - offset);
        const bool last = offset + length == total;
        Bytes data;
        data.reserve(FrameCodec::headerSize + fragmentHeaderSize +
                     static_cast<std::size_t>(length));
        FrameCodec::appendHeader(data, FrameType::fragment,
                                 fragmentHeaderSize + static_cast<std::size_t>(length));
        data.push_back(rawValue(frame.type));
        data.push_back(last ? 1 : 0);
        if (!seals) {
          const auto from =
              plain.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
          data.insert(data.end(), from.begin(), from.end());
        } else {
          for (std::int64_t at = offset; at < offset + length;) {
            const std::int64_t end = offset + length;
            if (at < static_cast<std::int64_t>(ChaChaPoly::nonceLength)) {
              const auto n =
                  std::min<std::int64_t>(end, static_cast<std::int64_t>(ChaChaPoly::nonceLength));
              data.insert(data.end(), nonce.begin() + at, nonce.begin() + n);
              at = n;
            } else if (at < cipherEnd) {
              const auto n = std::min(end, cipherEnd);
              const auto from =
                  plain.subspan(static_cast<std::size_t>(at) - ChaChaPoly::nonceLength,
                                static_cast<std::size_t>(n - at));
              const std::size_t into = data.size();
              data.insert(data.end(), from.begin(), from.end());
              sealer_->sealUpdate(ByteView(data.data() + into, from.size()), data.data() + into);
              if (n == cipherEnd)
                sealer_->finishSeal(tag);
              at = n;
            } else {
              const auto from = tag.begin() + (at - cipherEnd);
              data.insert(data.end(), from, from + (end - at));
              at = end;
            }
          }
        }
        queue.push_back(PacedEntry{std::move(data), length, offset == 0});
      }
    } catch (const CryptoError&) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(queuedBefore), queue.end());
      return false;
    }
  }
  pacedBytes_[frame.type] += total;
  pumpPaced();
  return true;
}

void FramedConnection::refillTokens() {
  const double now = queue().clock().monotonicSeconds();
  const double rate = static_cast<double>(*pacingBitRate) * 0.125;
  // The first refill of a connection starts from a full bucket, whatever the clock's origin.
  tokens_ = lastRefill_ ? std::min(bucketCapacity, tokens_ + (now - *lastRefill_) * rate)
                        : bucketCapacity;
  lastRefill_ = now;
}

void FramedConnection::pumpPaced() {
  if (finished_)
    return;
  if (pumping_) {
    // Called back from inside a pump (an owner callback queued or dropped frames): the running
    // pump goes round once more instead of iterating queues that may have changed under it.
    pumpAgain_ = true;
    return;
  }
  pumping_ = true;
  bool starved = false;
  bool sent = false;
  do {
    pumpAgain_ = false;
    sent = false;
    starved = pumpOnce(sent);
  } while (pumpAgain_ && sent && !finished_);
  pumping_ = false;
  if (finished_)
    return;
  if (starved) {
    if (!pacingTimer_.isArmed()) {
      pacingTimer_ =
          queue().every(pacingPeriod, pacingPeriod, pacingLeeway, [weak = weak_from_this()] {
            if (auto self = weak.lock())
              self->pumpPaced();
          });
    }
  } else {
    pacingTimer_.cancel();
  }
}

bool FramedConnection::pumpOnce(bool& sent) {
  if (pacingBitRate)
    refillTokens();
  bool starved = false;
  std::vector<FrameType> types;
  // The map is ordered by wire byte: screen video goes before camera video.
  for (const auto& entry : paced_)
    types.push_back(entry.first);
  for (const FrameType type : types) {
    while (!finished_) {
      // Looked up anew each time: the owner's callbacks may drop this queue.
      const auto it = paced_.find(type);
      if (it == paced_.end() || it->second.empty())
        break;
      if (pacingAllows && !pacingAllows(type))
        break;
      if (finished_)
        break;
      if (pacingBitRate && tokens_ < 0) {
        starved = true;
        break;
      }
      auto& entries = paced_[type];
      if (entries.empty())
        break;
      PacedEntry entry = std::move(entries.front());
      entries.pop_front();
      // The bucket may go into debt: one entry goes out whenever the balance is not negative.
      tokens_ -= static_cast<double>(entry.mediaBytes);
      pacedBytes_[type] -= entry.mediaBytes;
      if (onPacedSend)
        onPacedSend(type, entry.mediaBytes);
      if (finished_)
        break;
      write(std::move(entry.data), type);
      sent = true;
    }
  }
  return starved;
}

std::int64_t FramedConnection::pacedQueuedBytes(FrameType type) const {
  const auto it = pacedBytes_.find(type);
  return it == pacedBytes_.end() ? 0 : it->second;
}

void FramedConnection::dropPaced(FrameType type) {
  const auto it = paced_.find(type);
  if (it == paced_.end()) {
    pacedBytes_.erase(type);
    return;
  }
  // Keep the tail of a payload already partly sent: dropping it would leave the peer holding a
  // head that the next payload's pieces would be appended to.
  auto& entries = it->second;
  std::size_t keep = 0;
  std::int64_t kept = 0;
  while (keep < entries.size() && !entries[keep].startsPayload)
    kept += entries[keep++].mediaBytes;
  if (keep == 0) {
    paced_.erase(it);
    pacedBytes_.erase(type);
    return;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end());
  pacedBytes_[type] = kept;
}

} // namespace tamberlyn
