#pragma once
// The screen sharing client over TCP to 127.0.0.1: signs in (RFB 3.889 with the Diffie-Hellman
// security type 30), reads the screen size and from then on only sends key and pointer events,
// discarding everything the service sends. Each client runs on its own thread, which is its serial
// queue: the socket, the sign-in and the result deadline live there, and the completion is called
// there. Input calls may come from any one caller queue; they are sent in the order made.
#include "kit/runtime/clock.h"
#include "kit/screensharing/screen_sharing_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace tamberlyn {

class RfbScreenSharingClient final : public ScreenSharingClient {
public:
  // Set (to any value, also empty) to have the sign-in's steps written to standard error.
  static constexpr std::string_view traceVariable = "TAMBERLYN_TRACE_SCREEN_SHARING";
  static constexpr std::uint8_t scrollUpButton = 8;
  static constexpr std::uint8_t scrollDownButton = 16;

  // Whether the process at the other end of this connection (the connected socket) may receive
  // a password: who holds the connection itself, not who listens on the port now.
  using PeerCheck = std::function<bool(int connectedSocket)>;

  struct Options {
    std::uint16_t port = 5900;
    // Asked right before the answer goes out; no check (empty) never sends a password.
    PeerCheck peerIsTrusted;
    // How long the service may take to accept or refuse the answer.
    Duration resultDeadline = std::chrono::seconds(6);
    // How long the connection and the service's part of the sign-in up to its key may take.
    Duration signInDeadline = std::chrono::seconds(10);
    // Fixed private key for tests; random otherwise.
    std::optional<SecretBytes> privateKey;
  };

  explicit RfbScreenSharingClient(Options options);
  ~RfbScreenSharingClient() override;
  RfbScreenSharingClient(const RfbScreenSharingClient&) = delete;
  RfbScreenSharingClient& operator=(const RfbScreenSharingClient&) = delete;

  // Once per client; a second call completes with `closed`.
  void connect(std::string username, SecretBytes password,
               std::function<void(std::optional<std::string> error)> completion) override;
  void close() override;
  void key(std::uint32_t keysym, bool down) override { sendKey(keysym, down); }
  void pointer(double x, double y, std::uint8_t buttons) override { sendPointer(buttons, x, y); }
  void scroll(double x, double y, bool up) override;

  // One KeyEvent, sent at once.
  void sendKey(std::uint32_t keysym, bool pressed);
  // One PointerEvent at (x, y) as fractions of the screen, rounded half away from zero and kept
  // on the screen; nothing before the screen size is known.
  void sendPointer(std::uint8_t buttons, double x, double y);

  // The screen size from the service, 0 until the sign-in has read it.
  int width() const;
  int height() const;

  struct Core;

private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
  // The mask of the last PointerEvent; belongs to the caller's queue.
  std::uint8_t buttons_ = 0;
};

} // namespace tamberlyn
