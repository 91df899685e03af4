// The TLS stream's own record path against a peer whose TLS runs on memory buffers, so the test
// decides how the peer's records are cut into TCP writes and when the peer reads: large messages
// that leave in pieces ending inside records, reads that end inside a record or span several,
// and a peer that closes in the middle of a record.
#include "kit/transport/tls_psk_context.h"
#include "tests/kit/transport/support/tls_loopback.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <future>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace tamberlyn::test {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 10));
  return out;
}

// The test's TLS client on a blocking socket, its records kept in memory until written.
class MemoryPeer {
public:
  MemoryPeer(std::uint16_t port, const PreSharedKey& key)
      : context_(makeTlsPskContext(TamberlynTransport::tlsOptions({key}), TlsRole::client)),
        socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(context_->native_handle());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryPeer() { SSL_free(ssl_); }

  bool handshake() {
    for (int round = 0; round < 20; ++round) {
      const int result = SSL_do_handshake(ssl_);
      writeRaw(takeRecords());
      if (result == 1)
        return true;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !receiveRaw())
        return false;
    }
    return false;
  }

  // The records of `plaintext`, cut at most `recordSize` bytes of plaintext each.
  Bytes seal(ByteView plaintext, std::size_t recordSize) {
    for (std::size_t at = 0; at < plaintext.size(); at += recordSize) {
      const std::size_t n = std::min(recordSize, plaintext.size() - at);
      EXPECT_EQ(SSL_write(ssl_, plaintext.data() + at, static_cast<int>(n)), static_cast<int>(n));
    }
    return takeRecords();
  }
  Bytes closeRecord() {
    SSL_shutdown(ssl_);
    return takeRecords();
  }

  void writeRaw(ByteView bytes) {
    if (!bytes.empty())
      asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Reads `length` bytes of plaintext, taking the socket's bytes in small pieces.
  Bytes readPlain(std::size_t length) {
    Bytes out(length);
    std::size_t got = 0;
    while (got < length) {
      const int n = SSL_read(ssl_, out.data() + got, static_cast<int>(length - got));
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !receiveRaw(1000))
        break;
    }
    out.resize(got);
    return out;
  }
  void closeSocket() { socket_.close(); }

private:
  Bytes takeRecords() {
    Bytes bytes(static_cast<std::size_t>(BIO_pending(out_)));
    if (!bytes.empty())
      BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  bool receiveRaw(std::size_t most = 4096) {
    Bytes chunk(most);
    std::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), error);
    if (error)
      return false;
    BIO_write(in_, chunk.data(), static_cast<int>(n));
    return true;
  }

  std::shared_ptr<asio::ssl::context> context_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// What the host's stream reports, recorded on the network queue.
struct StreamEvents {
  struct Read {
    Bytes content;
    bool isComplete;
    std::error_code error;
  };
  Recorder recorder;
  std::vector<Read> reads;            // guarded by recorder.mutex
  std::vector<std::error_code> sends; // guarded by recorder.mutex
};

// An acceptor whose accepted streams stay bare, and one memory peer connected to it.
class TlsRecordPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    runOn(network, [&] {
      acceptor = TlsPskAcceptor::create(network, TamberlynTransport::parameters({key}),
                                        {.address = "127.0.0.1"});
      acceptor->onConnection = [this](std::shared_ptr<TlsPskStream> accepted) {
        accepted->start();
        events.recorder.update([&] { stream = std::move(accepted); });
      };
      ASSERT_FALSE(acceptor->start());
    });
    peer = std::make_unique<MemoryPeer>(acceptor->port(), key);
    ASSERT_TRUE(peer->handshake());
    ASSERT_TRUE(events.recorder.waitUntil([&](Recorder&) { return stream != nullptr; }));
  }
  void TearDown() override {
    runOn(network, [&] {
      stream.reset();
      acceptor.reset();
    });
  }

  void receive(std::size_t length) {
    runOn(network, [&] {
      stream->receive(length, [this](Bytes content, bool isComplete, std::error_code error) {
        events.recorder.update([&] {
          events.reads.push_back({std::move(content), isComplete, error});
        });
      });
    });
  }
  void send(Bytes content) {
    runOn(network, [&] {
      stream->send(std::move(content), [this](std::error_code error) {
        events.recorder.update([&] { events.sends.push_back(error); });
      });
    });
  }
  bool readsDone(std::size_t count) {
    return events.recorder.waitUntil([&](Recorder&) { return events.reads.size() == count; });
  }

  const PreSharedKey key{"device-identity", loopbackKey(0x22)};
  ThreadExecutor network{"network"};
  std::shared_ptr<TlsPskAcceptor> acceptor;
  std::shared_ptr<TlsPskStream> stream; // set under events.recorder.mutex, then network only
  std::unique_ptr<MemoryPeer> peer;
  StreamEvents events;
};

// Far more than the socket takes at once, so writes stop inside records and go on where they
// stopped; what the peer reads is every byte, in order, and each message completes once.
TEST_F(TlsRecordPathTest, LargeMessagesLeaveInPiecesAndArriveWhole) {
  const std::vector<Bytes> messages = {pattern(9 * 1024 * 1024 + 7, 1), pattern(5, 2),
                                       pattern(16384 * 3 + 1, 3), pattern(70000, 4)};
  Bytes all;
  for (const auto& message : messages) {
    all.insert(all.end(), message.begin(), message.end());
    send(message);
  }
  EXPECT_EQ(peer->readPlain(all.size()), all);
  ASSERT_TRUE(
      events.recorder.waitUntil([&](Recorder&) { return events.sends.size() == messages.size(); }));
  std::lock_guard lock(events.recorder.mutex);
  EXPECT_EQ(events.sends, std::vector<std::error_code>(messages.size()));
}

// A small message on an idle link is written before the task that sent it ends (the peer, on a
// thread of its own, reads it while that task still runs); a large one sent after it in the same
// task follows once the task is over, and both complete in order.
TEST_F(TlsRecordPathTest, ASmallMessageOnAnIdleLinkLeavesBeforeItsTaskEnds) {
  const Bytes first = pattern(40, 5);
  const Bytes second = pattern(70000, 6);
  auto arrived = std::async(std::launch::async, [&] { return peer->readPlain(first.size()); });
  bool leftAtOnce = false;
  runOn(network, [&] {
    for (const Bytes* message : {&first, &second})
      stream->send(*message, [this](std::error_code error) {
        events.recorder.update([&] { events.sends.push_back(error); });
      });
    // Only the first has been handed over yet; the queue is held up here until it arrives.
    leftAtOnce = arrived.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  EXPECT_TRUE(leftAtOnce);
  EXPECT_EQ(arrived.get(), first);
  EXPECT_EQ(peer->readPlain(second.size()), second);
  ASSERT_TRUE(events.recorder.waitUntil([&](Recorder&) { return events.sends.size() == 2; }));
  std::lock_guard lock(events.recorder.mutex);
  EXPECT_EQ(events.sends, std::vector<std::error_code>(2));
}

// A message sent just before the close is being written when the close comes: the peer gets it
// whole before the TLS close, and it completes without error.
TEST_F(TlsRecordPathTest, AMessageSentJustBeforeTheCloseArrivesWhole) {
  const Bytes message = pattern(3 * 1024 * 1024 + 11, 8);
  runOn(network, [&] {
    stream->send(message, [this](std::error_code error) {
      events.recorder.update([&] { events.sends.push_back(error); });
    });
    stream->cancel();
  });
  EXPECT_EQ(peer->readPlain(message.size()), message);
  ASSERT_TRUE(events.recorder.waitUntil([&](Recorder&) { return events.sends.size() == 1; }));
  std::lock_guard lock(events.recorder.mutex);
  EXPECT_FALSE(events.sends[0]) << events.sends[0].message();
}

// Reads of exact lengths against records of other sizes, whose bytes reach the socket in pieces
// cut inside records: a read may end inside a record (the rest waits for the next read), take
// the rest of one, or need several.
TEST_F(TlsRecordPathTest, ReadsEndInsideRecordsAndSpanThem) {
  const Bytes plain = pattern(40000, 5);
  const Bytes records = peer->seal(plain, 7000); // records of 7029 bytes, the last 5029
  struct Step {
    std::size_t read;
    std::vector<std::size_t> cuts; // written one after the other before the read can end
  };
  const std::vector<Step> steps = {
      {5, {3, 4000, 7100}},      // the first record arrives in three pieces
      {6990, {}},                // ends 5 bytes before that record's end
      {1, {}},                   //
      {16384, {20011, 28116}},   // the rest of one record, two whole, part of a fourth
      {16620, {records.size()}}, // the rest
  };
  std::size_t written = 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    receive(steps[i].read);
    for (const std::size_t cut : steps[i].cuts) {
      peer->writeRaw(ByteView(records).subspan(written, cut - written));
      written = cut;
      runOn(network, [] {}); // the stream's turn with what has come so far
    }
    ASSERT_TRUE(readsDone(i + 1));
    std::lock_guard lock(events.recorder.mutex);
    const auto& read = events.reads[i];
    EXPECT_FALSE(read.error) << read.error.message();
    EXPECT_FALSE(read.isComplete);
    EXPECT_EQ(read.content,
              Bytes(plain.begin() + static_cast<std::ptrdiff_t>(offset),
                    plain.begin() + static_cast<std::ptrdiff_t>(offset + steps[i].read)));
    offset += steps[i].read;
  }
}

// The peer's connection ends in the middle of a record: the read hands on the bytes of the
// records that were whole and says the stream ended, with no error; the cut record's bytes never
// surface. A peer's TLS close ends a read the same way.
TEST_F(TlsRecordPathTest, APeerClosingMidRecordEndsTheReadWithWhatWasWhole) {
  const Bytes plain = pattern(3000, 6);
  const Bytes records = peer->seal(plain, 1000);
  receive(2500);
  peer->writeRaw(ByteView(records).subspan(0, records.size() - 500)); // two records and a half
  peer->closeSocket();
  ASSERT_TRUE(readsDone(1));
  std::lock_guard lock(events.recorder.mutex);
  EXPECT_FALSE(events.reads[0].error) << events.reads[0].error.message();
  EXPECT_TRUE(events.reads[0].isComplete);
  EXPECT_EQ(events.reads[0].content, Bytes(plain.begin(), plain.begin() + 2000));
}

TEST_F(TlsRecordPathTest, APeersTlsCloseEndsTheRead) {
  const Bytes plain = pattern(100, 7);
  Bytes bytes = peer->seal(plain, 100);
  const Bytes close = peer->closeRecord();
  bytes.insert(bytes.end(), close.begin(), close.end());
  receive(150);
  peer->writeRaw(bytes);
  ASSERT_TRUE(readsDone(1));
  std::lock_guard lock(events.recorder.mutex);
  EXPECT_FALSE(events.reads[0].error) << events.reads[0].error.message();
  EXPECT_TRUE(events.reads[0].isComplete);
  EXPECT_EQ(events.reads[0].content, plain);
}

} // namespace
} // namespace tamberlyn::test
