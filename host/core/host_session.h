#pragma once
// The host's side of one device connection: the gate that decides whether the peer is a paired
// device (handshake, pairing, forgetting) and the router of everything it sends.
//
// Confined to the network queue (the queue of its framed connection): every stored property is
// read and written there only. The controller calls the operations from the main thread; all of
// them hop, except `isAuthorized`, `usesPairingTicket` and the synchronous revocation inside
// `end(code, message)`, which touch only the constant context and the two locked objects.
// Every callback the session hands out holds it weakly.
#include "host/core/host_identity.h"
#include "host/core/host_session_access.h"
#include "host/core/host_session_services.h"
#include "host/core/pairing_ticket.h"
#include "host/core/screen_streaming.h"
#include "host/core/session_media.h"
#include "host/core/session_quality.h"
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_receiving.h"
#include "kit/protocol/input_event.h"
#include "kit/protocol/protocol_records.h"
#include "kit/runtime/executor.h"
#include "kit/security/connection_secrets.h"
#include "kit/stores/trusted_device.h"
#include "kit/transport/framed_connection.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamberlyn {

class SoundListener;

class HostSession final : public std::enable_shared_from_this<HostSession> {
public:
  // How long a connection may take from its start to an authenticated session.
  static constexpr Duration helloDeadline = std::chrono::seconds(10);

  // Runs on the main thread: (device screen, frame rate, fill request, completion). The
  // completion gets the display to capture, nothing, or a failure's text.
  using ChooseDisplay = ScreenStreaming::ChooseDisplay;

  // What the controller hands a new session.
  struct Context {
    HostIdentity identity;
    // Paired device id to secret, as it was when the connection was accepted.
    HostSessionAccess::Secrets trustedSecrets;
    // The ticket of the invitation open when the connection was accepted.
    std::shared_ptr<PairingTicket> pairing;
    ChooseDisplay chooseDisplay;
    bool restartAllowed = false;
    bool fileVault = false;
    bool loginAccess = false;
    bool atLoginWindow = false;
    bool meetingOnMac = false;
  };

  // A file transfer's progress or outcome.
  using FileEvent = SessionFileEvent;

  // What the session reports upward, always on its queue.
  struct Event {
    struct PairingRequested {
      TrustedDevice device;
      // Callable on any thread; true when the pairing was saved.
      std::function<void(bool)> commit;
    };
    struct Forgotten {
      std::string deviceID;
      // Callable on any thread; true when the device was removed.
      std::function<void(bool)> complete;
    };
    struct Activated {
      DeviceInfo device;
      std::string deviceID;
      MediaState media;
    };
    struct RestartRequested {
      std::optional<SecretBytes> password; // UTF-8
    };
    struct MediaChanged {
      MediaState media;
    };
    struct Clipboard {
      ClipboardItem item;
    };
    struct Quality {
      StreamQuality quality;
    };
    struct File {
      FileEvent event;
    };
    struct Streaming {
      std::uint32_t displayID = 0;
      bool drawsPointer = false;
    };
    struct Ended {
      std::optional<std::string> reason;
    };
    using Value = std::variant<PairingRequested, Forgotten, Activated, RestartRequested,
                               MediaChanged, Clipboard, Quality, File, Streaming, Ended>;
    Value value;
  };

  // What the host says first on a connection: this connection's key pair, whose share goes out
  // with the challenge. The controller makes and sends it on the network queue the moment the
  // TLS handshake is done, before the session exists, so the device works on its hello while
  // the session is set up on the main queue.
  struct Opening {
    ConnectionSecrets secrets;
    Bytes nonce;
    bool sent = false;
  };
  // An opening with `secrets` when a key pair was made ahead (absent: made now). Throws
  // CryptoError when no key pair or challenge can be made.
  static Opening makeOpening(std::optional<ConnectionSecrets> secrets);
  // Sends the key share and challenge on `link`, on its queue, and marks them sent.
  static void sendOpening(FramedConnection& link, Opening& opening);

  // The session over `link` (not started). `queue` is the network queue, the one `link` runs on;
  // `inputQueue` is this session's own serial queue for input injection; `opening` is this
  // connection's key pair and challenge when they were made (and maybe sent) ahead (absent: made
  // now, sent once the session starts).
  static std::shared_ptr<HostSession> create(std::shared_ptr<Executor> queue,
                                             std::shared_ptr<FramedConnection> link,
                                             std::shared_ptr<Executor> inputQueue, Context context,
                                             HostSessionServices services,
                                             std::optional<Opening> opening = std::nullopt);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Set by the controller right after construction, before `start`.
  std::function<void(Event)> onEvent;
  // Where received files go; the receiver is made on first use.
  std::function<std::unique_ptr<FileReceiver>()> makeFileReceiver;

  const Uuid& id() const { return id_; }
  const Context& context() const { return context_; }
  const std::shared_ptr<HostSessionAccess>& access() const { return access_; }

  // --- controller operations ---
  void start();
  // The access grant is open and bound (any thread).
  bool isAuthorized() const;
  // The grant is open and this very ticket, not withdrawn, is the session's (any thread).
  bool usesPairingTicket(const std::shared_ptr<PairingTicket>& ticket) const;
  // Revokes at once on the calling thread, then sends the error and closes on the queue.
  void end(SessionError::Code code, std::string message);
  void sendClipboard(ClipboardItem item);
  void setMeetingOnMac(bool meeting);
  void setRestartAllowed(bool allowed);
  void updateTextInputFocus(std::optional<TextInputFocus> focus);
  // Only to a device that draws the pointer itself.
  void sendPointerShape(PointerShape shape);
  void sendPointerPosition(double x, double y);
  void sendRestarting();
  void sendRestartFailed(std::optional<std::string> text);
  // Offers these files to the device, one after another.
  void sendFiles(std::vector<std::filesystem::path> urls);
  // Cancels the underlying connection without a message.
  void cancelConnection();

  // --- observers of the streaming, rate and sign-in work, called on the queue ---
  // The session's own components do the work; a handler that is set is told as well, and
  // `canSendMore`, when set, decides the pacing in place of the rate control.
  struct Handlers {
    std::function<void()> startStreaming;        // a streaming run begins (hostStatus was sent)
    std::function<void()> requestScreenKeyframe; // the device asked for a screen keyframe
    std::function<void(std::int64_t)> delivered; // a delivery report (screen bytes)
    std::function<bool(FrameType)> canSendMore;  // pacing, for an authorized session
    std::function<void(FrameType, std::int64_t)> mediaArrived;
    std::function<void(FrameType, std::int64_t)> pacedSend;
    // loginWindowSignIn (types the password) or loginWindowConnect.
    std::function<void(const std::string& username, const Bytes& sealedPassword,
                       bool typesPassword)>
        signIn;
    std::function<void()> stop; // the session ended
  };
  Handlers handlers;

  // --- state, for tests and the work that builds on the session (queue only) ---
  bool authenticatedHello() const { return authenticatedHello_; }
  bool pairedHere() const { return pairedHere_; }
  bool hasEnded() const { return ended_; }
  const MediaState& media() const { return media_; }
  const std::optional<ScreenSize>& screen() const { return screen_; }
  bool fitsScreen() const { return fitsScreen_; }
  std::int64_t maxFrameRate() const { return maxFrameRate_; }
  std::int64_t maxVideoDimension() const { return maxVideoDimension_; }
  NetworkHint network() const { return network_; }
  bool drawsPointer() const { return drawsPointer_; }
  std::int64_t inputFramesReceived() const { return inputFramesReceived_; }
  std::int64_t streamingRuns() const { return streamingRuns_; }
  const std::shared_ptr<SoundListener>& sound() const { return deviceMedia_->sound(); }
  const std::shared_ptr<SessionQuality>& quality() const { return quality_; }
  const std::shared_ptr<ScreenStreaming>& streaming() const { return streaming_; }
  const std::shared_ptr<SessionMedia>& deviceMedia() const { return deviceMedia_; }
  // Seconds on the monotonic clock since the session was made.
  double sessionSeconds() const;
  HostMediaStatus mediaStatus();

  // What the login-window diagnostics may say about an input event: its kind and size, never
  // the characters, key codes or modifiers (at the login window they are often a password).
  static std::string describeInputForLog(const InputEvent& event);

private:
  struct ControlDispatch;

  HostSession(std::shared_ptr<Executor> queue, std::shared_ptr<FramedConnection> link,
              std::shared_ptr<Executor> inputQueue, Context context, HostSessionServices services,
              std::optional<Opening> opening);

  Executor& queue() const { return *queue_; }
  // Runs `work` on the queue later, holding the session weakly.
  void hop(std::function<void(HostSession&)> work);
  bool authorized() const;

  // Makes the components the session owns; their hooks hold it weakly.
  void makeComponents();
  void begin();
  static void sendKeyShareAndChallenge(FramedConnection& link, const ConnectionSecrets& secrets,
                                       const Bytes& nonce);
  void helloDeadlinePassed();
  void receive(Frame frame);
  void handleControl(ControlMessage message);
  void deliverInput(InputEvent event);
  // What every input event of this session takes to the input queue, made with the first.
  struct InputRoute;
  std::shared_ptr<InputRoute> inputRoute_;
  void linkClosed(const std::optional<LinkError>& error);
  void endSession(std::optional<std::string> reason);

  // Handshake.
  void handleHello(const ClientHello& hello);
  void sessionIntent(const ClientHello& hello, const std::string& deviceID, const Bytes& shares);
  void forgetIntent(const ClientHello& hello, const std::string& deviceID, const Bytes& shares);
  void pairIntent(const ClientHello& hello, const Bytes& shares);
  // Proves a session or forget hello; the key when the device, proof and agreement hold.
  bool proveDevice(const ClientHello& hello, const std::string& deviceID, const Bytes& shares);
  void finishPairing(bool granted);
  void finishForget(bool removed);
  void refuse(SessionError::Code code, std::string_view message);
  HostWelcome welcome(std::optional<bool> pencilInput) const;

  // Messages.
  void sendControl(const ControlMessage& message);
  void sendErrorAndClose(SessionError::Code code, std::string message);
  void raise(Event::Value event);
  void displayFit(bool fits, const std::optional<ScreenSize>& screen);
  void startStreaming();
  void restartStreaming();
  // Capture or control became available or went (the desktop locked or unlocked).
  void availabilityChanged();
  bool restartAllowedValue();
  bool meetingOnMacValue();

  const Uuid id_;
  const std::shared_ptr<Executor> queue_;
  const std::shared_ptr<FramedConnection> link_;
  const std::shared_ptr<Executor> inputQueue_;
  const Context context_;
  const HostSessionServices services_;
  const std::shared_ptr<HostSessionAccess> access_;
  const Duration started_;
  const Bytes nonce_;
  ConnectionSecrets secrets_;
  // The key share and challenge went out before the session started.
  const bool openingSent_;

  // The reason of an `end` from another queue, set before the grant is revoked: a frame that
  // arrives in between is answered with it, not with the generic pause.
  std::mutex endReasonLock_;
  std::optional<SessionError> endReason_;

  std::shared_ptr<SessionQuality> quality_;
  std::shared_ptr<ScreenStreaming> streaming_;
  std::shared_ptr<SessionMedia> deviceMedia_;
  std::optional<bool> restartAllowed_;
  std::optional<bool> meetingOnMac_;
  std::int64_t inputFramesReceived_ = 0;
  bool watchingInput_ = false;
  std::optional<ScreenSize> screen_;
  bool fitsScreen_ = false;
  std::optional<bool> displayFitApplied_;
  std::int64_t maxVideoDimension_ = 0;
  bool authenticatedHello_ = false;
  bool pairedHere_ = false;
  bool pairingReplyPending_ = false;
  bool forgetReplyPending_ = false;
  std::optional<PairingGrant> pendingGrant_;
  std::string forgetDeviceID_;
  MediaState media_ = MediaState::allOff;
  bool ended_ = false;
  bool helloHandled_ = false;
  NetworkHint network_ = NetworkHint::local;
  std::int64_t maxFrameRate_ = 60;
  bool drawsPointer_ = false;
  std::optional<TextInputFocus> textInputFocus_;
  // A last message was sent with the close; nothing else closes with one.
  bool closing_ = false;
  std::int64_t streamingRuns_ = 0;
  TimerHandle helloTimer_;
  // While the session is active: the desktop's lock and unlock change what capture and control
  // can do, and the device hears it at once.
  Subscription availability_;
};

} // namespace tamberlyn
