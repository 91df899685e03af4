#pragma once
// A client of the computer's own screen sharing service on the loopback address, used at the
// login window: it signs in with the name and password typed on the device and then carries that
// device's keys and pointer as RFB input. The host core sees this interface; the RFB client over
// TCP implements it (rfb_screen_sharing_client.h) and tests use fakes.
#include "kit/runtime/secret_bytes.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class ScreenSharingClient {
public:
  // The refusal texts `connect` may end with, besides the service's own.
  static constexpr std::string_view wrongCredentialsMessage =
      "This computer didn't accept that name and password.";
  static constexpr std::string_view sharingOffMessage =
      "Screen sharing is off on this computer. Start its screen sharing service on port 5900.";
  static constexpr std::string_view noPasswordSignInMessage =
      "This computer's screen sharing doesn't offer sign-in with a name and password.";
  static constexpr std::string_view closedMessage =
      "Screen sharing on this computer closed the connection.";

  // Why a sign-in ended without success; its description is what the user reads.
  class Failure : public std::exception {
  public:
    enum class Kind { refused, notAvailable, unsupported, closed };

    // The service's reason; an empty one reads as the wrong-credentials text.
    static Failure refused(std::string reason) { return Failure(Kind::refused, std::move(reason)); }
    static Failure notAvailable() { return Failure(Kind::notAvailable, {}); }
    static Failure unsupported() { return Failure(Kind::unsupported, {}); }
    static Failure closed() { return Failure(Kind::closed, {}); }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }
    std::string_view description() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Failure& a, const Failure& b) {
      return a.kind_ == b.kind_ && a.reason_ == b.reason_;
    }

  private:
    Failure(Kind kind, std::string reason);
    Kind kind_;
    std::string reason_;
    std::string description_;
  };

  virtual ~ScreenSharingClient() = default;
  // Connects and signs in; `completion` runs once, on the client's queue, with nothing on success
  // or the text the user reads.
  virtual void connect(std::string username, SecretBytes password,
                       std::function<void(std::optional<std::string> error)> completion) = 0;
  // Cancels the connection; harmless when repeated.
  virtual void close() = 0;
  // One key event for an X11 key symbol.
  virtual void key(std::uint32_t keysym, bool down) = 0;
  // Stores the button mask and, once the screen size is known, moves the pointer to (x, y) in
  // 0...1.
  virtual void pointer(double x, double y, std::uint8_t buttons) = 0;
  // One wheel step at (x, y).
  virtual void scroll(double x, double y, bool up) = 0;
};

// Makes a client for the service on `port` (the session uses 5900).
using ScreenSharingClientFactory =
    std::function<std::shared_ptr<ScreenSharingClient>(std::uint16_t)>;

} // namespace tamberlyn
