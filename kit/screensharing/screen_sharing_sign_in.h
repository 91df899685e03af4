#pragma once
// The sign-in conversation with the screen sharing service (RFB 3.889, security type 30), apart
// from any socket: it takes the server's bytes as they arrive and says what to send. The RFB
// client drives it over TCP; tests and the fuzz target drive it from memory.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/screensharing/screen_sharing_client.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class ScreenSharingSignIn {
public:
  using Failure = ScreenSharingClient::Failure;

  static constexpr std::string_view clientVersion = "RFB 003.889\n";
  static constexpr std::uint8_t diffieHellmanType = 30;
  static constexpr std::uint16_t minimumKeyLength = 16;
  static constexpr std::uint16_t maximumKeyLength = 1024;
  // Reasons longer than this are not read: the reason is empty.
  static constexpr std::uint32_t maximumReasonLength = 65535;
  // What is kept of a reason, in characters, control characters shown as '?': it reaches the
  // log and the device.
  static constexpr std::size_t maximumShownReasonLength = 200;
  // A longer desktop name ends the sign-in as `unsupported`.
  static constexpr std::uint32_t maximumNameLength = 64 * 1024;
  // Received bytes the sign-in has not yet consumed; more ends it as `unsupported`.
  static constexpr std::size_t maximumHeldBytes = 1024 * 1024;

  struct Hooks {
    // Bytes for the server, in order.
    std::function<void(Bytes)> send;
    // One diagnostic line (no name, password or key material is ever passed).
    std::function<void(std::string_view)> trace;
    // Asked right before the answer goes out: whether the service listening may receive the
    // password. False ends the sign-in as `notAvailable`.
    std::function<bool()> mayAnswer;
    // The answer has gone out: the server's result is now awaited (the caller's deadline).
    std::function<void()> awaitingResult;
    // Fixed private key for tests; random otherwise.
    std::optional<SecretBytes> privateKey;
  };

  ScreenSharingSignIn(std::string username, SecretBytes password, Hooks hooks);

  // Server bytes, in order, in any split.
  void receive(ByteView bytes);
  // The stream ended or broke: what a waiting read gets.
  void fail(Failure failure);
  // The result was not there in time.
  void resultDeadlinePassed();

  bool finished() const { return state_ == State::done || state_ == State::failed; }
  bool signedIn() const { return state_ == State::done; }
  // Set once the sign-in has failed.
  const std::optional<Failure>& failure() const { return failure_; }
  bool awaitingResult() const { return state_ == State::result; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

private:
  enum class State {
    version,
    typeCount,
    types,
    parameters,
    modulus,
    serverKey,
    result,
    serverInit,
    name,
    refusalReasonLength, // no security types offered
    refusalReason,
    resultReasonLength, // a result other than OK
    resultReason,
    done,
    failed,
  };

  void step(ByteView bytes);
  void expect(State state, std::size_t count);
  void end(std::optional<Failure> failure);
  void sendAnswer();

  std::string username_;
  SecretBytes password_;
  Hooks hooks_;
  Bytes buffer_;
  State state_ = State::version;
  std::size_t need_ = 12;
  std::optional<Failure> failure_;
  std::uint16_t generator_ = 0;
  std::uint16_t keyLength_ = 0;
  Bytes modulus_;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

} // namespace tamberlyn
