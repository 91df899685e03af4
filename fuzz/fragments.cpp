// Drives a FramedConnection's read path with arbitrary peer input: raw frame bytes, frames and
// fragmented payloads sealed with the receive key (so the opening rule sees real boxes as well
// as garbage), a stream end and a short read. Whatever arrives, the connection reports at most
// one close, delivers nothing after it and never holds more than the reassembly cap.
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/byte_order.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/memory_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {

SecretBytes fixedKey() {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return key;
}

Bytes frameOf(std::uint8_t type, ByteView payload) {
  Bytes out{type};
  appendUInt32BE(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void check(bool condition) {
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  static const SecretBytes receiveKey = fixedKey();
  SimScheduler sim;
  auto stream = MemoryStream::create(sim.makeQueue("network"));
  auto connection = FramedConnection::create(stream);
  const std::uint8_t config = data[0];
  connection->acceptsFragments = (config & 1) == 0;
  if (config & 2)
    connection->startSealing(fixedKey(), receiveKey);
  int closes = 0;
  bool lateFrame = false;
  connection->onFrame = [&](Frame frame) {
    if (closes > 0)
      lateFrame = true;
    check(static_cast<std::int64_t>(frame.payload.size()) <= FrameCodec::maxPayloadSize);
  };
  connection->onClose = [&](const std::optional<LinkError>&) { ++closes; };
  connection->start();
  sim.runUntilIdle();

  // Records: op (1 byte), length (2 bytes), then that many bytes.
  std::size_t at = 1;
  while (at + 3 <= size && closes == 0) {
    const std::uint8_t op = data[at];
    const std::size_t length =
        std::min<std::size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
    const ByteView body(data + at + 3, length);
    at += 3 + length;
    switch (op % 6) {
    case 0: // raw bytes as the peer wrote them
      stream->deliver(body);
      break;
    case 1: // one frame whose payload is sealed with the receive key
      if (!body.empty()) {
        stream->deliver(frameOf(body[0], ChaChaPoly::seal(receiveKey.view(), body.subspan(1))));
      }
      break;
    case 2: // a sealed payload cut into fragments of the piece size given by the first byte
      if (body.size() >= 2) {
        const Bytes box = ChaChaPoly::seal(receiveKey.view(), body.subspan(2));
        const std::size_t piece = std::size_t{body[1]} + 1;
        for (std::size_t offset = 0; offset < box.size(); offset += piece) {
          const std::size_t n = std::min(piece, box.size() - offset);
          Bytes payload{body[0], static_cast<std::uint8_t>(offset + n == box.size() ? 1 : 0)};
          payload.insert(payload.end(), box.begin() + static_cast<std::ptrdiff_t>(offset),
                         box.begin() + static_cast<std::ptrdiff_t>(offset + n));
          stream->deliver(frameOf(0x40, payload));
        }
      }
      break;
    case 3:
      stream->releaseShortRead();
      break;
    case 4:
      stream->finishInbound();
      break;
    case 5: // a frame whose declared length is taken from the body, possibly huge
      if (body.size() >= 5)
        stream->deliver(body.first(5));
      break;
    }
    sim.runUntilIdle();
  }
  stream->cancel();
  stream->cancel();
  sim.runUntilIdle();
  check(closes == 1);
  check(!lateFrame);
  check(!connection->isOpen());
  return 0;
}
