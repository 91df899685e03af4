/*
 * Exercises a connection that cuts a byte stream into typed frames, with a five-byte header each
 * and optional ChaCha20-Poly1305 sealing, against an in-memory stream on a simulated scheduler.
 * Fixture tests act on one connection and look at the frames, media counts and closes recorded for
 * it, while several table tests build a fresh connection per case because a close or a sealed
 * arrival changes what follows. The pair near the end joins two connections for round trips. Sends
 * and injected events take effect on the scheduler, so a test acts first, runs until idle, and
 * then checks.
 */
#include "kit/crypto/chacha_poly.h"
#include "tests/kit/transport/support/framed_fixture.h"

#include <gtest/gtest.h>

namespace tamberlyn::test {
namespace {

using State = StreamConnection::State;

class FramedConnectionTest : public FramedFixture {};

TEST_F(FramedConnectionTest, ReadyReportsOnceAndReadsAHeader) {
  start();
  EXPECT_EQ(readyCount, 1);
  EXPECT_TRUE(connection->isOpen());
  // A receive is already outstanding once the connection is ready, so the first header can arrive
  // without any further call.
  EXPECT_TRUE(stream->hasPendingReceive());
}

TEST_F(FramedConnectionTest, SealingSizes) {
  start();
  const SecretBytes sendKey = testKey(1);
  // The plaintext rows must come first, since one connection serves the whole table and sealing
  // stays on once started. Sealing adds 28 bytes to a non-empty payload: 10 bytes become 5 + 10 +
  // 28 = 43 on the wire, and 1 byte becomes 34. An empty payload is 5 bytes either way.
  struct Case {
    bool sealing;
    std::size_t payload;
    std::size_t onWire;
  } cases[] = {{false, 10, 15}, {false, 0, 5}, {true, 10, 5 + 38}, {true, 0, 5}, {true, 1, 5 + 29}};
  for (const auto& c : cases) {
    if (c.sealing && !connection->isSealing())
      connection->startSealing(sendKey, testKey(2));
    const Bytes plaintext = filled(c.payload, 0x42);
    connection->send(Frame{FrameType::input, plaintext});
    sim.runUntilIdle();
    ASSERT_FALSE(stream->sentMessages().empty());
    const Bytes& wire = stream->sentMessages().back();
    SCOPED_TRACE(testing::Message() << "sealing " << c.sealing << " payload " << c.payload);
    ASSERT_EQ(wire.size(), c.onWire);
    const auto header = FrameCodec::decodeHeader(ByteView(wire).first(5));
    EXPECT_EQ(header.type, FrameType::input);
    // The header declares the length as sent, so a sealed 10-byte payload is announced as 38, not
    // 10. A reader can therefore fetch the whole payload before opening it.
    EXPECT_EQ(header.length, static_cast<std::int64_t>(c.onWire - 5));
    if (c.sealing && c.payload > 0) {
      EXPECT_EQ(ChaChaPoly::open(sendKey.view(), ByteView(wire).subspan(5)), plaintext);
    }
  }
  EXPECT_TRUE(closes.empty());
}

TEST_F(FramedConnectionTest, ControlMessagesGoOutAsControlFrames) {
  start();
  const ControlMessage ping = ControlMessage::Ping{17};
  connection->send(ping);
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 1u);
  // Sealing has not started, so the message must match the encoded control payload behind a plain
  // header, byte for byte.
  EXPECT_EQ(stream->sentMessages()[0], rawFrame(FrameType::control, ControlCoding::encode(ping)));
}

TEST_F(FramedConnectionTest, EachSealUsesAFreshNonce) {
  start();
  const SecretBytes sendKey = testKey(1);
  connection->startSealing(sendKey, testKey(2));
  // Type, key and plaintext are identical in both sends, so only the nonce can make the two
  // messages differ. Reusing a nonce under one key would expose the relation between plaintexts,
  // which is why this matters beyond the sizes.
  connection->send(Frame{FrameType::control, toBytes("same")});
  connection->send(Frame{FrameType::control, toBytes("same")});
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 2u);
  EXPECT_NE(stream->sentMessages()[0], stream->sentMessages()[1]);
  for (const auto& wire : stream->sentMessages()) {
    EXPECT_EQ(ChaChaPoly::open(sendKey.view(), ByteView(wire).subspan(5)), toBytes("same"));
  }
}

// Frames sent together leave as one message to the stream, each in its own frame and sealed on
// its own; an empty one stays a bare header, one that cannot be sealed is left out, and nothing
// at all leaves when none can.
TEST_F(FramedConnectionTest, FramesSentTogetherLeaveAsOneMessage) {
  start();
  const Frame first{FrameType::control, toBytes("first")};
  const Frame empty{FrameType::input, {}};
  // One byte over the payload limit, so it cannot be framed even without sealing. It sits in the
  // middle to show that the frame after it still goes out.
  const Frame tooLarge{FrameType::fileData, Bytes(FrameCodec::maxPayloadSize + 1, 1)};
  const Frame frames[] = {first, empty, tooLarge, Frame{FrameType::control, toBytes("last")}};
  connection->send(std::span<const Frame>(frames));
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 1u);
  Bytes expected = rawFrame(FrameType::control, toBytes("first"));
  for (const Bytes& next :
       {rawFrame(FrameType::input, {}), rawFrame(FrameType::control, toBytes("last"))})
    expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(stream->sentMessages()[0], expected);

  const SecretBytes sendKey = testKey(1);
  connection->startSealing(sendKey, testKey(2));
  // The first call covers "first" and the empty frame; the second offers just the oversized one.
  // The message count below therefore rises from 1 to 2, not 3.
  connection->send(std::span<const Frame>(frames, 2));
  connection->send(std::span<const Frame>(frames + 2, 1));
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 2u);
  const Bytes& sealed = stream->sentMessages()[1];
  // Two frames back to back: 5 + 5 + 28 = 38 bytes for the sealed "first", then a 5-byte header
  // for the empty frame, 43 in all.
  ASSERT_EQ(sealed.size(), 5 + 5 + ChaChaPoly::overhead + 5);
  // The sealed part is 33 bytes after the first header. The range must stop there, because
  // including the next header would make authentication fail.
  EXPECT_EQ(ChaChaPoly::open(sendKey.view(), ByteView(sealed).subspan(5, 5 + 28)),
            toBytes("first"));
  EXPECT_EQ(Bytes(sealed.end() - 5, sealed.end()), rawFrame(FrameType::input, {}));
  EXPECT_TRUE(closes.empty());
}

// What arrives, in order, at a connection whose receive key is `key`.
enum class Inbound { plain, sealed, damaged, otherKey };

// Until a payload opens under the receive key, one that does not open is handed on as it came. The
// first that opens switches the rule for good: from then on a non-empty payload that fails to open
// closes the connection as malformed. This lets the two sides start sealing at different moments.
TEST_F(FramedConnectionTest, OpeningRuleAcceptsPlaintextUntilThePeerSeals) {
  const SecretBytes receiveKey = testKey(7);
  struct Case {
    const char* name;
    std::vector<Inbound> inbound;
    std::size_t delivered;
    bool closesMalformed;
  } cases[] = {
      {"plaintext before any sealed payload", {Inbound::plain, Inbound::plain}, 2, false},
      {"sealed then sealed", {Inbound::sealed, Inbound::sealed}, 2, false},
      {"plaintext, sealed, plaintext", {Inbound::plain, Inbound::sealed, Inbound::plain}, 2, true},
      {"sealed then damaged", {Inbound::sealed, Inbound::damaged}, 1, true},
      {"wrong key before sealing passes as plaintext", {Inbound::otherKey}, 1, false},
      {"wrong key after sealing", {Inbound::sealed, Inbound::otherKey}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch from accepting plaintext to requiring sealing is kept by the connection, so
    // sharing one across cases would let an earlier row decide a later one.
    RecordedConnection fresh;
    const auto& got = fresh.frames;
    const auto& ended = fresh.closes;
    fresh.connection->start();
    fresh.connection->startSealing(testKey(8), receiveKey);
    fresh.run();
    const Bytes plaintext = toBytes("{\"ping\":{}}");
    for (const Inbound kind : c.inbound) {
      Bytes payload;
      switch (kind) {
      case Inbound::plain:
        payload = plaintext;
        break;
      case Inbound::sealed:
        payload = ChaChaPoly::seal(receiveKey.view(), plaintext);
        break;
      case Inbound::damaged:
        payload = ChaChaPoly::seal(receiveKey.view(), plaintext);
        // With a 12-byte nonce in front, index 14 is the third ciphertext byte. Changing one bit
        // there leaves the length right but makes the tag check fail.
        payload[14] ^= 1;
        break;
      case Inbound::otherKey:
        payload = ChaChaPoly::seal(testKey(9).view(), plaintext);
        break;
      }
      fresh.deliver(rawFrame(FrameType::control, payload));
    }
    ASSERT_EQ(got.size(), c.delivered);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Delivered frames are a prefix of the inbound list, so the same index fits both. A payload
      // sealed with the other key is skipped here because it arrives still encrypted and does not
      // equal the plaintext.
      if (c.inbound[i] == Inbound::sealed || c.inbound[i] == Inbound::plain) {
        EXPECT_EQ(got[i].payload, plaintext);
      }
    }
    if (c.closesMalformed) {
      ASSERT_EQ(ended.size(), 1u);
      ASSERT_TRUE(ended[0].has_value());
      EXPECT_EQ(ended[0]->connectionError(), ConnectionError::malformedFrame);
      EXPECT_EQ(ended[0]->description(), "The connection sent data Tamberlyn could not read.");
    } else {
      EXPECT_TRUE(ended.empty());
    }
  }
}

// An empty payload has nothing to open, so it is accepted with sealing on and says nothing about
// whether the peer seals. That is why peerSeals() is still false after a header of each type.
TEST_F(FramedConnectionTest, ZeroLengthFramesOfEveryTypeArriveWithoutAPayloadRead) {
  start();
  connection->startSealing(testKey(1), testKey(2));
  for (const FrameType type : allFrameTypes)
    deliver(rawHeader(rawValue(type), 0));
  ASSERT_EQ(frames.size(), allFrameTypes.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, allFrameTypes[i]);
    EXPECT_TRUE(frames[i].payload.empty());
  }
  EXPECT_TRUE(media.empty()); // empty video frames are not counted
  EXPECT_TRUE(closes.empty());
  EXPECT_FALSE(connection->peerSeals());
}

// The same missing bytes mean two things: if the stream has ended, the peer went away; if a read
// merely came back short, the data is malformed. This holds for a partial header and a partial
// payload alike.
TEST_F(FramedConnectionTest, ShortReadsCloseByWhetherTheStreamEnded) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool streamEnded;
    ConnectionError expected;
  } cases[] = {
      {"3 header bytes, stream ended", {0x01, 0x00, 0x00}, true, ConnectionError::closedByPeer},
      {"3 header bytes, short read", {0x01, 0x00, 0x00}, false, ConnectionError::malformedFrame},
      {"nothing, stream ended", {}, true, ConnectionError::closedByPeer},
      {"short payload, stream ended", rawFrame(0x01, filled(9)), true,
       ConnectionError::closedByPeer},
      {"short payload, short read", rawFrame(0x01, filled(9)), false,
       ConnectionError::malformedFrame},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedConnection fresh;
    const auto& ended = fresh.closes;
    fresh.start();
    Bytes bytes = c.bytes;
    // Longer than a header means a payload is present. Nine payload bytes are then declared as ten
    // by raising the last length byte, so the payload read is left one byte short.
    if (bytes.size() > 5) {
      // Declare one byte more than is delivered.
      bytes[4] = static_cast<std::uint8_t>(bytes[4] + 1);
    }
    fresh.deliver(bytes);
    if (c.streamEnded) {
      fresh.stream->finishInbound();
    } else {
      fresh.stream->releaseShortRead();
    }
    fresh.run();
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(ended[0]);
    EXPECT_EQ(ended[0]->connectionError(), c.expected);
    // Ending on a read problem also cancels the stream, and does so once.
    EXPECT_EQ(fresh.stream->cancelCount(), 1u);
  }
}

TEST_F(FramedConnectionTest, ClosedByPeerHasItsText) {
  EXPECT_EQ(description(ConnectionError::closedByPeer), "The other device closed the connection.");
}

// A bad header ends the connection with the decoder's own error, not a general malformed-frame
// one, so the offending type or length survives. The length 0xFFFFFFFF must come through as a
// large positive number, not as -1.
TEST_F(FramedConnectionTest, HeaderDecoderErrorsPassThroughUnchanged) {
  struct Case {
    Bytes header;
    FrameCodec::DecodeError expected;
  } cases[] = {
      {rawHeader(0x03, 1), FrameCodec::DecodeError::makeUnknownType(0x03)},
      {rawHeader(0xFF, 0), FrameCodec::DecodeError::makeUnknownType(0xFF)},
      {rawHeader(0x10, 0x800001), FrameCodec::DecodeError::makePayloadTooLarge(0x800001)},
      {rawHeader(0x01, 0xFFFFFFFF), FrameCodec::DecodeError::makePayloadTooLarge(0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    RecordedConnection fresh;
    const auto& ended = fresh.closes;
    fresh.start();
    fresh.deliver(c.header);
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(ended[0] && ended[0]->decodeError());
    EXPECT_EQ(*ended[0]->decodeError(), c.expected);
    // After a bad header the start of the next frame is unknown, so no further read is posted.
    EXPECT_FALSE(fresh.stream->hasPendingReceive());
  }
}

TEST_F(FramedConnectionTest, LargestPayloadIsReadNotRefused) {
  start();
  // The header goes in alone so that the check between the two deliveries covers the length
  // decision by itself. 0x800000 is accepted, while 0x800001 is refused in the test above.
  deliver(rawHeader(rawValue(FrameType::fileData), 0x800000));
  EXPECT_TRUE(closes.empty());
  deliver(filled(0x800000));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 0x800000u);
}

TEST_F(FramedConnectionTest, VideoArrivalIsCountedAsReceivedBeforeOpening) {
  start();
  const SecretBytes receiveKey = testKey(3);
  connection->startSealing(testKey(4), receiveKey);
  deliver(rawFrame(FrameType::screenVideo, ChaChaPoly::seal(receiveKey.view(), filled(100))));
  deliver(rawFrame(FrameType::cameraVideo, ChaChaPoly::seal(receiveKey.view(), filled(7))));
  deliver(rawFrame(FrameType::microphoneAudio, ChaChaPoly::seal(receiveKey.view(), filled(7))));
  using P = std::pair<FrameType, std::int64_t>;
  // Counts cover the payload as it arrived, still sealed and without the header: 100 + 28 = 128
  // and 7 + 28 = 35. The microphone frame is delivered but not counted.
  EXPECT_EQ(media, (std::vector<P>{{FrameType::screenVideo, 128}, {FrameType::cameraVideo, 35}}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, filled(100));
}

TEST_F(FramedConnectionTest, SendMediaLimitAndAccounting) {
  start();
  // Bytes stay queued until the stream reports the send complete, so holding completions keeps the
  // totals still while they are checked.
  stream->holdSendCompletions(true);
  const Frame frame{FrameType::screenVideo, filled(10)};
  ASSERT_TRUE(connection->sendMedia(frame, 0)); // q = 0 <= 0
  EXPECT_EQ(connection->queuedBytes(FrameType::screenVideo), 15);
  EXPECT_EQ(connection->queuedBytes(FrameType::cameraVideo), 0);
  // The limit is compared with what is already queued, not with the total after adding the frame.
  // With 15 bytes queued, 14 refuses and 15 accepts, which brings the queue to 30. The refusal
  // comes first so that it is tested against exactly 15.
  struct Case {
    std::int64_t limit;
    bool accepted;
  } cases[] = {{14, false}, {15, true}};
  for (const auto& c : cases)
    EXPECT_EQ(connection->sendMedia(frame, c.limit), c.accepted);
  EXPECT_EQ(connection->queuedBytes(FrameType::screenVideo), 30);
  connection->startSealing(testKey(1), testKey(2));
  ASSERT_TRUE(connection->sendMedia(frame, 1000));
  // The queue counts wire bytes, so the sealed frame adds 5 + 10 + 28 = 43 to the 30 left by the
  // two plaintext ones. Completion must subtract the same amounts for the total to return to 0.
  EXPECT_EQ(connection->queuedBytes(FrameType::screenVideo), 30 + 43);
  stream->completeHeldSends();
  sim.runUntilIdle();
  EXPECT_EQ(connection->queuedBytes(FrameType::screenVideo), 0);
  EXPECT_TRUE(closes.empty());
}

TEST_F(FramedConnectionTest, SendCompletionsAfterCloseStillCountDown) {
  start();
  stream->holdSendCompletions(true);
  ASSERT_TRUE(connection->sendMedia(Frame{FrameType::cameraVideo, filled(20)}, 100));
  stream->injectState(State::failed, std::make_error_code(std::errc::connection_reset));
  stream->holdSendCompletions(false);
  // The failure has been injected but the scheduler has not run, so the frame still counts in
  // full: 20 + 5 = 25.
  EXPECT_EQ(connection->queuedBytes(FrameType::cameraVideo), 25);
  sim.runUntilIdle();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(connection->sendMedia(Frame{FrameType::cameraVideo, filled(1)}, 100));
  // The close aborted the held send; its completion (an error) still counts down and does not
  // report a second close.
  EXPECT_EQ(connection->queuedBytes(FrameType::cameraVideo), 0);
  EXPECT_EQ(closes.size(), 1u);
}

// Waiting ends the connection just as failure does, so a link with no route is reported at once
// instead of being retried. Cancellation is a deliberate end: it reports no error, even though one
// is passed with the state here.
TEST_F(FramedConnectionTest, StreamStatesEndTheConnection) {
  const auto noRoute = std::make_error_code(std::errc::network_unreachable);
  struct Case {
    State state;
    std::optional<LinkError> expected;
  } cases[] = {{State::waiting, LinkError(noRoute)},
               {State::failed, LinkError(noRoute)},
               {State::cancelled, std::nullopt}};
  for (const auto& c : cases) {
    RecordedConnection fresh;
    const auto& ended = fresh.closes;
    // Keeps the stream from becoming ready by itself, so that the injected states are the first
    // ones the connection sees and readyCount can stay at 0.
    fresh.stream->setStartsReady(false);
    fresh.connection->start();
    fresh.stream->injectState(State::setup);
    fresh.run();
    EXPECT_TRUE(ended.empty());
    fresh.stream->injectState(c.state, noRoute);
    fresh.stream->injectState(State::ready); // too late: the connection has finished
    fresh.run();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], c.expected);
    EXPECT_EQ(fresh.readyCount, 0);
    EXPECT_FALSE(fresh.connection->isOpen());
  }
}

// Whichever event ends the connection first fixes the reported result; later errors neither
// replace it nor cause a second report.
TEST_F(FramedConnectionTest, OnCloseRunsOnceWhateverEndsIt) {
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const auto pipe = std::make_error_code(std::errc::broken_pipe);
  enum class Step {
    cancelTwice,
    readErrorThenSendError,
    sendErrorThenReadError,
    closeInsideOnFrame
  };
  struct Case {
    Step step;
    std::optional<LinkError> expected;
  } cases[] = {{Step::cancelTwice, std::nullopt},
               {Step::readErrorThenSendError, LinkError(reset)},
               {Step::sendErrorThenReadError, LinkError(pipe)},
               {Step::closeInsideOnFrame, std::nullopt}};
  for (const auto& c : cases) {
    RecordedConnection fresh;
    const auto& ended = fresh.closes;
    auto& localStream = fresh.stream;
    auto& conn = fresh.connection;
    int framesSeen = 0;
    fresh.start();
    switch (c.step) {
    case Step::cancelTwice:
      localStream->cancel();
      localStream->cancel();
      break;
    case Step::readErrorThenSendError:
      localStream->failReceive(reset);
      // Running here lets the read error finish the connection before the send fault is set up.
      // Without it the order of the two errors would not be settled. The next case does the same
      // the other way round.
      fresh.run();
      localStream->failSends(pipe);
      conn->send(Frame{FrameType::control, toBytes("x")});
      break;
    case Step::sendErrorThenReadError:
      localStream->failSends(pipe);
      conn->send(Frame{FrameType::control, toBytes("x")});
      fresh.run();
      localStream->failReceive(reset);
      break;
    case Step::closeInsideOnFrame:
      // Replaces the recording callback, so frames are counted here instead. Both frames are given
      // to the stream before the run below, yet the cancel made while handling the first must keep
      // the second from being delivered.
      conn->onFrame = [&](Frame) {
        ++framesSeen;
        localStream->cancel();
      };
      localStream->deliver(rawFrame(FrameType::control, toBytes("a")));
      localStream->deliver(rawFrame(FrameType::control, toBytes("b")));
      break;
    }
    fresh.run();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], c.expected);
    if (c.step == Step::closeInsideOnFrame) {
      EXPECT_EQ(framesSeen, 1);
    }
  }
}

TEST_F(FramedConnectionTest, CloseAfterSendsTheLastMessageThenCancels) {
  start();
  connection->startSealing(testKey(1), testKey(2));
  // Holding the completion opens a gap between the last message leaving and the close, so the test
  // can see that the cancel waits for it.
  stream->holdSendCompletions(true);
  const ControlMessage bye = ControlMessage::Bye{};
  connection->closeAfter(bye);
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 1u);
  EXPECT_EQ(stream->sentMessages()[0].size(), 5 + ControlCoding::encode(bye).size() + 28);
  EXPECT_EQ(stream->cancelCount(), 0u);
  EXPECT_TRUE(connection->isOpen()); // closing waits for the stream
  stream->completeHeldSends();
  sim.runUntilIdle();
  EXPECT_TRUE(stream->isCancelled());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].has_value());
}

TEST_F(FramedConnectionTest, CloseAfterOnAFinishedConnectionOnlyCancels) {
  start();
  stream->injectState(State::failed, std::make_error_code(std::errc::timed_out));
  sim.runUntilIdle();
  // The failure may already have cancelled the stream, so the count is taken as a baseline and
  // only the one extra cancel is checked.
  const auto cancels = stream->cancelCount();
  connection->closeAfter(toBytes("{}"));
  sim.runUntilIdle();
  EXPECT_TRUE(stream->sentMessages().empty());
  EXPECT_EQ(stream->cancelCount(), cancels + 1);
  EXPECT_EQ(closes.size(), 1u);
}

TEST_F(FramedConnectionTest, CloseAfterAnUnencodableMessageCancelsAtOnce) {
  start();
  // An empty optional means there is no message to wait for, so the connection cancels directly
  // and reports a close without an error.
  connection->closeAfter(std::nullopt);
  sim.runUntilIdle();
  EXPECT_TRUE(stream->sentMessages().empty());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].has_value());
}

// A frame that cannot be sealed must not fall back to plaintext. It is dropped, the media calls
// return false, and the connection stays open; only the empty frame, which needs no key, reaches
// the stream.
TEST_F(FramedConnectionTest, AnUnsealableFrameIsDroppedNotSent) {
  start();
  connection->startSealing(SecretBytes(5), testKey(2)); // a key of the wrong length
  connection->send(Frame{FrameType::control, toBytes("x")});
  EXPECT_FALSE(connection->sendMedia(Frame{FrameType::screenVideo, filled(3)}, 100));
  EXPECT_FALSE(connection->sendPaced(Frame{FrameType::screenVideo, filled(3)}, 100, 1024));
  connection->send(Frame{FrameType::control, {}}); // empty payloads are never sealed
  sim.runUntilIdle();
  ASSERT_EQ(stream->sentMessages().size(), 1u);
  EXPECT_EQ(stream->sentMessages()[0].size(), 5u);
  EXPECT_TRUE(closes.empty());
}

TEST_F(FramedConnectionTest, DroppingTheConnectionSilencesLateEvents) {
  start();
  // Replaces the recording handler, so a late close fails the test directly. The fixture still
  // holds the stream, which lets events arrive after the connection is gone.
  connection->onClose = [](const std::optional<LinkError>&) { FAIL() << "no close after drop"; };
  const auto framesBefore = frames.size();
  connection.reset();
  // A well-formed frame that a live connection would hand on.
  stream->deliver(rawFrame(FrameType::control, toBytes("late")));
  stream->injectState(State::failed, std::make_error_code(std::errc::timed_out));
  sim.runUntilIdle();
  EXPECT_EQ(frames.size(), framesBefore) << "a frame arrived after the drop";
}

// A host and a device connection joined by an in-memory stream pair, both started and sealing
// with each other's keys; the frames each side receives are recorded.
struct SealedPair {
  explicit SealedPair(bool hostAcceptsFragments = true) {
    auto [hostEnd, deviceEnd] =
        MemoryStream::makePair(sim.makeQueue("host"), sim.makeQueue("device"));
    host = FramedConnection::create(hostEnd);
    device = FramedConnection::create(deviceEnd);
    // The callbacks capture this, so a pair must stay where it was built: a copied or moved one
    // would still record into the old object.
    device->onFrame = [this](Frame f) { atDevice.push_back(std::move(f)); };
    host->onFrame = [this](Frame f) { atHost.push_back(std::move(f)); };
    host->acceptsFragments = hostAcceptsFragments;
    host->start();
    device->start();
    sim.runUntilIdle();
    // The keys mirror each other: the host sends with key 1 and the device receives with it, and
    // key 2 serves the other direction. Swapping one side's arguments would make the payloads
    // unreadable.
    host->startSealing(testKey(1), testKey(2));
    device->startSealing(testKey(2), testKey(1));
  }

  // Declared first so that it is destroyed last, after the connections whose streams use its
  // queues. The tests also unpack the members by position, so their order must match the bindings
  // there.
  SimScheduler sim;
  std::shared_ptr<FramedConnection> host;
  std::shared_ptr<FramedConnection> device;
  std::vector<Frame> atDevice;
  std::vector<Frame> atHost;
};

// Header, nonce, ciphertext and tag share one buffer: the largest payload that fits sealed
// arrives whole and opened in place, one byte more is never sent, and the connection stays up.
TEST(FramedConnectionPair, SealedFramesAtTheSizeLimit) {
  SealedPair pair;
  auto& [sim, host, device, atDevice, atHost] = pair;
  const auto largest = static_cast<std::size_t>(FrameCodec::maxPayloadSize) - ChaChaPoly::overhead;
  Bytes video(largest);
  // The product alone repeats every 256 bytes. Adding the 64 KiB block number makes neighbouring
  // blocks differ, so a misplaced block would be noticed.
  for (std::size_t i = 0; i < video.size(); ++i)
    video[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
  // The queue limit is far above what is sent, so only the payload size can cause a refusal.
  ASSERT_TRUE(host->sendMedia(Frame{FrameType::screenVideo, video}, 1 << 30));
  Bytes tooLarge(largest + 1, 1);
  EXPECT_FALSE(host->sendMedia(Frame{FrameType::screenVideo, tooLarge}, 1 << 30));
  ASSERT_TRUE(host->sendMedia(Frame{FrameType::returnAudio, filled(64)}, 1 << 30));
  sim.runUntilIdle();
  ASSERT_EQ(atDevice.size(), 2u);
  EXPECT_EQ(atDevice[0].type, FrameType::screenVideo);
  // Compared as a plain condition, so a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(atDevice[0].payload == video);
  EXPECT_EQ(atDevice[1], (Frame{FrameType::returnAudio, filled(64)}));
  EXPECT_TRUE(host->isOpen());
  EXPECT_TRUE(device->isOpen());
}

TEST(FramedConnectionPair, SealedFramesAndFragmentsRoundTrip) {
  SealedPair pair(/*hostAcceptsFragments=*/false);
  auto& [sim, host, device, atDevice, atHost] = pair;
  Bytes video(100'000);
  for (std::size_t i = 0; i < video.size(); ++i)
    video[i] = static_cast<std::uint8_t>(i * 7);
  host->send(Frame{FrameType::control, toBytes("{\"welcome\":{}}")});
  // The payload is over six times the 16384 passed here, yet the device must receive it as one
  // frame, and before the audio frame sent after it.
  ASSERT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, video}, 6'000'000, 16384));
  ASSERT_TRUE(host->sendMedia(Frame{FrameType::returnAudio, filled(300)}, 1'000'000));
  device->send(Frame{FrameType::input, toBytes("{\"key\":1}")});
  sim.runUntilIdle();
  ASSERT_EQ(atDevice.size(), 3u);
  EXPECT_EQ(atDevice[0], (Frame{FrameType::control, toBytes("{\"welcome\":{}}")}));
  EXPECT_EQ(atDevice[1], (Frame{FrameType::screenVideo, video}));
  EXPECT_EQ(atDevice[2], (Frame{FrameType::returnAudio, filled(300)}));
  ASSERT_EQ(atHost.size(), 1u);
  // Each side has by now opened a sealed frame from the other, which is what sets this; calling
  // startSealing() alone does not.
  EXPECT_TRUE(host->peerSeals());
  EXPECT_TRUE(device->peerSeals());
  EXPECT_EQ(host->queuedBytes(FrameType::screenVideo), 0);
}

} // namespace
} // namespace tamberlyn::test
