/*
 * Runs the client's side of the RFB sign-in as a state machine that touches no socket: bytes come
 * in through receive() and replies leave through the hooks. receive() collects input until the
 * current state's need_ bytes are there and hands exactly those to step(). step() handles them and
 * either names the next state and size through expect() or finishes through end(). The owner can
 * also finish it from outside with fail() or resultDeadlinePassed(). Once done or failed, it
 * ignores further input and keeps its outcome.
 */
#include "kit/screensharing/screen_sharing_sign_in.h"

#include "kit/screensharing/screen_sharing_credentials.h"
#include "kit/security/unicode_text.h"

#include <algorithm>
#include <charconv>

namespace tamberlyn {

namespace {

constexpr std::string_view versionPrefix = "RFB ";
constexpr std::uint8_t clientInitShared = 1;
constexpr std::size_t serverInitLength = 24;

std::uint16_t u16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t u32(ByteView bytes, std::size_t at) {
  // The casts matter for the top byte: it would otherwise be promoted to int, and 0x80 or more
  // shifted by 24 does not fit there.
  return (static_cast<std::uint32_t>(bytes[at]) << 24) |
         (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

// UTF-8 with every malformed byte replaced.
// The server's text for a trace line or a refusal: decoded text with control characters shown
// as '?', so that a hostile server cannot write terminal controls or extra lines into the log or
// onto the device, and at most `limit` characters.
std::string printable(ByteView bytes, std::size_t limit = std::u32string::npos) {
  std::u32string text = unicode::decodeUtf8(toString(bytes));
  // Cut after decoding, so the limit counts code points and never splits a UTF-8 sequence.
  if (text.size() > limit)
    text.resize(limit);
  for (auto& c : text)
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
      c = U'?';
  return unicode::encodeUtf8(text);
}

void appendNumber(std::string& out, unsigned value) {
  // An unsigned of 32 bits has at most 10 digits. to_chars writes no zero byte, hence the append
  // up to result.ptr.
  char digits[16];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

} // namespace

ScreenSharingSignIn::ScreenSharingSignIn(std::string username, SecretBytes password, Hooks hooks)
    : username_(std::move(username)), password_(std::move(password)), hooks_(std::move(hooks)) {}

void ScreenSharingSignIn::receive(ByteView bytes) {
  if (finished())
    return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t used = 0;
  // One call may complete several steps or none, since TCP keeps no message borders. chunk points
  // into buffer_, so the used bytes are erased only after the loop.
  while (!finished() && buffer_.size() - used >= need_) {
    const ByteView chunk(buffer_.data() + used, need_);
    used += need_;
    step(chunk);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
  if (finished()) {
    // Whatever came after ServerInit (or after a failure) is discarded.
    buffer_.clear();
    buffer_.shrink_to_fit();
    return;
  }
  if (buffer_.size() > maximumHeldBytes)
    end(Failure::unsupported());
}

void ScreenSharingSignIn::fail(Failure failure) {
  if (finished())
    return;
  // A refusal stands even when its reason cannot be read.
  if (state_ == State::resultReasonLength || state_ == State::resultReason)
    failure = Failure::refused({});
  end(std::move(failure));
}

void ScreenSharingSignIn::resultDeadlinePassed() {
  // A deadline that fires after the result has arrived changes nothing. Silence up to it counts as
  // a refusal without a reason.
  if (state_ == State::result)
    end(Failure::refused({}));
}

void ScreenSharingSignIn::expect(State state, std::size_t count) {
  state_ = state;
  need_ = count;
  // An empty field has no bytes to wait for, so its step runs at once, inside this call. The state
  // may therefore have moved on when expect() returns; an empty screen name, for example, ends the
  // sign-in here.
  if (count == 0)
    step({});
}

void ScreenSharingSignIn::end(std::optional<Failure> failure) {
  state_ = failure ? State::failed : State::done;
  failure_ = std::move(failure);
  // Every outcome passes here, so neither the password nor a given private key outlives the
  // sign-in.
  password_.clear();
  hooks_.privateKey.reset();
}

void ScreenSharingSignIn::step(ByteView bytes) {
  switch (state_) {
  case State::version: {
    std::string line = "version ";
    line += printable(bytes);
    hooks_.trace(line);
    // Only the prefix is checked; the reply is the same clientVersion whatever number follows it.
    if (!std::equal(versionPrefix.begin(), versionPrefix.end(), bytes.begin()))
      return end(Failure::unsupported());
    hooks_.send(toBytes(clientVersion));
    return expect(State::typeCount, 1);
  }
  case State::typeCount:
    // No types on offer means that the server refuses the connection and sends a reason instead of
    // a list.
    if (bytes[0] == 0)
      return expect(State::refusalReasonLength, 4);
    return expect(State::types, bytes[0]);
  case State::types:
    if (std::find(bytes.begin(), bytes.end(), diffieHellmanType) == bytes.end())
      return end(Failure::unsupported());
    hooks_.send(Bytes{diffieHellmanType});
    return expect(State::parameters, 4);
  case State::parameters:
    // The bytes 00 02 00 80 give generator 2 and key length 128. The length sizes the next two
    // reads, so it is checked before either starts.
    generator_ = u16(bytes, 0);
    keyLength_ = u16(bytes, 2);
    if (keyLength_ < minimumKeyLength || keyLength_ > maximumKeyLength)
      return end(Failure::unsupported());
    return expect(State::modulus, keyLength_);
  case State::modulus:
    modulus_.assign(bytes.begin(), bytes.end());
    return expect(State::serverKey, keyLength_);
  case State::serverKey: {
    std::string line = "challenge g=";
    appendNumber(line, generator_);
    line += " key ";
    appendNumber(line, keyLength_);
    line += " bytes";
    hooks_.trace(line);
    // Asked before the password is used, so a no ends the sign-in with nothing derived from it
    // sent.
    if (!hooks_.mayAnswer())
      return end(Failure::notAvailable());
    auto answer = ScreenSharingCredentials::answer(generator_, modulus_, bytes, username_,
                                                   password_, hooks_.privateKey);
    password_.clear();
    hooks_.privateKey.reset();
    if (!answer)
      return end(Failure::unsupported());
    hooks_.send(std::move(*answer));
    hooks_.trace("answer sent");
    // The state must be `result` before the hook runs, because resultDeadlinePassed() acts in that
    // state alone.
    expect(State::result, 4);
    hooks_.awaitingResult();
    return;
  }
  case State::result:
    // Zero is success. Anything else is followed by a reason, read as a length and then the text.
    if (u32(bytes, 0) != 0)
      return expect(State::resultReasonLength, 4);
    hooks_.send(Bytes{clientInitShared});
    return expect(State::serverInit, serverInitLength);
  case State::serverInit: {
    width_ = u16(bytes, 0);
    height_ = u16(bytes, 2);
    // The 16 bytes between the height and this length are the pixel format, which is not used. The
    // size is stored already, but the sign-in counts as done only after the name has been read
    // too.
    const std::uint32_t nameLength = u32(bytes, 20);
    if (nameLength > maximumNameLength)
      return end(Failure::unsupported());
    return expect(State::name, nameLength);
  }
  case State::name:
    return end(std::nullopt);
  case State::refusalReasonLength:
  case State::resultReasonLength: {
    const std::uint32_t length = u32(bytes, 0);
    // An overlong reason is not read at all; the refusal still stands, with an empty reason.
    if (length > maximumReasonLength)
      return end(Failure::refused({}));
    return expect(state_ == State::refusalReasonLength ? State::refusalReason : State::resultReason,
                  length);
  }
  case State::refusalReason:
  case State::resultReason:
    return end(Failure::refused(printable(bytes, maximumShownReasonLength)));
  case State::done:
  case State::failed:
    return;
  }
}

} // namespace tamberlyn
