/*
 * Carries one device connection on the host from its first frame to its end, on the session's own
 * queue. Creation builds three components (quality, streaming, device media) that reach back
 * through hooks holding weak references. Starting posts the step that installs the link callbacks.
 * The first hello then chooses between a session, forgetting a pairing and a new pairing, and
 * later frames are routed to the control dispatch, the input queue or the device media. Calls from
 * the controller are posted to the queue, so session state needs no lock, except the end reason
 * and the access grant, which are also used from other threads. Teardown runs once and reports the
 * end as its last step.
 */
#include "host/core/host_session.h"

#include "host/core/roles.h"
#include "kit/protocol/json.h"
#include "kit/runtime/log.h"
#include "kit/security/pairing.h"
#include "kit/transport/sound_listener.h"

#include <atomic>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tamberlyn {

namespace {

// Sent with `busy` to a device whose access grant was revoked while it was connected.
constexpr std::string_view accessPausedMessage =
    "Connection access is paused on the computer. Review the paired devices on the computer and "
    "try again.";
constexpr std::string_view inputQueueName = "input queue";
constexpr std::string_view stagePostingInput = "posting input";
constexpr std::string_view stageInputPosted = "input posted";

// A function-local static is built on first use, so the log does not depend on the order in which
// static objects of other files are initialised.
const Log& sessionLog() {
  static const Log log("session");
  return log;
}

} // namespace

// Names the kind of event without its content. A text event gives its length, so a value of five
// bytes becomes "text, 5 bytes", and a key event says up or down but not which key.
std::string HostSession::describeInputForLog(const InputEvent& event) {
  struct Describe {
    std::string operator()(const InputEvent::PointerMove&) const { return "pointer move"; }
    std::string operator()(const InputEvent::PointerButton& e) const {
      return e.down ? "pointer button down" : "pointer button up";
    }
    std::string operator()(const InputEvent::Scroll&) const { return "scroll"; }
    std::string operator()(const InputEvent::Key& e) const {
      return e.down ? "key down" : "key up";
    }
    std::string operator()(const InputEvent::Text& e) const {
      return "text, " + std::to_string(e.value.size()) + " bytes";
    }
    std::string operator()(const InputEvent::Pencil&) const { return "pencil"; }
    std::string operator()(const InputEvent::ReleaseAll&) const { return "release all"; }
  };
  // The visitor has no generic overload, so a new kind of event fails to compile here until it is
  // given a description.
  return std::visit(Describe{}, event.value);
}

// ---- construction and controller operations --------------------------------------------------

std::shared_ptr<HostSession> HostSession::create(std::shared_ptr<Executor> queue,
                                                 std::shared_ptr<FramedConnection> link,
                                                 std::shared_ptr<Executor> inputQueue,
                                                 Context context, HostSessionServices services,
                                                 std::optional<Opening> opening) {
  auto session = std::shared_ptr<HostSession>(
      new HostSession(std::move(queue), std::move(link), std::move(inputQueue), std::move(context),
                      std::move(services), std::move(opening)));
  // A separate step after construction, because weak_from_this is empty until a shared_ptr owns
  // the object, and the hooks built there depend on it.
  session->makeComponents();
  return session;
}

// The order matters: quality_ is passed to ScreenStreaming::create, so it must exist first.
// deviceMedia_ comes last, which is why the streaming hooks look it up when called and accept
// null.
void HostSession::makeComponents() {
  // The session owns the components and the components hold these hooks. A strong reference in a
  // hook would close that circle and the session would not be destroyed.
  const std::weak_ptr<HostSession> weak = weak_from_this();
  // A session that is already gone counts as not authorized here and as ended in the next hook, so
  // a late call from a component gets the answer that stops work.
  const auto isAuthorized = [weak] {
    auto self = weak.lock();
    return self && self->authorized();
  };
  const auto isEnded = [weak] {
    auto self = weak.lock();
    return !self || self->ended_;
  };
  // Revokes first, so nothing the device sends meanwhile is acted on.
  const auto giveUp = [weak](SessionError::Code code, const std::string& message) {
    if (auto self = weak.lock()) {
      self->access_->revoke();
      self->sendErrorAndClose(code, message);
    }
  };

  SessionQuality::Hooks rate;
  rate.authorized = isAuthorized;
  rate.ended = isEnded;
  // Looks the streamer up on each call, since streaming_ does not exist yet when the quality
  // component is made and its streamer can change between runs.
  rate.currentStreamer = [weak]() -> std::shared_ptr<ScreenStreamer> {
    auto self = weak.lock();
    return self && self->streaming_ ? self->streaming_->streamer() : nullptr;
  };
  rate.onQuality = [weak](const StreamQuality& quality) {
    if (auto self = weak.lock())
      self->raise(Event::Quality{quality});
  };
  rate.giveUp = giveUp;
  quality_ = SessionQuality::create(queue_, link_, started_, std::move(rate));

  ScreenStreaming::Hooks screen;
  screen.authorized = isAuthorized;
  screen.ended = isEnded;
  screen.sendHostStatus = [weak] {
    if (auto self = weak.lock())
      self->sendControl(ControlMessage::HostStatus{self->mediaStatus()});
  };
  // `applied` replaces the stored result even when it is empty. Clearing fitsScreen_ has a later
  // effect: the next DisplayFit message with fits true differs from the stored false and so
  // restarts streaming.
  screen.displayChosen = [weak](std::optional<bool> applied, bool clearFitsScreen) {
    auto self = weak.lock();
    if (!self)
      return;
    self->displayFitApplied_ = applied;
    if (clearFitsScreen)
      self->fitsScreen_ = false;
  };
  // Without a permissions service the answer is no, in line with mediaStatus, which then reports
  // that permission is needed.
  screen.screenRecordingPermitted = [weak] {
    auto self = weak.lock();
    return self && self->services_.permissions &&
           self->services_.permissions->allowed(PrivacyPermissions::Service::screenCapture);
  };
  // The injector is driven from the input queue, so the display change is posted there too. The
  // task holds the injector itself and needs no session when it runs.
  screen.setInputDisplay = [weak](DisplayID display) {
    auto self = weak.lock();
    if (!self || !self->services_.injector)
      return;
    self->inputQueue_->post(
        [injector = self->services_.injector, display] { injector->setDisplayID(display); });
  };
  screen.onStreaming = [weak](DisplayID display, bool drawsPointer) {
    if (auto self = weak.lock())
      self->raise(Event::Streaming{display, drawsPointer});
  };
  screen.fail = giveUp;
  screen.atLoginWindow = context_.atLoginWindow;
  screen.setLoginWindowStage = services_.setLoginWindowStage;
  screen.soundListener = [weak]() -> std::shared_ptr<SoundListener> {
    auto self = weak.lock();
    return self && self->deviceMedia_ ? self->deviceMedia_->sound() : nullptr;
  };
  // Reads media_ at the time of the call, so a MediaState message that arrives during the session
  // changes the answer without rebuilding the hook.
  screen.wantsReturnAudio = [weak] {
    auto self = weak.lock();
    return self && self->media_.returnAudio;
  };
  streaming_ =
      ScreenStreaming::create(queue_, services_.mainQueue, link_, quality_, services_.makeStreamer,
                              context_.chooseDisplay, std::move(screen));

  SessionMedia::Configuration configuration;
  configuration.sessionID = id_;
  configuration.atLoginWindow = context_.atLoginWindow;
  configuration.cameraRenderer = services_.cameraRenderer;
  configuration.cameraSink = services_.cameraSink;
  configuration.microphoneSink = services_.microphoneSink;
  configuration.makeSoundListener = services_.makeSoundListener;
  // The controller sets the session's receiver maker after construction: read it on first use.
  configuration.makeFileReceiver = [weak]() -> std::unique_ptr<FileReceiver> {
    auto self = weak.lock();
    return self && self->makeFileReceiver ? self->makeFileReceiver() : nullptr;
  };
  configuration.makeScreenSharingClient = services_.makeScreenSharingClient;
  SessionMedia::Hooks device;
  device.authorized = isAuthorized;
  device.ended = isEnded;
  device.restartAllowed = [weak] {
    auto self = weak.lock();
    return self && self->restartAllowedValue();
  };
  // Throws when the session is gone instead of returning empty bytes, which a caller could take
  // for the opened content.
  device.openSealed = [weak](ByteView sealed) -> Bytes {
    auto self = weak.lock();
    if (!self)
      throw std::runtime_error("session gone");
    return self->secrets_.open(sealed);
  };
  device.onFile = [weak](SessionFileEvent event) {
    if (auto self = weak.lock())
      self->raise(Event::File{std::move(event)});
  };
  device.onRestartRequested = [weak](std::optional<SecretBytes> password) {
    if (auto self = weak.lock())
      self->raise(Event::RestartRequested{std::move(password)});
  };
  deviceMedia_ =
      SessionMedia::create(queue_, link_, started_, std::move(configuration), std::move(device));
}

// The initialisers read queue_ and context_, not the parameters of similar name, which have been
// moved from by then. Both members must therefore stay declared before started_ and access_. A
// given opening supplies the nonce and secrets, so the device's proof is checked against the
// challenge it was really sent; without one, fresh values are made.
HostSession::HostSession(std::shared_ptr<Executor> queue, std::shared_ptr<FramedConnection> link,
                         std::shared_ptr<Executor> inputQueue, Context context,
                         HostSessionServices services, std::optional<Opening> opening)
    : id_(Uuid::random()), queue_(std::move(queue)), link_(std::move(link)),
      inputQueue_(std::move(inputQueue)), context_(std::move(context)),
      services_(std::move(services)), access_(HostSessionAccess::make(context_.trustedSecrets)),
      // Session seconds run on the monotonic clock: a step of the calendar must not trip the
      // deadlines and watchdogs that count them.
      started_(queue_->clock().monotonic()),
      nonce_(opening ? std::move(opening->nonce) : Pairing::randomBytes(Pairing::challengeLength)),
      secrets_(opening ? std::move(opening->secrets) : ConnectionSecrets()),
      openingSent_(opening && opening->sent) {
  // The link's callbacks change session state without a lock, so link and session must share one
  // queue.
  assert(&link_->queue() == queue_.get());
}

HostSession::~HostSession() = default;

// The way in for calls from other threads: the work runs later on the session's queue. It holds a
// weak reference, so work still waiting when the session is destroyed is dropped.
void HostSession::hop(std::function<void(HostSession&)> work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock())
      work(*self);
  });
}

// Unlike hop, this task holds the session strongly, so it lives at least until begin has installed
// the link callbacks.
void HostSession::start() {
  queue_->post([self = shared_from_this()] { self->begin(); });
}

// An open grant is not enough: it must also name a device. A connection that is pairing has an
// open grant without a device id, so this is false for it.
bool HostSession::isAuthorized() const {
  return access_->isOpen() && access_->deviceID().has_value();
}

// The extra flag separates a session from a forget request. forgetIntent also authorizes the
// grant, so isAuthorized becomes true there, but authenticatedHello_ stays false and the session's
// features remain closed to it.
bool HostSession::authorized() const {
  return authenticatedHello_ && isAuthorized();
}

// Compares the ticket objects by address: a different ticket with equal content does not match. A
// null ticket gives false even when the session has none itself.
bool HostSession::usesPairingTicket(const std::shared_ptr<PairingTicket>& ticket) const {
  // The grant's lock is released before the ticket's is taken.
  if (!access_->isOpen())
    return false;
  return ticket && context_.pairing.get() == ticket.get() && !ticket->isWithdrawn();
}

// Takes effect in two steps. The grant is revoked at once on the calling thread, so waiting frames
// and queued input are turned away, and the message and close follow on the session's queue.
void HostSession::end(SessionError::Code code, std::string message) {
  {
    // Stored before the revocation: once receive sees the closed grant it reads this reason, and
    // finding none it would send the generic pause message. The first reason is kept when end is
    // called again.
    std::lock_guard lock(endReasonLock_);
    if (!endReason_)
      endReason_ = SessionError{code, message};
  }
  access_->revoke();
  hop([code, message = std::move(message)](HostSession& self) mutable {
    self.sendErrorAndClose(code, std::move(message));
  });
}

// The item's own size is checked first, and an item of exactly the maximum passes. The encoded
// frame is then checked separately by frameIfFits, and an item that yields no frame is dropped
// without notice.
void HostSession::sendClipboard(ClipboardItem item) {
  hop([item = std::move(item)](HostSession& self) {
    if (!self.authorized() || item.byteCount() > TamberlynProtocol::maxClipboardBytes)
      return;
    try {
      if (auto frame = ControlCoding::frameIfFits(ControlMessage::Clipboard{item}))
        self.link_->send(*frame);
    } catch (const std::exception&) {
      // An item that cannot be encoded is not sent.
    }
  });
}

// The value is stored even before the device is authorized, so that the first HostStatus already
// carries it. Only the sending waits for authorization.
void HostSession::setMeetingOnMac(bool meeting) {
  hop([meeting](HostSession& self) {
    self.meetingOnMac_ = meeting;
    if (self.authorized())
      self.sendControl(ControlMessage::HostStatus{self.mediaStatus()});
  });
}

// A value set here takes precedence over the one in the context, because restartAllowedValue falls
// back to the context just while nothing is stored.
void HostSession::setRestartAllowed(bool allowed) {
  hop([allowed](HostSession& self) {
    self.restartAllowed_ = allowed;
    if (self.authorized())
      self.sendControl(ControlMessage::HostStatus{self.mediaStatus()});
  });
}

// An unchanged focus sends nothing, which keeps repeated reports from the desktop off the link. A
// focus reported before authorization is not stored.
void HostSession::updateTextInputFocus(std::optional<TextInputFocus> focus) {
  hop([focus = std::move(focus)](HostSession& self) {
    if (!self.authorized() || self.textInputFocus_ == focus)
      return;
    self.textInputFocus_ = focus;
    if (self.authorized())
      self.sendControl(ControlMessage::HostStatus{self.mediaStatus()});
  });
}

// drawsPointer_ comes from the device's hello. A device that does not draw the pointer itself gets
// neither shapes nor positions.
void HostSession::sendPointerShape(PointerShape shape) {
  hop([shape = std::move(shape)](HostSession& self) {
    if (self.authorized() && self.drawsPointer_)
      self.sendControl(ControlMessage::PointerShape{shape});
  });
}

void HostSession::sendPointerPosition(double x, double y) {
  hop([x, y](HostSession& self) {
    if (self.authorized() && self.drawsPointer_)
      self.sendControl(ControlMessage::PointerPosition{x, y});
  });
}

void HostSession::sendRestarting() {
  hop([](HostSession& self) { self.deviceMedia_->sendRestarting(); });
}

void HostSession::sendRestartFailed(std::optional<std::string> text) {
  hop([text = std::move(text)](HostSession& self) mutable {
    self.deviceMedia_->restartFailed(std::move(text));
  });
}

void HostSession::sendFiles(std::vector<std::filesystem::path> urls) {
  hop([urls = std::move(urls)](HostSession& self) { self.deviceMedia_->sendFiles(urls); });
}

// Cuts the connection without an error message. The session's teardown follows when the link
// reports the close.
void HostSession::cancelConnection() {
  hop([](HostSession& self) { self.link_->connection()->cancel(); });
}

// Counts from construction, not from start, and uses the same started_ value that the quality and
// device media components were given.
double HostSession::sessionSeconds() const {
  return toSeconds(queue_->clock().monotonic() - started_);
}

// Takes the context's value on first read and keeps it. With true in the context and
// setRestartAllowed(false) handled earlier, the stored false is returned and the context is not
// consulted.
bool HostSession::restartAllowedValue() {
  if (!restartAllowed_)
    restartAllowed_ = context_.restartAllowed;
  return *restartAllowed_;
}

bool HostSession::meetingOnMacValue() {
  if (!meetingOnMac_)
    meetingOnMac_ = context_.meetingOnMac;
  return *meetingOnMac_;
}

// Builds the complete status anew on each call, so a sender has no need to track which part
// changed. It can also fill in the stored restart and meeting values, which is why it is not
// const.
HostMediaStatus HostSession::mediaStatus() {
  // Gives one of three answers. A service the desktop cannot offer is unavailable, a granted one
  // is ready, and the rest need permission. With no permissions object at all the first test is
  // skipped and the result is needsPermission.
  const auto allowed = [this](PrivacyPermissions::Service service) {
    if (services_.permissions && !services_.permissions->available(service))
      return CapabilityStatus::unavailable;
    return services_.permissions && services_.permissions->allowed(service)
               ? CapabilityStatus::ready
               : CapabilityStatus::needsPermission;
  };
  const auto& devices = services_.virtualDevices;
  HostMediaStatus status;
  status.screenCapture = allowed(PrivacyPermissions::Service::screenCapture);
  status.remoteControl = allowed(PrivacyPermissions::Service::accessibility);
  // Needs both the device service and a camera id from it. The microphone follows the same rule.
  status.virtualCamera = devices && devices->cameraDeviceID() ? CapabilityStatus::ready
                                                              : CapabilityStatus::unavailable;
  status.virtualMicrophone = devices && devices->microphoneDeviceID()
                                 ? CapabilityStatus::ready
                                 : CapabilityStatus::unavailable;
  status.returnAudio = CapabilityStatus::ready;
  status.restartAllowed = restartAllowedValue();
  status.fileVault = context_.fileVault;
  status.loginAccess = context_.loginAccess;
  status.atLoginWindow = context_.atLoginWindow;
  if (context_.atLoginWindow && services_.loginAccess)
    status.loginUserName = services_.loginAccess->lastUserName();
  status.meetingOnMac = meetingOnMacValue();
  status.textInputFocus = textInputFocus_;
  status.displayFitApplied = displayFitApplied_;
  // What the desktop says about it, for the device to show beside the unavailable capability.
  if (services_.permissions) {
    using Service = PrivacyPermissions::Service;
    // There is room for one reason, and screen capture comes first. If both capabilities are
    // unavailable and screen capture supplies a text, that text is sent; the accessibility reason
    // is used when screen capture left none.
    if (status.screenCapture == CapabilityStatus::unavailable)
      status.unavailableReason = services_.permissions->unavailableReason(Service::screenCapture);
    if (!status.unavailableReason && status.remoteControl == CapabilityStatus::unavailable)
      status.unavailableReason = services_.permissions->unavailableReason(Service::accessibility);
  }
  return status;
}

// Reached through the observer registered in sessionIntent, which posts to this queue. A notice
// may still be waiting there when the session ends, hence the check.
void HostSession::availabilityChanged() {
  // The picture and input pick up again by themselves: the device is told what it can do now.
  if (authorized() && !ended_)
    sendControl(ControlMessage::HostStatus{mediaStatus()});
}

// ---- start, deadline and end -------------------------------------------------------------------

void HostSession::begin() {
  // The timer and the link callbacks are set before link_->start() at the end, so a frame or close
  // cannot arrive while its handler is missing.
  assert(queue_->isCurrent());
  // Until a session hello is accepted a fragment from the device closes the connection.
  link_->acceptsFragments = false;
  // Armed before the link starts, so a device that connects and stays silent is cut as well.
  helloTimer_ = queue_->after(helloDeadline, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->helloDeadlinePassed();
  });
  const std::weak_ptr<HostSession> weak = weak_from_this();
  // An opening sent on the link before this session existed is not repeated: a second challenge
  // would not match what the device has already received.
  link_->onReady = [weak] {
    if (auto self = weak.lock(); self && !self->openingSent_)
      sendKeyShareAndChallenge(*self->link_, self->secrets_, self->nonce_);
  };
  link_->onFrame = [weak](Frame frame) {
    if (auto self = weak.lock())
      self->receive(std::move(frame));
  };
  link_->onMediaArrived = [weak](FrameType type, std::int64_t bytes) {
    auto self = weak.lock();
    if (!self)
      return;
    self->deviceMedia_->mediaArrived(type, bytes);
    if (self->handlers.mediaArrived)
      self->handlers.mediaArrived(type, bytes);
  };
  link_->onMediaSent = [weak](FrameType type) {
    if (auto self = weak.lock())
      self->deviceMedia_->mediaSent(type);
  };
  // Decides whether paced frames may go out. A session that is gone or not authorized holds them
  // back. The controller's canSendMore replaces the decision of quality_ when set; the two are not
  // combined.
  link_->pacingAllows = [weak](FrameType type) {
    auto self = weak.lock();
    if (!self || !self->authorized())
      return false;
    return self->handlers.canSendMore ? self->handlers.canSendMore(type)
                                      : self->quality_->canSendMore(type);
  };
  // Here, unlike in pacingAllows, quality_ is told in every case and the controller's handler
  // comes in addition, so its counts stay complete.
  link_->onPacedSend = [weak](FrameType type, std::int64_t bytes) {
    auto self = weak.lock();
    if (!self)
      return;
    self->quality_->pacedSend(type, bytes);
    if (self->handlers.pacedSend)
      self->handlers.pacedSend(type, bytes);
  };
  link_->onClose = [weak](const std::optional<LinkError>& error) {
    if (auto self = weak.lock())
      self->linkClosed(error);
  };
  link_->start();
}

// Runs once when the hello time is up. An authorized session stays, as does a pairing that was
// answered. A pairing still waiting for its commit, a forget request without its answer and a
// silent device are cut.
void HostSession::helloDeadlinePassed() {
  if (authenticatedHello_ && isAuthorized())
    return;
  // A device that has just paired may keep its unauthenticated connection until it closes it.
  if (pairedHere_ && !pairingReplyPending_)
    return;
  if (!ended_)
    link_->connection()->cancel();
}

void HostSession::linkClosed(const std::optional<LinkError>& error) {
  endSession(error ? std::optional<std::string>(error->description()) : std::nullopt);
}

// Can be reached again through a late close, so the flag makes the teardown run once. It is set
// first, so components that ask their `ended` hook while stopping already get true.
void HostSession::endSession(std::optional<std::string> reason) {
  assert(queue_->isCurrent());
  if (ended_)
    return;
  ended_ = true;
  authenticatedHello_ = false;
  // Must come before releaseAll is posted below. Input tasks still queued check the grant when
  // they run and now skip their event, so no key or button is pressed again after the release.
  access_->revoke();
  helloTimer_.cancel();
  availability_.reset();
  if (services_.injector) {
    // Every button and key still held is released on this computer.
    inputQueue_->post([injector = services_.injector] { injector->releaseAll(); });
  }
  if (services_.cameraRenderer)
    services_.cameraRenderer->clear(id_);
  // Outgoing files are cancelled, partial incoming ones deleted, the sound channel closed.
  streaming_->stop();
  quality_->stop();
  // Read after streaming_ has stopped, then handed to the device media for its own stop, which
  // receives both the datagram and the stream count.
  const auto& sent = streaming_->soundCounts();
  deviceMedia_->stop(sent.returnDatagrams, sent.returnStream);
  if (handlers.stop)
    handlers.stop();
  // Raised last, when the components have stopped, so the controller's handler sees a session that
  // does no further work.
  raise(Event::Ended{std::move(reason)});
}

// ---- frame routing -----------------------------------------------------------------------------

void HostSession::receive(Frame frame) {
  // Entry point for frames from the link. The grant is tested before the frame type, so after a
  // revocation no frame is decoded or routed.
  assert(queue_->isCurrent());
  if (ended_)
    return;
  if (!access_->isOpen()) {
    // Answered once: frames that still arrive while the connection closes get nothing more.
    if (!closing_) {
      access_->revoke();
      std::optional<SessionError> reason;
      {
        // The reason is copied under the lock and sent after it is released, so the lock is not
        // held while the link is used.
        std::lock_guard lock(endReasonLock_);
        reason = endReason_;
      }
      // The controller's own reason when it ended the session, not the generic pause.
      if (reason)
        sendErrorAndClose(reason->code, std::move(reason->message));
      else
        sendErrorAndClose(SessionError::Code::busy, std::string(accessPausedMessage));
    }
    return;
  }
  switch (frame.type) {
  case FrameType::control: {
    std::optional<ControlMessage> message;
    try {
      // The payload comes from a peer that may not have proven anything yet: whatever it holds,
      // a payload that does not decode is dropped and the session goes on.
      message = ControlCoding::decode(frame.payload);
    } catch (...) {
      return;
    }
    handleControl(std::move(*message));
    return;
  }
  case FrameType::input: {
    // Checked before decoding, so input bytes from a device that has not proven itself do not
    // reach the input decoder.
    if (!authorized())
      return;
    std::optional<InputEvent> event;
    try {
      event = InputCoding::decode(frame.payload);
    } catch (...) {
      return;
    }
    deliverInput(std::move(*event));
    return;
  }
  case FrameType::cameraVideo:
    deviceMedia_->cameraVideo(frame.payload);
    return;
  case FrameType::microphoneAudio:
    deviceMedia_->microphoneAudio(frame.payload);
    return;
  case FrameType::fileData:
    deviceMedia_->fileData(frame.payload);
    return;
  // These kinds are not taken from a device at this point: they are dropped without an answer and
  // the connection stays open.
  case FrameType::screenVideo:
  case FrameType::returnAudio:
  case FrameType::fragment:
    return;
  }
}

// What a task on the input queue needs, held apart from the session so that queued tasks do not
// keep the session alive. The fields are filled before the first post and just read afterwards.
// The exception is `waiting`, which both queues change and which is therefore atomic. The grant is
// shared with the session, so a revocation is seen here at once.
struct HostSession::InputRoute {
  std::shared_ptr<HostSessionAccess> access;
  std::shared_ptr<InputInjector> injector;
  bool atLoginWindow = false;
  std::shared_ptr<LoginAccessService> loginAccess;
  std::function<void(std::string_view)> setStage;
  // Events posted to the input queue and not yet handled there.
  std::atomic<int> waiting{0};
};

void HostSession::deliverInput(InputEvent event) {
  if (context_.atLoginWindow) {
    // The count spaces out the log lines: events 1, 2 and 3 are logged, then 50, 100, 150 and so
    // on.
    ++inputFramesReceived_;
    // The watchdog is started with the first input event at the login window, and the flag keeps
    // later events from starting it again.
    if (!watchingInput_) {
      watchingInput_ = true;
      if (services_.loginAccess)
        services_.loginAccess->startWatchdog(inputQueue_, std::string(inputQueueName));
    }
    if (inputFramesReceived_ < 4 || inputFramesReceived_ % 50 == 0)
      loginAccessLog().notice("login window: {} input events received", inputFramesReceived_);
  }
  // Signed in through the computer's screen sharing, the login window takes input that way.
  if (context_.atLoginWindow && deviceMedia_->sendToScreenSharing(event))
    return;
  if (!services_.injector)
    return;
  // Made once and reused for later events: the tasks must share one `waiting` counter for the last
  // of a group to be recognised.
  if (!inputRoute_) {
    inputRoute_ = std::make_shared<InputRoute>();
    inputRoute_->access = access_;
    inputRoute_->injector = services_.injector;
    inputRoute_->atLoginWindow = context_.atLoginWindow;
    inputRoute_->loginAccess = services_.loginAccess;
    inputRoute_->setStage = services_.setLoginWindowStage;
  }
  // Counted before the post, so a task that runs at once finds its own event included. Suppose
  // three events are posted before the input queue gets to run: `waiting` is 3, the tasks read 3,
  // 2 and 1, and just the third has `last` true and flushes. Relaxed order is enough because the
  // counter decides nothing but the flush.
  inputRoute_->waiting.fetch_add(1, std::memory_order_relaxed);
  inputQueue_->post([event = std::move(event), route = inputRoute_] {
    // The events that came together (one read from the network) reach the display server in
    // one write, after the last of them.
    const bool last = route->waiting.fetch_sub(1, std::memory_order_relaxed) == 1;
    // The grant is checked again here: it may have been revoked since the frame was routed.
    if (!route->access->isOpen() || !route->access->deviceID()) {
      // The event is dropped, but earlier ones of the same group may already have been given to
      // handleInBatch. They still need their flush, and no later task would do it.
      if (last)
        route->injector->flush();
      return;
    }
    // This path uses handle, not handleInBatch, and returns before the flush below. The stage is
    // set on both sides of the call, so an injector that hangs leaves the stage at posting.
    if (route->atLoginWindow) {
      // At the login window each event goes out on its own, between the watchdog's stages.
      if (route->setStage)
        route->setStage(stagePostingInput);
      if (route->loginAccess)
        route->loginAccess->logLoginWindowInput(event);
      route->injector->handle(event);
      if (route->setStage)
        route->setStage(stageInputPosted);
      return;
    }
    // Does nothing outside the login-window role.
    if (route->loginAccess)
      route->loginAccess->logLoginWindowInput(event);
    // Collects the event for a later flush. While more events wait, the flush is left to the task
    // that finds itself last.
    route->injector->handleInBatch(event);
    if (last)
      route->injector->flush();
  });
}

// ---- control messages --------------------------------------------------------------------------

// One overload per case and no catch-all, so a new control message does not compile until the
// session decides what to do with it.
struct HostSession::ControlDispatch {
  HostSession& s;

  bool authorized() const { return s.authorized(); }
  bool atLoginWindow() const { return s.context_.atLoginWindow; }

  // An empty body means the message is ignored: no error goes back and the connection stays open.
  // Many of these are messages the host itself sends.
  void operator()(const ControlMessage::KeyShare&) const {}
  void operator()(const ControlMessage::Challenge&) const {}
  void operator()(const ControlMessage::Hello& m) const { s.handleHello(m.value); }
  void operator()(const ControlMessage::Welcome&) const {}
  void operator()(const ControlMessage::PairingGranted&) const {}
  void operator()(const ControlMessage::StreamConfig&) const {}
  void operator()(const ControlMessage::HostStatus&) const {}
  void operator()(const ControlMessage::MediaState& m) const {
    if (!authorized())
      return;
    // Replaces the whole stored state, not just the parts that changed. When the camera is off its
    // picture is cleared under this session's id, so a last frame does not remain.
    s.media_ = m.value;
    if (!m.value.camera && s.services_.cameraRenderer)
      s.services_.cameraRenderer->clear(s.id_);
    s.raise(Event::MediaChanged{m.value});
  }
  // Ignored at the login window, where the display is not fitted to the device's screen.
  void operator()(const ControlMessage::DisplayFit& m) const {
    if (!authorized() || atLoginWindow())
      return;
    s.displayFit(m.fits, m.screen);
  }
  void operator()(const ControlMessage::RequestKeyframe& m) const {
    // Requests for another stream, such as the camera, are ignored: a keyframe is produced here
    // for the screen stream alone.
    if (!authorized() || m.value != VideoStreamKind::screen)
      return;
    s.streaming_->requestKeyframe();
    if (s.handlers.requestScreenKeyframe)
      s.handlers.requestScreenKeyframe();
  }
  void operator()(const ControlMessage::Clipboard& m) const {
    if (!authorized() || atLoginWindow())
      return;
    // The same limit as in sendClipboard, applied to what arrives: an item of exactly the maximum
    // is passed on and a larger one is dropped without an answer.
    if (m.value.byteCount() <= TamberlynProtocol::maxClipboardBytes)
      s.raise(Event::Clipboard{m.value});
  }
  void operator()(const ControlMessage::Quality&) const {}
  void operator()(const ControlMessage::Delivered& m) const {
    if (!authorized())
      return;
    s.quality_->delivered(m.screenBytes);
    if (s.handlers.delivered)
      s.handlers.delivered(m.screenBytes);
  }
  void operator()(const ControlMessage::CameraDelivered&) const {}
  // The file messages go to the device media before this dispatch.
  void operator()(const ControlMessage::FileStart&) const {}
  void operator()(const ControlMessage::FileEnd&) const {}
  void operator()(const ControlMessage::FileCancel&) const {}
  void operator()(const ControlMessage::PointerShape&) const {}
  void operator()(const ControlMessage::PointerPosition&) const {}
  void operator()(const ControlMessage::RestartMac&) const { s.deviceMedia_->restartMac(); }
  void operator()(const ControlMessage::RestartMacUnlocking& m) const {
    s.deviceMedia_->restartMacUnlocking(m.sealedPassword);
  }
  void operator()(const ControlMessage::Restarting&) const {}
  void operator()(const ControlMessage::RestartFailed&) const {}
  void operator()(const ControlMessage::SoundChannel&) const {}
  void operator()(const ControlMessage::LoginWindowSignIn& m) const {
    signIn(m.username, m.sealedPassword, true);
  }
  void operator()(const ControlMessage::LoginWindowConnect& m) const {
    signIn(m.username, m.sealedPassword, false);
  }
  void operator()(const ControlMessage::LoginWindowSignInResult&) const {}
  // The reply returns the value it was sent, so the device can match the two. It does not wait for
  // authorization.
  void operator()(const ControlMessage::Ping& m) const {
    s.sendControl(ControlMessage::Pong{m.value});
  }
  void operator()(const ControlMessage::Pong&) const {}
  void operator()(const ControlMessage::Error&) const {}
  void operator()(const ControlMessage::PairingForgotten&) const {}
  void operator()(const ControlMessage::Bye&) const {
    // No answer: the connection reports its close and the session ends.
    s.link_->connection()->cancel();
  }

  // Shared by the two login messages, which differ in `types`: true for LoginWindowSignIn, false
  // for LoginWindowConnect. Away from the login window both are ignored. The password is passed on
  // still sealed.
  void signIn(const std::string& username, const Bytes& sealedPassword, bool types) const {
    if (!authorized() || !atLoginWindow())
      return;
    s.deviceMedia_->signIn(username, sealedPassword, types);
    if (s.handlers.signIn)
      s.handlers.signIn(username, sealedPassword, types);
  }
};

// The device media sees the message first and returns true for one it has taken. The dispatch must
// then not run, or the message would be handled twice.
void HostSession::handleControl(ControlMessage message) {
  if (deviceMedia_->fileMessage(message))
    return;
  std::visit(ControlDispatch{*this}, message.value);
}

// Restarts streaming when the fit is switched, or when it is on and the screen differs. A message
// without a screen counts as the same screen. With fit off, a change from 800 by 600 to 1024 by
// 768 is just stored; a later message with fit on then restarts with the new size. The comparison
// has to precede the assignment to screen_.
void HostSession::displayFit(bool fits, const std::optional<ScreenSize>& newScreen) {
  bool sameScreen = true;
  if (newScreen)
    sameScreen = screen_.has_value() && *screen_ == *newScreen;
  const bool change = fits != fitsScreen_ || (fits && !sameScreen);
  if (newScreen)
    screen_ = newScreen;
  if (!change)
    return;
  fitsScreen_ = fits;
  restartStreaming();
}

// Begins a run with the settings stored at this moment; later changes to them need another call.
// It does nothing when the session has ended or is not authorized.
void HostSession::startStreaming() {
  if (!authorized() || ended_)
    return;
  // Cleared before the status goes out, so the device is not shown the previous run's result as if
  // it belonged to this one. The displayChosen hook fills it in again.
  displayFitApplied_.reset();
  ++streamingRuns_;
  sendControl(ControlMessage::HostStatus{mediaStatus()});
  ScreenStreaming::RunParameters run;
  run.screen = screen_;
  run.maxFrameRate = maxFrameRate_;
  run.fitsScreen = fitsScreen_;
  run.maxVideoDimension = maxVideoDimension_;
  run.drawsPointer = drawsPointer_;
  run.remote = network_ == NetworkHint::remote;
  streaming_->startStreaming(run);
  if (handlers.startStreaming)
    handlers.startStreaming();
}

void HostSession::restartStreaming() {
  startStreaming();
}

// ---- sending -----------------------------------------------------------------------------------

void HostSession::sendControl(const ControlMessage& message) {
  try {
    link_->send(ControlCoding::frame(message));
  } catch (const std::exception& error) {
    sessionLog().error("{} not sent: {}", logPublic(message.caseName()),
                       logPublic(std::string_view(error.what())));
  }
}

void HostSession::sendErrorAndClose(SessionError::Code code, std::string message) {
  // One last message per connection: a second refusal (the controller's end racing a frame
  // after the revocation) would only repeat it.
  if (closing_)
    return;
  closing_ = true;
  // Screen video still waiting for its turn is discarded, so the closing message does not have to
  // wait behind it.
  link_->dropPaced(FrameType::screenVideo);
  std::optional<Bytes> encoded;
  try {
    encoded = ControlCoding::encode(ControlMessage::Error{SessionError{code, std::move(message)}});
  } catch (const std::exception&) {
  }
  // If encoding failed, `encoded` is empty and the connection closes without a last message.
  link_->closeAfter(std::move(encoded));
}

// Calls the controller's handler directly, on the thread of the caller. Without a handler the
// event is lost, so callers that need an answer test onEvent first.
void HostSession::raise(Event::Value event) {
  if (onEvent)
    onEvent(Event{std::move(event)});
}

// ---- handshake ---------------------------------------------------------------------------------

HostSession::Opening HostSession::makeOpening(std::optional<ConnectionSecrets> secrets) {
  // The same opening must later be passed to create once it has been sent: the session checks the
  // device's proof against this nonce.
  Bytes nonce = Pairing::randomBytes(Pairing::challengeLength);
  return Opening{secrets ? std::move(*secrets) : ConnectionSecrets(), std::move(nonce)};
}

void HostSession::sendOpening(FramedConnection& link, Opening& opening) {
  assert(link.queue().isCurrent());
  sendKeyShareAndChallenge(link, opening.secrets, opening.nonce);
  // Tells the session not to send its own opening when the link reports ready.
  opening.sent = true;
}

void HostSession::sendKeyShareAndChallenge(FramedConnection& link, const ConnectionSecrets& secrets,
                                           const Bytes& nonce) {
  // In one write: the device answers only once it holds both.
  const Frame frames[] = {ControlCoding::frame(ControlMessage::KeyShare{secrets.share()}),
                          ControlCoding::frame(ControlMessage::Challenge{nonce})};
  link.send(frames);
}

// Revokes before sending, so frames that arrive while the connection closes are not acted on.
void HostSession::refuse(SessionError::Code code, std::string_view message) {
  access_->revoke();
  sendErrorAndClose(code, std::string(message));
}

// The argument has three states: the pairing reply leaves it empty, a session at the login window
// sends false, and another session sends true.
HostWelcome HostSession::welcome(std::optional<bool> pencilInput) const {
  const auto& identity = context_.identity;
  return HostWelcome{TamberlynProtocol::version,
                     DeviceInfo{identity.id, identity.name, identity.model, identity.appVersion},
                     pencilInput};
}

void HostSession::handleHello(const ClientHello& hello) {
  assert(queue_->isCurrent());
  // Only the first hello of a connection counts, whatever became of it.
  if (helloHandled_)
    return;
  helloHandled_ = true;
  // This is also the one check that the key share is present. proveDevice and pairIntent
  // dereference it without testing again, so it must stay ahead of them.
  if (hello.protocolVersion != TamberlynProtocol::version || !hello.keyShare) {
    refuse(SessionError::Code::versionMismatch, SessionErrorText::versionMismatch);
    return;
  }
  // Joins the device's share with the host's. Proof and key agreement both use the joined value,
  // which ties the proof to this key exchange.
  const Bytes shares = ConnectionSecrets::shares(*hello.keyShare, secrets_.share());
  // The last branch takes whatever is neither a session nor a forget request. An intent added to
  // the variant would compile and be treated as pairing.
  std::visit(
      [&](const auto& intent) {
        using Intent = std::decay_t<decltype(intent)>;
        if constexpr (std::is_same_v<Intent, ClientIntent::Session>)
          sessionIntent(hello, intent.deviceID, shares);
        else if constexpr (std::is_same_v<Intent, ClientIntent::Forget>)
          forgetIntent(hello, intent.deviceID, shares);
        else
          pairIntent(hello, shares);
      },
      hello.intent.value);
}

// True when the device knows the secret stored for its id. The key is derived from that secret,
// the proof is checked against this connection's nonce, and just then are the connection keys
// agreed. An unknown id and a wrong proof both give false, so the refusal does not tell them
// apart.
bool HostSession::proveDevice(const ClientHello& hello, const std::string& deviceID,
                              const Bytes& shares) {
  const auto found = context_.trustedSecrets.find(deviceID);
  if (found == context_.trustedSecrets.end())
    return false;
  const SecretBytes key = Pairing::sessionKey(found->second.view(), deviceID);
  if (!Pairing::verifyHelloProof(hello.proof, key.view(), nonce_, deviceID, shares))
    return false;
  return secrets_.agree(*hello.keyShare, nonce_, shares, key.view());
}

void HostSession::sessionIntent(const ClientHello& hello, const std::string& deviceID,
                                const Bytes& shares) {
  if (!proveDevice(hello, deviceID, shares)) {
    refuse(SessionError::Code::notPaired, SessionErrorText::noLongerPairedPairAgain);
    return;
  }
  // A correct proof is not enough: the grant must accept the device as well. On refusal
  // authenticatedHello_ is still false, so no feature was opened in between.
  if (!access_->authorize(deviceID)) {
    refuse(SessionError::Code::notPaired, SessionErrorText::noLongerPaired);
    return;
  }
  // From here authorized() is true, which is what the component hooks and the link's pacing test.
  authenticatedHello_ = true;
  // At the login window a fragment from the device keeps closing the connection.
  link_->acceptsFragments = !context_.atLoginWindow;
  media_ = hello.media;
  network_ = hello.network;
  drawsPointer_ = hello.drawsPointer;
  // Rounds down to a supported rate with 30 as the floor: 0 and 59 give 30, 60 and 119 give 60,
  // 120 and 144 give 120.
  maxFrameRate_ = hello.maxFramesPerSecond < 60 ? 30 : hello.maxFramesPerSecond < 120 ? 60 : 120;
  quality_->network = network_;
  quality_->maxFrameRate = maxFrameRate_;
  // The welcome is the last frame the host sends unsealed.
  sendControl(ControlMessage::Welcome{welcome(!context_.atLoginWindow)});
  // Must follow the welcome directly. The HostStatus sent further down then already goes out
  // sealed.
  if (auto keys = secrets_.sessionKeys(true))
    link_->startSealing(std::move(keys->send), std::move(keys->receive));
  // A hello that does not mention sound datagrams counts as not wanting them. The sound channel
  // gets keys of its own.
  if (hello.soundDatagrams.value_or(false) && !context_.atLoginWindow) {
    if (auto keys = secrets_.soundKeys(true))
      deviceMedia_->startSoundListener(std::move(keys->send), std::move(keys->receive));
  }
  sendControl(ControlMessage::HostStatus{mediaStatus()});
  // The observation is kept in availability_, and endSession resets it so that notices stop with
  // the session.
  if (services_.permissions)
    availability_ =
        services_.permissions->observeAvailability([weak = weak_from_this(), queue = queue_] {
          // Held only on the queue: the session is never let go on the desktop's thread.
          queue->post([weak] {
            if (auto self = weak.lock())
              self->availabilityChanged();
          });
        });
  // Raised before streaming starts, so the controller learns which device is connected before it
  // hears about the stream.
  raise(Event::Activated{hello.device, deviceID, hello.media});
  // These three must be set before startStreaming, which copies them into the parameters of the
  // run.
  maxVideoDimension_ = hello.maxVideoDimension;
  screen_ = hello.screen;
  fitsScreen_ = hello.fitsScreen.value_or(false);
  startStreaming();
}

// Needs the same proof as a session, so a device can ask to forget just the id whose secret it
// holds. The removal itself is left to the controller, and the answer waits for its result.
void HostSession::forgetIntent(const ClientHello& hello, const std::string& deviceID,
                               const Bytes& shares) {
  if (!proveDevice(hello, deviceID, shares)) {
    refuse(SessionError::Code::notPaired, SessionErrorText::notPaired);
    return;
  }
  if (!access_->authorize(deviceID)) {
    refuse(SessionError::Code::notPaired, SessionErrorText::noLongerPaired);
    return;
  }
  // The session stays unauthenticated: it never streams and its other frames are dropped.
  forgetReplyPending_ = true;
  forgetDeviceID_ = deviceID;
  if (!onEvent)
    return; // the hello deadline cuts the connection
  // The controller may call this from another thread, so the result is posted back to the
  // session's queue. It holds the session weakly and does nothing if that is gone.
  auto complete = [weak = weak_from_this(), queue = queue_](bool removed) {
    queue->post([weak, removed] {
      if (auto self = weak.lock())
        self->finishForget(removed);
    });
  };
  raise(Event::Forgotten{deviceID, std::move(complete)});
}

// The pending flag is cleared on the first result, so a second call of the completion has no
// effect. When removal failed the device gets Bye without PairingForgotten and can tell the
// difference.
void HostSession::finishForget(bool removed) {
  assert(queue_->isCurrent());
  if (ended_ || !forgetReplyPending_)
    return;
  forgetReplyPending_ = false;
  if (removed)
    sendControl(ControlMessage::PairingForgotten{forgetDeviceID_});
  // Set here because this close does not go through sendErrorAndClose. A later end or refusal then
  // adds no error message after Bye.
  closing_ = true;
  try {
    link_->closeAfter(ControlCoding::encode(ControlMessage::Bye{}));
  } catch (const std::exception&) {
    link_->closeAfter(std::nullopt);
  }
}

// Turns a proven code into a device record for the controller and a sealed grant for the device.
// The grant is held in pendingGrant_ until the controller reports that the record was saved.
void HostSession::pairIntent(const ClientHello& hello, const Bytes& shares) {
  const auto& ticket = context_.pairing;
  if (!ticket || !ticket->isOpen() || context_.atLoginWindow) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::pairingClosed);
    return;
  }
  // The key of the read invitation (host id) first, then the key of the typed code.
  const auto key = Pairing::verifyPairingProof(
      hello.proof, ticket->token().view(), context_.identity.id, nonce_, hello.device.id, shares);
  // Proof and key agreement come before the ticket is consumed, so a mistyped code does not use it
  // up.
  if (!key || !secrets_.agree(*hello.keyShare, nonce_, shares, key->view())) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::codeMismatch);
    return;
  }
  // Settles the case of two connections that have both proven the code: the one refused here
  // stores nothing. Once consumed, the ticket stays spent even if a later step fails.
  if (!ticket->consume()) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::codeAlreadyUsed);
    return;
  }
  pairedHere_ = true;

  TrustedDevice device;
  // The host makes the id under which it will know the device. The id the device gave for itself
  // is kept apart as installID.
  device.id = Uuid::random().text();
  device.name = hello.device.name;
  device.model = hello.device.model;
  device.secret = Pairing::newDeviceSecret();
  device.pairedAt = storableTime(queue_->clock().wallNow());
  device.installID = hello.device.id;
  PairingGrant grant{context_.identity.id, context_.identity.name, device.id, {}};
  try {
    // Only the sealed secret goes to the device; the plain one only into the record.
    grant.secret = secrets_.seal(device.secret.view());
  } catch (const std::exception&) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::pairingIncomplete);
    return;
  }
  // Grant and flag are set before the event is raised, so they are in place whenever the
  // controller's answer comes.
  pendingGrant_ = std::move(grant);
  pairingReplyPending_ = true;
  if (!onEvent) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::pairingIncompleteTryAgain);
    return;
  }
  // As with forgetting, the answer can come from another thread and is posted back to the queue.
  auto commit = [weak = weak_from_this(), queue = queue_](bool granted) {
    queue->post([weak, granted] {
      if (auto self = weak.lock())
        self->finishPairing(granted);
    });
  };
  raise(Event::PairingRequested{std::move(device), std::move(commit)});
}

// Answers the device once the controller has decided. Clearing the flag makes a second commit
// harmless and lets helloDeadlinePassed leave the connection open.
void HostSession::finishPairing(bool granted) {
  assert(queue_->isCurrent());
  // A commit after the end or after the grant was revoked gets no answer.
  if (ended_ || !access_->isOpen() || !pairingReplyPending_)
    return;
  pairingReplyPending_ = false;
  if (!granted) {
    refuse(SessionError::Code::pairingClosed, SessionErrorText::pairingNotSaved);
    return;
  }
  // The welcome goes first, then the grant. The connection stays unauthenticated afterwards, and
  // since a second hello is ignored, the device needs a new connection to start a session.
  sendControl(ControlMessage::Welcome{welcome(std::nullopt)});
  if (pendingGrant_)
    sendControl(ControlMessage::PairingGranted{std::move(*pendingGrant_)});
  pendingGrant_.reset();
}

} // namespace tamberlyn
