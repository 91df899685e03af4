// The status record, its checker and encoder, the outcome texts and the protocol's frames.
#include "host/helper/helper_protocol.h"
#include "host/helper/helper_status.h"

#include <gtest/gtest.h>
#include <string>

namespace tamberlyn {
namespace {

// Bytes run seed, seed+1 and so on, wrapping past 255, so one seed gives the same challenge each
// time and seeds 1 and 2 differ in every position.
Bytes challengeOf(std::uint8_t seed) {
  Bytes bytes(HelperServiceStatus::challengeLength);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// Goes through the program's own JSON coding, so the texts built by hand below spell bytes the
// same way the encoder under test does.
std::string base64(const Bytes& bytes) {
  return JsonCoding<Bytes>::encode(bytes).get<std::string>();
}

// A status reply as text, padded with spaces inside the object to exactly `size` bytes.
Bytes statusText(const std::string& fields, std::size_t size = 0) {
  std::string text = "{" + fields + "}";
  // The spaces go in right after the opening brace, where JSON allows whitespace, so a padded
  // reply differs from the short one in length alone. A `size` no larger than the text, such as
  // the default 0, adds nothing.
  if (size > text.size())
    text.insert(1, size - text.size(), ' ');
  return Bytes(text.begin(), text.end());
}

// `extra` lands after the challenge's closing quote and before the brace, so it must bring its own
// leading comma, as in `,"more":[1,2]`.
std::string goodFields(const Bytes& challenge, const std::string& extra = "") {
  return "\"protocolVersion\":1,\"bundleBuild\":7,\"role\":\"administration\",\"challenge\":\"" +
         base64(challenge) + "\"" + extra;
}

// Rows mostly change one thing from the good reply, so a wrong result points at one check. The row
// that breaks both version and challenge is there to pin the order: it must read as invalidReply,
// while version 2 with the right challenge reads as incompatible.
TEST(HelperStatusTest, VerifiesRepliesInTheCheckOrder) {
  const Bytes challenge = challengeOf(1);
  const Bytes other = challengeOf(2);
  const auto c = base64(challenge);
  struct Case {
    const char* name;
    std::optional<Bytes> reply;
    std::optional<HelperCallFailure> expected;
  };
  const auto invalid = HelperCallFailure::invalidReply;
  // An empty `expected` means the reply is accepted. An empty `reply` stands for a call that
  // brought nothing back, which must count as invalid rather than be dereferenced.
  const Case cases[] = {
      {"good", statusText(goodFields(challenge)), std::nullopt},
      {"exactly 1024 bytes", statusText(goodFields(challenge), 1024), std::nullopt},
      {"1025 bytes", statusText(goodFields(challenge), 1025), invalid},
      {"extra key", statusText(goodFields(challenge, ",\"more\":[1,2]")), std::nullopt},
      {"no reply", std::nullopt, invalid},
      {"not JSON", statusText("\"protocolVersion\":"), invalid},
      {"missing role",
       statusText("\"protocolVersion\":1,\"bundleBuild\":7,\"challenge\":\"" + c + "\""), invalid},
      {"version 2",
       statusText("\"protocolVersion\":2,\"bundleBuild\":7,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  c + "\""),
       HelperCallFailure::incompatible},
      {"role case",
       statusText("\"protocolVersion\":1,\"bundleBuild\":7,\"role\":\"Administration\","
                  "\"challenge\":\"" +
                  c + "\""),
       invalid},
      {"build 0",
       statusText("\"protocolVersion\":1,\"bundleBuild\":0,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  c + "\""),
       invalid},
      {"negative build",
       statusText("\"protocolVersion\":1,\"bundleBuild\":-3,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  c + "\""),
       invalid},
      {"another call's challenge", statusText(goodFields(other)), invalid},
      {"short challenge",
       statusText("\"protocolVersion\":1,\"bundleBuild\":7,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  base64(Bytes(challenge.begin(), challenge.end() - 1)) + "\""),
       invalid},
      // A wrong challenge is decided before a wrong version.
      {"version 2 and wrong challenge",
       statusText("\"protocolVersion\":2,\"bundleBuild\":7,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  base64(other) + "\""),
       invalid},
      {"fractional version",
       statusText("\"protocolVersion\":1.5,\"bundleBuild\":7,\"role\":\"administration\","
                  "\"challenge\":\"" +
                  c + "\""),
       invalid},
  };
  // These two rows are found by index, so new rows belong after them. The size check also catches
  // good fields that have grown past 1024 bytes: padding would then add nothing and the rows would
  // no longer sit on the two sides of the limit.
  ASSERT_EQ(cases[1].reply->size(), 1024u);
  ASSERT_EQ(cases[2].reply->size(), 1025u);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The expected challenge is the one from seed 1 in every row, so a reply built from seed 2 is
    // well formed and still refused.
    EXPECT_EQ(verifyHelperStatusReply(test.reply, challenge), test.expected);
  }
}

// A reply is made only for a 32-byte challenge and a version text that is wholly a positive
// decimal number fitting a signed 64-bit integer. Anything else gives no reply at all, not one
// with a default build.
TEST(HelperStatusTest, EncodesOnlyGoodChallengesAndBuilds) {
  const Bytes challenge = challengeOf(9);
  // `build` is the number expected in the reply; when it is empty, no reply may be made.
  struct Case {
    std::size_t challengeLength;
    std::optional<std::string_view> version;
    std::optional<std::int64_t> build;
  };
  // Each refused row breaks a single condition. The last two sit on the integer limit:
  // 9223372036854775807 is INT64_MAX and passes, one more overflows and is refused. A leading plus
  // sign is accepted, so "+7" gives 7, but a plus with no digits is not.
  const Case cases[] = {
      {32, "34", 34},
      {32, "+7", 7},
      {31, std::string_view("34"), std::nullopt},
      {33, "34", std::nullopt},
      {32, std::nullopt, std::nullopt},
      {32, "", std::nullopt},
      {32, "0", std::nullopt},
      {32, "-4", std::nullopt},
      {32, "12a", std::nullopt},
      {32, "1.5", std::nullopt},
      {32, " 5", std::nullopt},
      {32, "+", std::nullopt},
      {32, "9223372036854775808", std::nullopt},
      {32, "9223372036854775807", INT64_MAX},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.version.value_or("<none>")) + " / " +
                 std::to_string(test.challengeLength));
    // Resizing cuts the last byte for 31 and appends a zero for 33. At 32 the bytes stay equal to
    // `challenge`, which the check below relies on.
    Bytes given = challengeOf(9);
    given.resize(test.challengeLength);
    const auto reply = helperStatusReply(given, test.version);
    // A failed ASSERT leaves the test, so past this line `reply` and `test.build` are both set or
    // both empty, and `*test.build` further down always has a value.
    ASSERT_EQ(reply.has_value(), test.build.has_value());
    if (!reply)
      continue;
    // The encoder's output is passed to the checker, so the two cannot drift apart on field names,
    // version or role without failing here.
    EXPECT_EQ(verifyHelperStatusReply(reply, challenge), std::nullopt);
    const auto status = JsonCoding<HelperServiceStatus>::decode(parseJson(*reply));
    EXPECT_EQ(status.bundleBuild, *test.build);
    EXPECT_EQ(status.protocolVersion, 1);
    EXPECT_EQ(status.role, "administration");
  }
}

// The sentence depends first on whether the request was sent. Before sending, the failure picks
// the text; after sending, the three failures tried here all read as unconfirmed. An acknowledged
// call has no message.
TEST(HelperStatusTest, ResultsReadAsTheirSentences) {
  using F = HelperCallFailure;
  const std::string unverified(HelperCallResult::unverifiedReplyMessage);
  const std::string unavailable(HelperCallResult::unavailableMessage);
  const std::string unconfirmed(HelperCallResult::unconfirmedMessage);
  struct Case {
    HelperCallResult result;
    std::optional<std::string> message;
  };
  // Compare the two `cancelled` rows: not sent gives the cancelled sentence, unconfirmed gives the
  // unconfirmed one, because by then the request may have taken effect. The `identity` rows differ
  // in the same way.
  const Case cases[] = {
      {HelperCallResult::notSent(F::invalidReply), unverified},
      {HelperCallResult::notSent(F::incompatible), unverified},
      {HelperCallResult::notSent(F::identity), std::string(HelperCallResult::identityMessage)},
      {HelperCallResult::notSent(F::cancelled), std::string(HelperCallResult::cancelledMessage)},
      {HelperCallResult::notSent(F::unavailable), unavailable},
      {HelperCallResult::notSent(F::interrupted), unavailable},
      {HelperCallResult::notSent(F::invalidated), unavailable},
      {HelperCallResult::notSent(F::timedOut), unavailable},
      {HelperCallResult::unconfirmed(F::reportedFailure), unconfirmed},
      {HelperCallResult::unconfirmed(F::cancelled), unconfirmed},
      {HelperCallResult::unconfirmed(F::identity), unconfirmed},
      {HelperCallResult::acknowledged(), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(describe(test.result));
    EXPECT_EQ(test.result.message(), test.message);
  }
}

// The user and password hold quotes, a backslash and a newline, all of which JSON has to escape,
// so an encoder that pasted them in raw would break the decode. `plain` has neither, which checks
// that absent fields come back absent.
TEST(HelperProtocolTest, RequestsSurviveTheirFramesAndThePasswordStaysOutOfPlainText) {
  HelperRequest restart;
  restart.method = HelperMethod::restartWithUser;
  restart.user = "ada \"quoted\"";
  restart.password = SecretBytes(asBytes("pa\"ss\\word\n"));
  HelperRequest sync;
  sync.method = HelperMethod::syncAccess;
  sync.accessFile = Bytes{'{', '}'};
  HelperRequest update;
  update.method = HelperMethod::updateAppFromPath;
  update.path = "/home/ada/Applications/Tamberlyn Host";
  HelperRequest status;
  status.challenge = challengeOf(3);
  HelperRequest plain;
  plain.method = HelperMethod::restartWithUser;

  for (const auto* request : {&restart, &sync, &update, &status, &plain}) {
    SCOPED_TRACE(std::string(helperMethodName(request->method)));
    const auto frame = encodeHelperRequestFrame(*request);
    // Each request gets its own reader, since a reader holds the state of the frame it is
    // collecting.
    HelperFrameReader reader(maximumHelperRequestSize);
    // Fed one byte at a time: the reader never needs a whole frame at once.
    for (std::size_t i = 0; i < frame.size(); ++i)
      ASSERT_EQ(reader.feed(ByteView(frame.data() + i, 1)), 1u);
    ASSERT_EQ(reader.state(), HelperFrameReader::State::frame);
    // The body taken from the reader no longer has the length header, so it can go straight to the
    // decoder.
    const auto body = reader.takeFrame();
    const auto decoded = decodeHelperRequest(body.view());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->method, request->method);
    EXPECT_EQ(decoded->challenge, request->challenge);
    EXPECT_EQ(decoded->accessFile, request->accessFile);
    EXPECT_EQ(decoded->path, request->path);
    EXPECT_EQ(decoded->user, request->user);
    // Presence is compared first because the contents can only be read when both sides have a
    // password. EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not try to print the two
    // values on a mismatch.
    ASSERT_EQ(decoded->password.has_value(), request->password.has_value());
    if (request->password) {
      EXPECT_TRUE(*decoded->password == *request->password);
    }
    // The searched text is the start of the password as JSON would escape it, `pa\"ss`. Searching
    // for the unescaped form would miss a password sent as an ordinary JSON string.
    const std::string text(body.view().begin(), body.view().end());
    EXPECT_EQ(text.find("pa\\\"ss"), std::string::npos); // only Base64 of the password travels
  }
}

// Passing false as the second argument makes the decoder keep the fact that a password was given
// while leaving its contents out: the optional is set, but empty. The other fields decode as
// usual.
TEST(HelperProtocolTest, APasswordNoRestartCanUseIsNeverDecoded) {
  HelperRequest restart;
  restart.method = HelperMethod::restartWithUser;
  restart.user = "ada";
  restart.password = SecretBytes(asBytes("secret"));
  const auto frame = encodeHelperRequestFrame(restart);
  // No frame reader is used here, so the header has to be skipped by hand. The view points into
  // `frame`, which must stay alive while it is decoded.
  const auto body = ByteView(frame.view()).subspan(helperFrameHeaderSize);
  const auto decoded = decodeHelperRequest(body, false);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->user, "ada");
  // It was given, so the restart is refused as one with a password, but nothing of it was read.
  ASSERT_TRUE(decoded->password);
  EXPECT_TRUE(decoded->password->empty());
  // The opposite case: with no password in the request the optional stays unset, so a plain
  // restart can still be told from one whose password was dropped.
  HelperRequest plain;
  plain.method = HelperMethod::restartWithUser;
  const auto plainFrame = encodeHelperRequestFrame(plain);
  const auto plainDecoded =
      decodeHelperRequest(ByteView(plainFrame.view()).subspan(helperFrameHeaderSize), false);
  ASSERT_TRUE(plainDecoded);
  EXPECT_FALSE(plainDecoded->password);
}

// The header is four bytes, most significant first, and the length is judged as soon as they are
// in. With a limit of 16, a length of 17 is refused although no body byte has arrived, while 16
// waits for more.
TEST(HelperProtocolTest, FrameReaderRefusesBadHeadersBeforeAllocating) {
  struct Case {
    Bytes input;
    std::size_t limit;
    HelperFrameReader::State state;
  };
  // {0, 1, 0, 1} announces 65537 bytes, over the reply limit. In the row with two trailing zeros
  // the frame is complete after six bytes, and the leftovers do not disturb its state.
  const Case cases[] = {
      {{0, 0, 0, 0}, 16, HelperFrameReader::State::empty},
      {{0, 0, 0, 17}, 16, HelperFrameReader::State::tooLarge},
      {{0xff, 0xff, 0xff, 0xff}, maximumHelperReplySize, HelperFrameReader::State::tooLarge},
      {{0, 1, 0, 1}, maximumHelperReplySize, HelperFrameReader::State::tooLarge},
      {{0, 0, 0, 16}, 16, HelperFrameReader::State::needMore},
      {{0, 0, 0, 2, '{', '}', 0, 0}, 16, HelperFrameReader::State::frame},
      {{0, 0}, 16, HelperFrameReader::State::needMore},
  };
  for (const auto& test : cases) {
    HelperFrameReader reader(test.limit);
    reader.feed(test.input);
    EXPECT_EQ(reader.state(), test.state);
  }
  // Bytes of a second frame stay with the caller.
  HelperFrameReader reader(16);
  // Two frames of four header bytes and one body byte each. The reader takes 4 + 1 = 5 of the 10
  // bytes and reports that, so the caller knows where the next frame starts.
  const Bytes two{0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'};
  EXPECT_EQ(reader.feed(two), 5u);
  EXPECT_EQ(reader.takeFrame().exposeCopy(), Bytes{'a'});
}

// The body must be an object whose `reply` is missing, null or a string. Missing and null both
// decode to a reply without text; a number, an array or cut-off JSON gives no reply at all.
TEST(HelperProtocolTest, RepliesDecodeStrictly) {
  struct Case {
    std::string body;
    bool valid;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"{}", true, std::nullopt},
      {"{\"reply\":null}", true, std::nullopt},
      {"{\"reply\":\"The paired devices couldn't be read.\"}", true,
       "The paired devices couldn't be read."},
      {"{\"reply\":3}", false, std::nullopt},
      {"[]", false, std::nullopt},
      {"{\"reply\":", false, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.body);
    const auto reply = decodeHelperReply(asBytes(test.body));
    ASSERT_EQ(reply.has_value(), test.valid);
    if (reply) {
      EXPECT_EQ(reply->text, test.text);
    }
  }
  const auto frame = encodeHelperStatusReplyFrame(Bytes{1, 2, 3});
  const auto reply = decodeHelperReply(ByteView(frame).subspan(helperFrameHeaderSize));
  ASSERT_TRUE(reply);
  // The parentheses are needed: the preprocessor would otherwise split the braces at their commas
  // into extra macro arguments.
  EXPECT_EQ(statusBytes(*reply), (Bytes{1, 2, 3}));
  // Text that is not Base64 yields an empty optional, so an ordinary message is not mistaken for
  // status bytes.
  EXPECT_EQ(statusBytes(HelperReply{"not base64!"}), std::nullopt);
}

} // namespace
} // namespace tamberlyn
