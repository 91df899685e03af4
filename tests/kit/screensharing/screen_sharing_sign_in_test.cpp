/*
 * Drives the sign-in without a network: the tests feed it server bytes and collect what it sends
 * through a hook. A normal run goes through version, security type, challenge, result and
 * ServerInit, with the client replying to the first three and then sending one more byte once the
 * result is zero. The tests check that chunk borders do not matter, which failure each early end
 * gives, and when the deadline and the permission hook take effect. Once signed in, later bytes or
 * failures change nothing.
 */
#include "kit/screensharing/screen_sharing_sign_in.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Failure = ScreenSharingClient::Failure;

// Numbers go on the wire with the high byte first: 1280 is sent as 05 00.
Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Takes the left side by value and appends to it, so a chain of pieces reads in the order of the
// message.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view t) {
  return toBytes(t);
}

// A server's side up to the answer (L = 16, an odd modulus).
Bytes challenge() {
  Bytes p(16, 0x11);
  p[0] = 0x80;
  p[15] = 0x01;
  // After the version come a count of two, the types 2 and 30, generator 2, key length 16, the
  // modulus and the server's key: 51 bytes in all. Offering type 2 first shows that the client
  // picks 30 by value, not by position.
  return text("RFB 003.889\n") + Bytes{2, 2, 30} + u16(2) + u16(16) + p + Bytes(16, 0x22);
}

struct Conversation {
  // One entry for each call of the send hook, so the tests can check the number of messages as
  // well as their content.
  std::vector<Bytes> sent;
  std::unique_ptr<ScreenSharingSignIn> signIn;
};

Conversation start(bool mayAnswer = true) {
  Conversation run;
  ScreenSharingSignIn::Hooks hooks;
  auto* sent = &run.sent;
  hooks.send = [sent](Bytes bytes) { sent->push_back(std::move(bytes)); };
  hooks.trace = [](std::string_view) {};
  // Decides whether the password may go to this listener; the tests set the reply once for the
  // whole conversation.
  hooks.mayAnswer = [mayAnswer] { return mayAnswer; };
  hooks.awaitingResult = [] {};
  run.signIn =
      std::make_unique<ScreenSharingSignIn>("anna", SecretBytes(asBytes("pw")), std::move(hooks));
  return run;
}

// However the server's bytes are split, the sign-in says and sends the same; what follows
// ServerInit in the same chunk or later is never read.
TEST(ScreenSharingSignIn, SameOutcomeWhateverTheSplit) {
  // A zero result, then width, height, 16 bytes of pixel format and a name with its length. The 40
  // bytes of 0xEE lie beyond the end of ServerInit.
  const Bytes server = challenge() + u32(0) + u16(1280) + u16(800) + Bytes(16, 0) + u32(3) +
                       text("abc") + Bytes(40, 0xEE);
  // All at once, byte by byte, and in sevens, which fall across field borders. The 122 bytes leave
  // a last piece of 3, hence the minimum below.
  for (std::size_t chunk : {server.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    Conversation run = start();
    for (std::size_t at = 0; at < server.size(); at += chunk)
      run.signIn->receive(ByteView(server).subspan(at, std::min(chunk, server.size() - at)));
    ASSERT_TRUE(run.signIn->signedIn());
    EXPECT_EQ(run.signIn->width(), 1280);
    EXPECT_EQ(run.signIn->height(), 800);
    ASSERT_EQ(run.sent.size(), 4u);
    EXPECT_EQ(run.sent[0], text("RFB 003.889\n"));
    EXPECT_EQ(run.sent[1], Bytes{30});
    EXPECT_EQ(run.sent[2].size(), 128u + 16u);
    EXPECT_EQ(run.sent[3], Bytes{1});
    run.signIn->receive(u32(0));
    run.signIn->fail(Failure::closed());
    EXPECT_TRUE(run.signIn->signedIn());
    EXPECT_EQ(run.sent.size(), 4u);
  }
}

TEST(ScreenSharingSignIn, ReasonsAndTheirLimits) {
  // The longest reason that is still read; a length of 65536 ends the sign-in at once with an
  // empty reason.
  const std::string longest(65535, 'r');
  struct Case {
    const char* what;
    Bytes server;
    bool closeAfter;
    // A close in the middle of a reason depends on what came before: with no types offered it
    // counts as closed, but after a nonzero result the refusal stands, with an empty reason. In
    // the control character case, C2 85 is a single character, so 14 bytes become 13.
    Failure expected;
  } cases[] = {
      {"no types, a reason", text("RFB 003.889\n") + Bytes{0} + u32(2) + text("no"), false,
       Failure::refused("no")},
      {"no types, reason of 65,535 bytes: its first 200 characters",
       text("RFB 003.889\n") + Bytes{0} + u32(65535) + text(longest), false,
       Failure::refused(std::string(200, 'r'))},
      {"refused, control characters shown as '?'",
       challenge() + u32(1) + u32(14) + text("\x1b[2J\nno\rpe\x7f\xc2\x85."), false,
       Failure::refused("?[2J?no?pe??.")},
      {"no types, reason too long: not read", text("RFB 003.889\n") + Bytes{0} + u32(65536), false,
       Failure::refused({})},
      {"no types, the reason cut off", text("RFB 003.889\n") + Bytes{0} + u32(9) + text("cut"),
       true, Failure::closed()},
      {"refused, the reason cut off", challenge() + u32(1) + u32(9) + text("cut"), true,
       Failure::refused({})},
      {"refused, malformed UTF-8 replaced", challenge() + u32(2) + u32(3) + Bytes{'o', 0xFF, 'k'},
       false, Failure::refused("o\xEF\xBF\xBDk")},
      {"closed before the result", challenge(), true, Failure::closed()},
      {"name too long", challenge() + u32(0) + u16(1) + u16(1) + Bytes(16, 0) + u32(65537), false,
       Failure::unsupported()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation run = start();
    run.signIn->receive(c.server);
    if (c.closeAfter)
      run.signIn->fail(Failure::closed());
    ASSERT_TRUE(run.signIn->failure());
    EXPECT_EQ(*run.signIn->failure(), c.expected);
    EXPECT_EQ(run.signIn->failure()->description(), c.expected.description());
  }
  // A refusal without a reason is shown to the user as wrong credentials.
  EXPECT_EQ(Failure::refused({}).description(), ScreenSharingClient::wrongCredentialsMessage);
  EXPECT_STREQ(Failure::closed().what(), "Screen sharing on this computer closed the connection.");
}

TEST(ScreenSharingSignIn, ResultDeadlineCountsOnlyWhileTheResultIsAwaited) {
  Conversation run = start();
  run.signIn->resultDeadlinePassed(); // still reading the version: no effect
  EXPECT_FALSE(run.signIn->finished());
  run.signIn->receive(challenge());
  // The whole challenge has been answered, so from here the deadline counts, and its passing is
  // reported like a refusal without a reason.
  ASSERT_TRUE(run.signIn->awaitingResult());
  run.signIn->resultDeadlinePassed();
  EXPECT_EQ(run.signIn->failure(), Failure::refused({}));
}

TEST(ScreenSharingSignIn, AListenerThatMayNotHaveThePasswordGetsNoAnswer) {
  // The hook says no, so the sign-in stops when the challenge is complete and before the 144-byte
  // answer is sent.
  Conversation run = start(false);
  run.signIn->receive(challenge());
  EXPECT_EQ(run.signIn->failure(), Failure::notAvailable());
  EXPECT_EQ(run.sent.size(), 2u); // version and type only
}

} // namespace
} // namespace tamberlyn
