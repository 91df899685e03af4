/*
 * Checks how FramedConnection cuts large payloads into fragment frames, joins them again on
 * receipt, and paces queued frames by an owner callback and a byte budget. On the sending side,
 * sendPaced queues a payload and pumps, pacingAllows and the token balance decide what leaves, and
 * onPacedSend reports each piece as the in-memory stream records its frame. On the receiving side,
 * hand-built frames are delivered and the tests look at the frames, media counts and close errors
 * that result. Time and queues are simulated, so a test must advance or drain the scheduler before
 * it looks at delayed effects.
 */
#include "kit/crypto/chacha_poly.h"
#include "tests/kit/transport/support/framed_fixture.h"

#include <gtest/gtest.h>

namespace tamberlyn::test {
namespace {

using namespace std::chrono_literals;

// A fragment frame on the wire: inner type, last flag, piece.
Bytes fragmentFrame(std::uint8_t inner, std::uint8_t last, ByteView piece) {
  Bytes payload{inner, last};
  payload.insert(payload.end(), piece.begin(), piece.end());
  return rawFrame(FrameType::fragment, payload);
}

struct SentFrame {
  FrameType type;
  Bytes payload;
};

// Splits each recorded message into its type and payload. It relies on one message holding exactly
// one frame, with a 5-byte header in front of the payload.
std::vector<SentFrame> decodeSent(const std::vector<Bytes>& messages) {
  std::vector<SentFrame> out;
  for (const auto& message : messages) {
    const auto header = FrameCodec::decodeHeader(ByteView(message).first(5));
    out.push_back({header.type, Bytes(message.begin() + 5, message.end())});
  }
  return out;
}

// Has no SetUp of its own, so a test that uses the fixture's connection calls start() first. Tests
// that build their own connections leave the fixture's one idle.
class FragmentTest : public FramedFixture {};

TEST_F(FragmentTest, CuttingAPayloadIntoPieces) {
  // The piece size is held between 1024 and 16384: 0 and -7 act as 1024, and 100000 acts as 16384.
  // A payload that fits in one piece goes out as an ordinary frame without the fragment prefix,
  // and one byte more gives a second piece of 1 byte. For 40000 bytes the rest after two full
  // pieces is 40000 - 32768 = 7232.
  struct Case {
    std::size_t payload;
    std::int64_t pieceSize;
    std::vector<std::size_t> pieces; // empty: one ordinary frame
  } cases[] = {
      {16384, 16384, {}},
      {16385, 16384, {16384, 1}},
      {40000, 16384, {16384, 16384, 7232}},
      {1024, 0, {}},
      {1025, 0, {1024, 1}},
      {2048, -7, {1024, 1024}},
      {2000, 1500, {1500, 500}},
      {40000, 100000, {16384, 16384, 7232}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes, piece size " << c.pieceSize);
    // The stream keeps the messages of earlier cases, so the count taken here marks where this
    // case's frames begin.
    const std::size_t before = stream->sentMessages().size();
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i);
    // With no rate and no owner callback set, sendPaced hands over all pieces before it returns,
    // so the messages can be read without running the scheduler.
    ASSERT_TRUE(
        connection->sendPaced(Frame{FrameType::screenVideo, payload}, 1 << 30, c.pieceSize));
    auto sent = decodeSent(
        std::vector<Bytes>(stream->sentMessages().begin() + static_cast<std::ptrdiff_t>(before),
                           stream->sentMessages().end()));
    if (c.pieces.empty()) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, FrameType::screenVideo);
      EXPECT_EQ(sent[0].payload, payload);
      continue;
    }
    ASSERT_EQ(sent.size(), c.pieces.size());
    Bytes joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].type, FrameType::fragment);
      // The two extra bytes are the inner type and the last flag that precede each piece.
      ASSERT_EQ(sent[i].payload.size(), c.pieces[i] + 2);
      EXPECT_EQ(sent[i].payload[0], rawValue(FrameType::screenVideo));
      // Only the final piece carries 1. The receiver has no total length to go by, so this flag
      // alone tells it that the payload is complete.
      EXPECT_EQ(sent[i].payload[1], i + 1 == sent.size() ? 1 : 0);
      joined.insert(joined.end(), sent[i].payload.begin() + 2, sent[i].payload.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST_F(FragmentTest, ASealedPayloadIsCutOnceSealedAndCountedAsSealed) {
  start();
  const SecretBytes sendKey = testKey(5);
  connection->startSealing(sendKey, testKey(6));
  // Holds the sealed payload in the queue, so its size can be read before any piece leaves.
  connection->pacingAllows = [](FrameType) { return false; };
  std::vector<std::int64_t> pacedSends;
  connection->onPacedSend = [&](FrameType, std::int64_t bytes) { pacedSends.push_back(bytes); };
  const Bytes plaintext = filled(40000 - 28, 0x5A); // seals to exactly 40000 bytes
  // A limit of 0 still admits this payload because the limit is compared with what is already
  // queued, which is nothing, and not with the new payload's size.
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::cameraVideo, plaintext}, 0, 16384));
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::cameraVideo), 40000);
  EXPECT_TRUE(stream->sentMessages().empty());
  connection->pacingAllows = nullptr;
  connection->pumpPaced();
  EXPECT_EQ(pacedSends, (std::vector<std::int64_t>{16384, 16384, 7232}));
  // The 7 bytes are the 5-byte frame header plus the 2-byte fragment prefix, giving 40021 for
  // three pieces. onPacedSend and pacedQueuedBytes leave them out and count payload bytes.
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::cameraVideo), 0);
  // Frame bytes, 7 more per piece than the piece, are what the stream still holds.
  EXPECT_EQ(connection->queuedBytes(FrameType::cameraVideo), 40000 + 3 * 7);
  Bytes joined;
  for (const auto& sent : decodeSent(stream->sentMessages())) {
    joined.insert(joined.end(), sent.payload.begin() + 2, sent.payload.end());
  }
  // The joined pieces open as a single box, which shows that the payload was sealed once before
  // cutting and not piece by piece.
  EXPECT_EQ(ChaChaPoly::open(sendKey.view(), joined), plaintext);
}

// The sealed payload is laid out straight into the pieces: whether a piece boundary falls on
// the end of the ciphertext, inside the tag or just after it, the pieces join to the box.
TEST_F(FragmentTest, SealedPiecesJoinToTheBoxWhereverTheTagFalls) {
  start();
  const SecretBytes sendKey = testKey(5);
  connection->startSealing(sendKey, testKey(6));
  struct Case {
    std::size_t sealedSize;
    std::vector<std::int64_t> pieces;
  };
  // The tag is the last 16 bytes of the box. At 2053 bytes, 11 of them end the second piece and 5
  // form the third; at 1025 bytes, 15 end the first piece and 1 is left over.
  const Case cases[] = {
      {2048 + 16, {1024, 1024, 16}}, // the last piece is the whole tag
      {2048 + 5, {1024, 1024, 5}},   // the tag straddles two pieces
      {2048, {1024, 1024}},          // the tag ends the last full piece
      {1024 + 1, {1024, 1}},         // one byte of tag alone
  };
  for (const auto& c : cases) {
    const std::size_t sentBefore = stream->sentMessages().size();
    std::vector<std::int64_t> pieces;
    // The callback refers to this iteration's vector, so it has to be replaced before each send.
    connection->onPacedSend = [&](FrameType, std::int64_t bytes) { pieces.push_back(bytes); };
    const Bytes plaintext = filled(c.sealedSize - ChaChaPoly::overhead, 0x3C);
    ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, plaintext}, 1 << 20, 1024));
    EXPECT_EQ(pieces, c.pieces) << c.sealedSize;
    Bytes joined;
    const auto& all = stream->sentMessages();
    const std::vector<Bytes> sent(all.begin() + static_cast<std::ptrdiff_t>(sentBefore), all.end());
    for (const auto& frame : decodeSent(sent))
      joined.insert(joined.end(), frame.payload.begin() + 2, frame.payload.end());
    EXPECT_EQ(ChaChaPoly::open(sendKey.view(), joined), plaintext) << c.sealedSize;
  }
}

// A payload is accepted while the bytes already queued don't exceed the limit. With 0 queued, -1
// refuses and 0 accepts; with 100 queued, 99 refuses and 100 accepts. The queue may therefore end
// above the limit, here at 110.
TEST_F(FragmentTest, PacedLimitAcceptsAtEqualAndRefusesOneOver) {
  start();
  connection->pacingAllows = [](FrameType) { return false; };
  EXPECT_FALSE(connection->sendPaced(Frame{FrameType::screenVideo, filled(10)}, -1, 1024));
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(100)}, 0, 1024));
  EXPECT_FALSE(connection->sendPaced(Frame{FrameType::screenVideo, filled(10)}, 99, 1024));
  EXPECT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(10)}, 100, 1024));
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 110);
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::cameraVideo), 0);
  connection->dropPaced(FrameType::screenVideo);
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 0);
  EXPECT_TRUE(stream->sentMessages().empty());
}

// Once a payload's first piece is out, the peer holds part of it and waits for the rest. Dropping
// therefore removes only payloads that have not started, and the started one is finished. If its
// tail were lost, the next payload would be joined to the old head and the sealed box would fail
// to open.
TEST_F(FragmentTest, DroppingMidPayloadKeepsItsTailSoThePeerStaysInStep) {
  SimScheduler pairSim;
  // A real receiving end is needed here, because the point is whether the peer can still open what
  // arrives.
  auto [hostEnd, deviceEnd] =
      MemoryStream::makePair(pairSim.makeQueue("host"), pairSim.makeQueue("device"));
  auto host = FramedConnection::create(hostEnd);
  auto device = FramedConnection::create(deviceEnd);
  std::vector<Frame> got;
  std::vector<std::optional<LinkError>> ended;
  device->onFrame = [&](Frame f) { got.push_back(std::move(f)); };
  device->onClose = [&](const std::optional<LinkError>& e) { ended.push_back(e); };
  host->start();
  device->start();
  pairSim.runUntilIdle();
  // The keys are crossed: the first argument is the sending key and the second the receiving key,
  // so each side's sending key is the other's receiving key.
  host->startSealing(testKey(1), testKey(2));
  device->startSealing(testKey(2), testKey(1));
  int allowed = 1;
  // Grants one piece and refuses from then on. The first sendPaced uses up the grant, so its
  // payload is stopped after 1024 bytes.
  host->pacingAllows = [&](FrameType) { return allowed-- > 0; };
  const Bytes first = filled(3000 - 28, 0x01);
  ASSERT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, first}, 1 << 20, 1024));
  ASSERT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, filled(500, 0x02)}, 1 << 20, 1024));
  // The first payload has 1976 bytes left, and the second counts as 528 because sealing adds 28
  // bytes to its 500.
  EXPECT_EQ(host->pacedQueuedBytes(FrameType::screenVideo), 3000 - 1024 + 528);
  host->dropPaced(FrameType::screenVideo); // the first payload's head is already out
  EXPECT_EQ(host->pacedQueuedBytes(FrameType::screenVideo), 3000 - 1024);
  host->pacingAllows = nullptr;
  host->pumpPaced();
  const Bytes next = filled(2000, 0x03);
  ASSERT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, next}, 1 << 20, 1024));
  pairSim.runUntilIdle();
  EXPECT_TRUE(ended.empty());
  // The dropped 500-byte payload never arrives, while the payloads before and after it open
  // correctly on a connection that stays up.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first);
  EXPECT_EQ(got[1].payload, next);
  // Nothing started: everything goes.
  host->pacingAllows = [](FrameType) { return false; };
  // No piece of this payload has left, so the drop may remove it whole without the peer noticing.
  ASSERT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, filled(5000)}, 1 << 20, 1024));
  host->dropPaced(FrameType::screenVideo);
  EXPECT_EQ(host->pacedQueuedBytes(FrameType::screenVideo), 0);
}

TEST_F(FragmentTest, ReceivingRules) {
  const Bytes piece = filled(10, 0x77);
  struct Case {
    const char* name;
    bool accepts;
    std::vector<Bytes> inbound;
    std::size_t delivered;
    bool closesMalformed;
  } cases[] = {
      {"refused by a receiver that takes none", false, {fragmentFrame(0x10, 1, piece)}, 0, true},
      {"empty fragment frame passes as a fragment", false, {rawHeader(0x40, 0)}, 1, false},
      {"fragment of 1 byte", true, {rawFrame(FrameType::fragment, Bytes{0x10})}, 0, true},
      {"inner type control", true, {fragmentFrame(0x01, 1, piece)}, 0, true},
      {"inner type fragment", true, {fragmentFrame(0x40, 1, piece)}, 0, true},
      {"inner type unknown", true, {fragmentFrame(0x99, 1, piece)}, 0, true},
      {"inner type audio", true, {fragmentFrame(0x20, 1, piece)}, 0, true},
      {"single last piece", true, {fragmentFrame(0x11, 1, piece)}, 1, false},
      {"empty pieces", true, {fragmentFrame(0x10, 0, {}), fragmentFrame(0x10, 1, {})}, 1, false},
      {"last flag 2 keeps the payload open", true, {fragmentFrame(0x10, 2, piece)}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimScheduler localSim;
    auto localStream = MemoryStream::create(localSim.makeQueue("network"));
    // Each case needs a new connection and scheduler, since a malformed frame closes the
    // connection for good and a partial payload would leak into the next case.
    auto conn = FramedConnection::create(localStream);
    conn->acceptsFragments = c.accepts;
    std::vector<Frame> got;
    std::vector<std::optional<LinkError>> ended;
    conn->onFrame = [&](Frame f) { got.push_back(std::move(f)); };
    conn->onClose = [&](const std::optional<LinkError>& e) { ended.push_back(e); };
    conn->start();
    localSim.runUntilIdle();
    for (const auto& bytes : c.inbound)
      localStream->deliver(bytes);
    localSim.runUntilIdle();
    EXPECT_EQ(got.size(), c.delivered);
    if (c.closesMalformed) {
      // Asserts the count first, both because the next line indexes the list and because a close
      // must be reported once.
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0]->connectionError(), ConnectionError::malformedFrame);
    } else {
      EXPECT_TRUE(ended.empty());
    }
  }
}

// Each type has its own buffer, so pieces of one don't disturb the other. Payloads are delivered
// in the order in which they complete, not the order in which they begin, which puts the camera
// frame first here.
TEST_F(FragmentTest, InterleavedScreenAndCameraPiecesReassembleAndAreCountedOnce) {
  start();
  deliver(fragmentFrame(0x10, 0, Bytes{1, 2}));
  deliver(fragmentFrame(0x11, 0, Bytes{9}));
  deliver(fragmentFrame(0x10, 2, Bytes{3})); // 2 reads as "not last"
  deliver(fragmentFrame(0x11, 1, Bytes{8, 7}));
  deliver(fragmentFrame(0x10, 1, Bytes{4}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Frame{FrameType::cameraVideo, Bytes{9, 8, 7}}));
  EXPECT_EQ(frames[1], (Frame{FrameType::screenVideo, Bytes{1, 2, 3, 4}}));
  using P = std::pair<FrameType, std::int64_t>;
  // Media bytes are reported per piece as it arrives, without the 2-byte prefix. The sums, 4 for
  // screen and 3 for camera, match the joined payloads, so completing a payload must not count it
  // again.
  EXPECT_EQ(media, (std::vector<P>{{FrameType::screenVideo, 2},
                                   {FrameType::cameraVideo, 1},
                                   {FrameType::screenVideo, 1},
                                   {FrameType::cameraVideo, 2},
                                   {FrameType::screenVideo, 1}}));
}

TEST_F(FragmentTest, AReassembledPayloadGoesThroughTheOpeningRule) {
  start();
  const SecretBytes receiveKey = testKey(9);
  connection->startSealing(testKey(8), receiveKey);
  // The box is 50 + 28 = 78 bytes, cut at 30. Neither part opens alone, so opening has to wait
  // until the last piece has been joined.
  const Bytes box = ChaChaPoly::seal(receiveKey.view(), filled(50));
  deliver(fragmentFrame(0x10, 0, ByteView(box).first(30)));
  deliver(fragmentFrame(0x10, 1, ByteView(box).subspan(30)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, filled(50));
  EXPECT_TRUE(connection->peerSeals());
  Bytes damaged = box;
  // One changed bit in the ciphertext makes the tag check fail. That is fatal for the connection,
  // even though the fragment framing itself is correct.
  damaged[40] ^= 0x01;
  deliver(fragmentFrame(0x10, 1, damaged));
  EXPECT_EQ(closedWith()->connectionError(), ConnectionError::malformedFrame);
}

// The limit covers the buffers of both types together: two halves of 0x400000 bytes reach it
// exactly and are kept, and one further byte closes the connection. Without a shared limit, a peer
// could make the receiver hold memory by never sending a last piece.
TEST_F(FragmentTest, BufferedPiecesAreCappedAtEightMebibytesInTotal) {
  start();
  const Bytes big = filled(0x400000);
  deliver(fragmentFrame(0x10, 0, big));
  deliver(fragmentFrame(0x11, 0, big)); // exactly 0x800000 held: still fine
  EXPECT_TRUE(closes.empty());
  deliver(fragmentFrame(0x10, 0, Bytes{1}));
  EXPECT_EQ(closedWith()->connectionError(), ConnectionError::malformedFrame);
  EXPECT_FALSE(stream->hasPendingReceive()); // no further frame is read
}

TEST_F(FragmentTest, ClosingDiscardsPartialPayloadsAndQueuedFrames) {
  start();
  connection->pacingAllows = [](FrameType) { return false; };
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(5000)}, 1 << 20, 1024));
  deliver(fragmentFrame(0x10, 0, filled(10)));
  stream->injectState(StreamConnection::State::cancelled);
  sim.runUntilIdle();
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 0);
  // Lifting the refusal before pumping shows that the queue was really emptied on close and not
  // merely held back.
  connection->pacingAllows = nullptr;
  connection->pumpPaced();
  EXPECT_FALSE(connection->sendPaced(Frame{FrameType::screenVideo, filled(10)}, 1 << 20, 1024));
  EXPECT_TRUE(stream->sentMessages().empty());
  EXPECT_TRUE(frames.empty());
}

// Starts the connection and logs each piece that leaves with its type and size. A test may replace
// pacingAllows or onPacedSend afterwards.
class PacingTest : public FramedFixture {
protected:
  void SetUp() override {
    start();
    connection->onPacedSend = [this](FrameType type, std::int64_t bytes) {
      pacedSends.emplace_back(type, bytes);
    };
  }
  std::vector<std::pair<FrameType, std::int64_t>> pacedSends;
};

// Frames are queued in the reverse of their sending order, so the result shows the type order of
// screen, camera, then file. Within one type the order of queuing is kept, as with the 30 and 40
// byte screen frames.
TEST_F(PacingTest, WithoutARateOnePumpSendsEverythingInTypeOrder) {
  connection->pacingAllows = [](FrameType) { return false; };
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::fileData, filled(10)}, 1000, 1024));
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::cameraVideo, filled(20)}, 1000, 1024));
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(30)}, 1000, 1024));
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(40)}, 1000, 1024));
  EXPECT_FALSE(connection->isPacingTimerRunning()); // refusals by the owner start no timer
  connection->pacingAllows = nullptr;
  connection->pumpPaced();
  using P = std::pair<FrameType, std::int64_t>;
  EXPECT_EQ(pacedSends, (std::vector<P>{{FrameType::screenVideo, 30},
                                        {FrameType::screenVideo, 40},
                                        {FrameType::cameraVideo, 20},
                                        {FrameType::fileData, 10}}));
  EXPECT_FALSE(connection->isPacingTimerRunning());
}

TEST_F(PacingTest, OwnerRefusalHoldsOnlyItsOwnType) {
  connection->pacingAllows = [](FrameType type) { return type != FrameType::screenVideo; };
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(30)}, 1000, 1024));
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::cameraVideo, filled(20)}, 1000, 1024));
  ASSERT_EQ(pacedSends.size(), 1u);
  EXPECT_EQ(pacedSends[0].first, FrameType::cameraVideo);
  // Time alone doesn't retry a frame that the owner refused. The owner has to call pumpPaced
  // itself once it is ready to allow the type again.
  sim.advance(100ms);
  EXPECT_EQ(pacedSends.size(), 1u);
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 30);
}

// A piece may leave while the balance is zero or above, and its full size is then subtracted, so
// the balance can go negative. This lets a piece larger than the current balance go out, and the
// debt delays what follows until refills have paid it back.
TEST_F(PacingTest, TokenBucketOnVirtualTime) {
  connection->pacingBitRate = 8'000'000; // 1,000,000 bytes a second: 4000 bytes per 4 ms tick
  // 40000 bytes: pieces of 16384, 16384 and 7232.
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(40000)}, 1 << 20, 16384));
  // The first refill starts from a full bucket (16384): the first piece empties it, the second
  // goes out on a balance of 0 and leaves a debt, the third waits.
  ASSERT_EQ(pacedSends.size(), 2u);
  EXPECT_DOUBLE_EQ(connection->tokens(), -16384);
  EXPECT_TRUE(connection->isPacingTimerRunning());
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 7232);

  sim.advance(4ms);
  EXPECT_NEAR(connection->tokens(), -16384 + 4000, 1e-6);
  EXPECT_EQ(pacedSends.size(), 2u);
  sim.advance(12ms); // 16 ms: -384, still in debt
  EXPECT_EQ(pacedSends.size(), 2u);
  sim.advance(4ms); // 20 ms: 3616 -> the last piece goes out
  ASSERT_EQ(pacedSends.size(), 3u);
  EXPECT_EQ(pacedSends[2].second, 7232);
  EXPECT_NEAR(connection->tokens(), 3616 - 7232, 1e-6);
  EXPECT_FALSE(connection->isPacingTimerRunning()); // nothing waits: the timer stops
  // An idle connection leaves no timer event in the scheduler, so nothing keeps waking it.
  EXPECT_EQ(sim.pendingCount(), 0u);
}

TEST_F(PacingTest, TheBucketNeverHoldsMoreThanItsCap) {
  connection->pacingBitRate = 8'000'000;
  connection->pumpPaced();
  // Ten seconds at this rate would earn 10,000,000 bytes. The cap stops a long pause from being
  // followed by a burst of that size.
  sim.advance(10s);
  connection->pumpPaced();
  EXPECT_DOUBLE_EQ(connection->tokens(), 16384);
}

TEST_F(PacingTest, CallbacksMayQueueOrDropFramesDuringAPump) {
  int calls = 0;
  connection->onPacedSend = [&](FrameType type, std::int64_t bytes) {
    pacedSends.emplace_back(type, bytes);
    // Acts only on the first piece. The camera frame queued here triggers this callback as well,
    // so without the counter every send would queue another frame.
    if (++calls == 1) {
      connection->dropPaced(FrameType::screenVideo);
      // This calls back into sendPaced while the outer pump is still running. The new frame must
      // wait for the remaining screen pieces, 1024 and 952 bytes, and must be neither lost nor
      // sent between them.
      EXPECT_TRUE(connection->sendPaced(Frame{FrameType::cameraVideo, filled(7)}, 1000, 1024));
    }
  };
  connection->pacingAllows = [](FrameType) { return false; };
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(3000)}, 1000, 1024));
  connection->pacingAllows = nullptr;
  connection->pumpPaced();
  using P = std::pair<FrameType, std::int64_t>;
  // The drop keeps the rest of the payload whose first piece was going out.
  EXPECT_EQ(pacedSends, (std::vector<P>{{FrameType::screenVideo, 1024},
                                        {FrameType::screenVideo, 1024},
                                        {FrameType::screenVideo, 952},
                                        {FrameType::cameraVideo, 7}}));
}

TEST_F(PacingTest, APacedSendErrorClosesAndDiscardsTheRest) {
  connection->pacingBitRate = 8'000'000;
  stream->failSends(std::make_error_code(std::errc::broken_pipe));
  // The send is still accepted, because the stream's failure is reported later through the
  // scheduler. By then the full bucket has let two pieces of 16384 bytes out, and 7232 bytes wait
  // on the timer.
  ASSERT_TRUE(connection->sendPaced(Frame{FrameType::screenVideo, filled(40000)}, 1 << 20, 16384));
  sim.runUntilIdle();
  ASSERT_TRUE(closedWith().has_value());
  EXPECT_EQ(closes[0]->streamError(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(connection->pacedQueuedBytes(FrameType::screenVideo), 0);
  EXPECT_FALSE(connection->isPacingTimerRunning());
  EXPECT_EQ(connection->queuedBytes(FrameType::screenVideo), 0);
  // A second would earn far more than the waiting 7232 bytes need, so a timer that survived the
  // close would show up as a third message.
  sim.advance(1s);
  EXPECT_EQ(stream->sentMessages().size(), 2u);
}

} // namespace
} // namespace tamberlyn::test
