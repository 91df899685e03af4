#pragma once
// A FramedConnection on one in-memory stream end, driven by a SimScheduler, that records what the
// connection reports.
#include "kit/crypto/random.h"
#include "kit/protocol/byte_order.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/memory_stream.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace tamberlyn::test {

// The wire bytes of a header with any type byte and length.
inline Bytes rawHeader(std::uint8_t type, std::uint32_t length) {
  Bytes out{type};
  appendUInt32BE(out, length);
  return out;
}

inline Bytes rawFrame(std::uint8_t type, ByteView payload) {
  Bytes out = rawHeader(type, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes rawFrame(FrameType type, ByteView payload) {
  return rawFrame(rawValue(type), payload);
}

inline Bytes filled(std::size_t size, std::uint8_t value = 0xAB) {
  return Bytes(size, value);
}

inline SecretBytes testKey(std::uint8_t seed) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// A FramedConnection on one in-memory stream end with a scheduler of its own, recording what the
// connection reports. Table cases that each need a fresh connection make one apiece.
class RecordedConnection {
public:
  RecordedConnection() {
    connection->onReady = [this] { ++readyCount; };
    connection->onFrame = [this](Frame frame) { frames.push_back(std::move(frame)); };
    connection->onClose = [this](const std::optional<LinkError>& error) {
      closes.push_back(error);
    };
    connection->onMediaArrived = [this](FrameType type, std::int64_t bytes) {
      media.emplace_back(type, bytes);
    };
  }
  RecordedConnection(const RecordedConnection&) = delete;
  RecordedConnection& operator=(const RecordedConnection&) = delete;

  void run() { sim.runUntilIdle(); }
  void start() {
    connection->start();
    run();
  }
  void deliver(ByteView bytes) {
    stream->deliver(bytes);
    run();
  }
  // The single error the connection closed with (fails the test when it closed otherwise).
  std::optional<LinkError> closedWith() {
    EXPECT_EQ(closes.size(), 1u);
    return closes.empty() ? std::nullopt : closes.front();
  }

  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("network");
  std::shared_ptr<MemoryStream> stream = MemoryStream::create(queue);
  std::shared_ptr<FramedConnection> connection = FramedConnection::create(stream);
  int readyCount = 0;
  std::vector<Frame> frames;
  std::vector<std::optional<LinkError>> closes;
  std::vector<std::pair<FrameType, std::int64_t>> media;
};

class FramedFixture : public ::testing::Test, public RecordedConnection {};

} // namespace tamberlyn::test
