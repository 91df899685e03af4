/*
 * Carries one device session's camera video, microphone sound, files, restart requests and
 * login-window sign-in, and passes input on to Screen Sharing. Camera, sound, file, restart and
 * sign-in handlers act only while `authorized()` holds, then hand the parsed data to the sinks,
 * hooks or helper objects given in the configuration, and answers go back over the link as control
 * messages. `create` wires up the file queue, while the file receiver and sound listener are made
 * on demand. Timers on the session's queue drive the file pump, camera reports, sign-in limit and
 * typing, and their callbacks hold the session weakly. `stop` sets `stopped_` for good, cancels
 * the timers and closes what is still open.
 */
#include "host/core/session_media.h"

#include "host/core/roles.h"
#include "kit/runtime/log.h"
#include "kit/screensharing/screen_sharing_keys.h"
#include "kit/security/unicode_text.h"
#include "kit/transport/sound_listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <unicode/ubrk.h>
#include <unicode/utf16.h>

namespace tamberlyn {

namespace {

// The placeholders are filled by position in `stop`: two counts for sound sent to the device, two
// for the microphone, then "open" or "none" for the listener.
constexpr std::string_view soundSummaryFormat = "session sound: computer → device {} as datagrams, "
                                                "{} on the stream; microphone {} as datagrams, "
                                                "{} on the stream; datagram port {}";
constexpr std::string_view signingInFormat = "login window: signing in to Screen Sharing as {}";
constexpr std::string_view signInFailedFormat = "login window: Screen Sharing sign-in failed: {}";
constexpr std::string_view signedInFormat = "login window: signed in to Screen Sharing{}";
constexpr std::string_view typingSuffix = "; typing the password";
// Answers a sign-in that no Screen Sharing client can carry, so the device never waits for an
// answer that will not come.
constexpr std::string_view signInUnavailableMessage =
    "Signing in isn't available at this computer's login window right now.";

// Progress events of one direction are at least this far apart, completion excepted.
constexpr double fileReportInterval = 0.25;
// In seconds, like the values of `now()` it is compared with.
constexpr double cameraKeyframeInterval = 0.5;
// Limits delivery reports to about 20 a second, however many camera frames arrive.
constexpr auto cameraReportPeriod = std::chrono::milliseconds(50);
constexpr auto filePumpPeriod = std::chrono::milliseconds(10);
// Counted from the successful sign-in. With `keyInterval`, a ten-character password makes eleven
// keys with Return: the first goes at 800 ms and the last at about 1000 ms.
constexpr auto firstKeyDelay = std::chrono::milliseconds(800);
constexpr auto keyInterval = std::chrono::milliseconds(20);

const Log& soundLog() {
  static const Log log("sound");
  return log;
}

// An empty file counts as complete, which also avoids dividing by zero: 50 of 200 bytes gives
// 0.25, and 0 of 0 gives 1.0.
double fractionOf(std::int64_t done, std::int64_t size) {
  return size < 1 ? 1.0 : static_cast<double>(done) / static_cast<double>(size);
}

// The user-perceived characters (grapheme clusters) of `codePoints` that are one code point each.
// A character made of several (a letter with a separate accent, a carriage return with its line
// feed, an emoji sequence) has no key symbol of its own and is left out. Every code point is its
// own character when the Unicode data cannot be loaded. Passwords pass through here, so the
// caller wipes the result and the working copy is wiped before it is released.
std::u32string singleCodePointCharacters(std::u32string_view codePoints) {
  std::u16string units;
  // A code point takes at most two UTF-16 units, so the buffer never grows and the wipe below
  // covers the one copy there is.
  units.reserve(codePoints.size() * 2);
  for (const char32_t c : codePoints) {
    std::array<char16_t, 2> pair{};
    std::int32_t length = 0;
    // Writes one unit up to U+FFFF and a surrogate pair above it: U+1F600 becomes D83D DE00 with
    // `length` 2. The macro checks nothing, so the input must be valid code points.
    U16_APPEND_UNSAFE(pair.data(), length, static_cast<UChar32>(c));
    units.append(pair.data(), static_cast<std::size_t>(length));
  }
  std::u32string characters;
  characters.reserve(codePoints.size()); // never grows, so no unwiped copy is left behind
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* breaks =
      ubrk_open(UBRK_CHARACTER, "", units.data(), static_cast<std::int32_t>(units.size()), &status);
  if (U_SUCCESS(status)) {
    std::int32_t start = ubrk_first(breaks);
    // Each pass looks at one character, from `start` up to `end`, both counted in UTF-16 units.
    // For "a" followed by U+1F600 the boundaries are 0, 1 and 3.
    for (std::int32_t end = ubrk_next(breaks); end != UBRK_DONE;
         start = end, end = ubrk_next(breaks)) {
      const auto first = static_cast<std::size_t>(start);
      // One unit is one code point. Two units are one code point only when they form a surrogate
      // pair, so "e" with a separate accent also spans two units but matches neither branch and is
      // dropped.
      if (end - start == 1)
        characters.push_back(units[first]);
      else if (end - start == 2 && U16_IS_LEAD(units[first]) && U16_IS_TRAIL(units[first + 1]))
        characters.push_back(
            static_cast<char32_t>(U16_GET_SUPPLEMENTARY(units[first], units[first + 1])));
    }
  } else {
    characters.assign(codePoints);
  }
  if (breaks != nullptr)
    ubrk_close(breaks);
  secureWipe(units.data(), units.size() * sizeof(char16_t));
  return characters;
}

} // namespace

// The key symbols of a password still to be typed; wiped when typed or abandoned.
struct SessionMedia::PendingKeys {
  // The client the password was meant for; `typeNextKey` sends nothing once another one has taken
  // its place.
  std::shared_ptr<ScreenSharingClient> client;
  std::vector<std::uint32_t> keysyms;
  // Index of the next symbol to type; typing is over when it reaches the size of `keysyms`.
  std::size_t next = 0;
  ~PendingKeys() {
    if (!keysyms.empty())
      secureWipe(keysyms.data(), keysyms.size() * sizeof(std::uint32_t));
  }
};

std::shared_ptr<SessionMedia> SessionMedia::create(std::shared_ptr<Executor> queue,
                                                   std::shared_ptr<FramedConnection> link,
                                                   Duration started, Configuration configuration,
                                                   Hooks hooks) {
  auto media = std::shared_ptr<SessionMedia>(new SessionMedia(
      std::move(queue), std::move(link), started, std::move(configuration), std::move(hooks)));
  // The callbacks are set here and not in the constructor because a weak pointer to the session
  // exists only once a shared pointer owns it. Strong captures would make the session own itself
  // through `fileQueue_`.
  const std::weak_ptr<SessionMedia> weak = media;
  auto& files = media->fileQueue_;
  files.sendControl = [weak](const ControlMessage& message) {
    if (auto self = weak.lock())
      self->send(message);
  };
  files.sendData = [weak](Bytes data) {
    // Answers false when the session is gone, just as when the link refuses the frame.
    auto self = weak.lock();
    return self && self->link_->sendMedia(Frame{FrameType::fileData, std::move(data)},
                                          std::numeric_limits<std::int64_t>::max());
  };
  files.queuedBytes = [weak]() -> std::int64_t {
    auto self = weak.lock();
    return self ? self->link_->queuedBytes(FrameType::fileData) : 0;
  };
  files.onProgress = [weak](const std::optional<FileSendQueue::Progress>& progress) {
    if (auto self = weak.lock())
      self->outgoingProgress(progress);
  };
  files.onFinished = [weak](const FileOffer& offer, const std::optional<std::string>& error) {
    if (auto self = weak.lock()) {
      if (error)
        self->raiseFile(SessionFileEvent::Failed{offer.name, *error});
      else
        self->raiseFile(SessionFileEvent::Sent{offer.name});
    }
  };
  return media;
}

SessionMedia::SessionMedia(std::shared_ptr<Executor> queue, std::shared_ptr<FramedConnection> link,
                           Duration started, Configuration configuration, Hooks hooks)
    : queue_(std::move(queue)), link_(std::move(link)), started_(started),
      configuration_(std::move(configuration)), hooks_(std::move(hooks)) {
  // Filling in the defaults here lets the typing code call `keysymForCharacter` without testing it
  // first.
  if (!configuration_.keysymForCharacter)
    configuration_.keysymForCharacter = [](char32_t character) {
      return ScreenSharingKeys::keysym(character);
    };
  if (!configuration_.keysymForKeyCode)
    configuration_.keysymForKeyCode = ScreenSharingKeys::keysymForKeyCode;
}

SessionMedia::~SessionMedia() = default;

// Seconds since the session started, on the monotonic clock, so changing the computer's time does
// not disturb the intervals measured with it.
double SessionMedia::now() const {
  return toSeconds(queue_->clock().monotonic() - started_);
}

void SessionMedia::send(const ControlMessage& message) {
  link_->send(message);
}

// ---- camera ------------------------------------------------------------------------------------

void SessionMedia::cameraVideo(ByteView payload) {
  // Without a renderer the packet goes nowhere, not even to the camera sink.
  if (!authorized() || configuration_.atLoginWindow || !configuration_.cameraRenderer)
    return;
  VideoPacket packet;
  try {
    packet = VideoPacket::parse(payload);
  } catch (...) {
    return;
  }
  // Both consumers get the packet before either answer is looked at, so a failed preview does not
  // keep the frame from the sink. If either one needs a fresh start, a single keyframe request
  // serves both.
  const bool rendered = configuration_.cameraRenderer->render(packet, configuration_.sessionID);
  const bool sinkWaits = configuration_.cameraSink && configuration_.cameraSink(packet);
  if (!rendered || sinkWaits)
    askForCameraKeyframe();
}

void SessionMedia::askForCameraKeyframe() {
  const double at = now();
  // The first request always passes because the optional is still empty. After one at 10.0 s,
  // another at 10.5 s is still held back and one at 10.6 s goes out.
  if (lastCameraKeyframeRequest_ && at - *lastCameraKeyframeRequest_ <= cameraKeyframeInterval)
    return;
  lastCameraKeyframeRequest_ = at;
  send(ControlMessage::RequestKeyframe{VideoStreamKind::camera});
}

void SessionMedia::mediaArrived(FrameType type, std::int64_t bytes) {
  if (type != FrameType::cameraVideo || !authorized() || stopped_)
    return;
  // A running total for the session; it is never reset, and `reportCameraDelivery` compares it
  // with the last total sent.
  cameraBytesReceived_ += bytes;
  if (cameraReportTimer_.isArmed())
    return;
  // Armed by the first camera bytes and left running until `stop`; ticks without new bytes send
  // nothing.
  cameraReportTimer_ = queue_->every(cameraReportPeriod, cameraReportPeriod, Duration::zero(),
                                     [weak = weak_from_this()] {
                                       if (auto self = weak.lock())
                                         self->reportCameraDelivery();
                                     });
}

void SessionMedia::reportCameraDelivery() {
  if (!authorized() || cameraBytesReceived_ == cameraBytesReported_)
    return;
  cameraBytesReported_ = cameraBytesReceived_;
  // Sends the total so far, not the increase: 3000 bytes followed by 2000 more are reported as
  // 3000 and then 5000.
  send(ControlMessage::CameraDelivered{cameraBytesReported_});
}

// ---- microphone and sound datagrams -------------------------------------------------------------

void SessionMedia::microphoneAudio(ByteView payload) {
  if (!authorized() || configuration_.atLoginWindow)
    return;
  AudioPacket packet;
  try {
    packet = AudioPacket::parse(payload);
  } catch (...) {
    return;
  }
  // Counts packets that could be parsed, before the ordering step may drop them; the datagram
  // counter does the same, so the summary in `stop` compares like with like.
  ++soundCounts_.microphoneStream;
  deliverMicrophone({std::move(packet)});
}

void SessionMedia::deliverMicrophone(std::vector<AudioPacket> packets) {
  // Checked again here because datagrams come straight from the listener without passing through
  // `microphoneAudio`.
  if (!authorized())
    return;
  // One order for both paths: a packet older than the last one admitted is dropped whichever
  // way it came.
  for (auto& packet : microphoneOrder_.admit(std::move(packets)))
    if (configuration_.microphoneSink)
      configuration_.microphoneSink(packet);
}

void SessionMedia::startSoundListener(SecretBytes sendKey, SecretBytes receiveKey) {
  if (!configuration_.makeSoundListener || stopped_)
    return;
  auto listener = configuration_.makeSoundListener(std::move(sendKey), std::move(receiveKey));
  if (!listener)
    return;
  const std::weak_ptr<SessionMedia> weak = weak_from_this();
  // The listener stores this callback, so a strong capture of the listener would be a cycle that
  // keeps it alive.
  const std::weak_ptr<SoundListener> weakListener = listener;
  listener->onReady = [weak, weakListener](std::uint16_t port) {
    auto self = weak.lock();
    // Only the current listener of a live session is announced.
    if (!self || self->ended() || self->stopped_ || !self->sound_ ||
        self->sound_ != weakListener.lock())
      return;
    self->send(ControlMessage::SoundChannel{port});
  };
  listener->onAudio = [weak](std::vector<AudioPacket> packets) {
    auto self = weak.lock();
    if (!self)
      return;
    self->soundCounts_.microphoneDatagrams += static_cast<std::int64_t>(packets.size());
    self->deliverMicrophone(std::move(packets));
  };
  // Must be set before `start`: `onReady` announces the port only when its listener is the one in
  // `sound_`.
  sound_ = listener;
  listener->start();
}

// ---- files -------------------------------------------------------------------------------------

void SessionMedia::sendFiles(const std::vector<std::filesystem::path>& urls) {
  if (!authorized() || stopped_)
    return;
  for (const auto& url : urls)
    fileQueue_.enqueue(url);
  startFilePump();
}

void SessionMedia::startFilePump() {
  // One timer serves the whole queue, so files added during a transfer simply join it.
  if (filePump_.isArmed())
    return;
  // The zero first delay starts the transfer without waiting for a full period.
  filePump_ =
      queue_->every(Duration::zero(), filePumpPeriod, Duration::zero(), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->pumpFiles();
      });
}

void SessionMedia::pumpFiles() {
  // The timer stays armed here, so pumping goes on by itself if authorization holds again at a
  // later tick.
  if (!authorized())
    return;
  fileQueue_.pump();
  // An idle queue needs no timer; the next `sendFiles` arms it again.
  if (!fileQueue_.isBusy())
    filePump_.cancel();
}

void SessionMedia::mediaSent(FrameType type) {
  // File chunks are read ahead as soon as the transport has room again; the timer alone would
  // cap the rate at one window per period.
  if (type == FrameType::fileData && filePump_.isArmed())
    pumpFiles();
}

void SessionMedia::outgoingProgress(const std::optional<FileSendQueue::Progress>& progress) {
  if (!progress)
    return;
  const double fraction = fractionOf(progress->sent, progress->offer.size);
  const double at = now();
  // Completion is reported whatever the time, so the last event shows 1.0. `lastFileReport_` is
  // shared with `incomingProgress`, so a report in one direction also holds back the next one in
  // the other.
  if (at - lastFileReport_ > fileReportInterval || fraction >= 1.0) {
    raiseFile(SessionFileEvent::Sending{progress->offer.name, fraction, progress->remainingFiles});
    lastFileReport_ = at;
  }
}

void SessionMedia::incomingProgress(const FileOffer& offer, std::int64_t received) {
  const double fraction = fractionOf(received, offer.size);
  const double at = now();
  // Zero received bytes also passes the time limit, so a new incoming file shows up at once.
  if (at - lastFileReport_ > fileReportInterval || received == 0 || fraction >= 1.0) {
    raiseFile(SessionFileEvent::Receiving{offer.name, fraction});
    lastFileReport_ = at;
  }
}

void SessionMedia::raiseFile(SessionFileEvent::Value event) {
  if (hooks_.onFile)
    hooks_.onFile(SessionFileEvent{std::move(event)});
}

FileReceiver* SessionMedia::fileReceiver() {
  // Made at the first file message or data and kept from then on. After `stop` no new receiver is
  // made, but one that already exists is still returned.
  if (!fileReceiver_ && configuration_.makeFileReceiver && !stopped_) {
    fileReceiver_ = configuration_.makeFileReceiver();
    if (fileReceiver_) {
      const std::weak_ptr<SessionMedia> weak = weak_from_this();
      fileReceiver_->onProgress = [weak](const FileOffer& offer, std::int64_t received) {
        if (auto self = weak.lock())
          self->incomingProgress(offer, received);
      };
      fileReceiver_->onReceived = [weak](const FileOffer&, const std::filesystem::path& url) {
        // Names the file by the path it was stored under, which need not be the name in the offer.
        if (auto self = weak.lock())
          self->raiseFile(SessionFileEvent::Received{lastPathComponent(url), url});
      };
      fileReceiver_->onFailed = [weak](const FileOffer& offer, const std::string& message) {
        if (auto self = weak.lock())
          self->raiseFile(SessionFileEvent::Failed{offer.name, message});
      };
    }
  }
  return fileReceiver_.get();
}

// True means the message was a file message and is dealt with, even when it was ignored; false
// leaves it to the caller.
bool SessionMedia::fileMessage(const ControlMessage& message) {
  const bool cancel = message.is<ControlMessage::FileCancel>();
  if (!cancel && !message.is<ControlMessage::FileStart>() && !message.is<ControlMessage::FileEnd>())
    return false;
  // At the login window nothing is received, but a cancel still stops an outgoing file.
  if (!authorized() || (configuration_.atLoginWindow && !cancel))
    return true;
  if (auto* receiver = fileReceiver()) {
    try {
      receiver->handle(message);
    } catch (const std::exception&) {
      // The receiver reports its own failures through `onFailed`.
    }
  }
  // A cancel has already gone to the receiver above; passing it to the send queue as well stops
  // the file whichever direction its id belongs to.
  if (const auto* m = message.get<ControlMessage::FileCancel>())
    fileQueue_.cancel(m->id);
  return true;
}

void SessionMedia::fileData(ByteView payload) {
  if (!authorized() || configuration_.atLoginWindow)
    return;
  if (auto* receiver = fileReceiver()) {
    try {
      receiver->handleData(payload);
    } catch (const std::exception&) {
    }
  }
}

// ---- restart -----------------------------------------------------------------------------------

std::optional<SecretBytes> SessionMedia::openPassword(const Bytes& sealed) const {
  if (!hooks_.openSealed)
    return std::nullopt;
  // A failed opening and text that is not valid UTF-8 both end as nothing, so callers have a
  // single damaged-password case to answer.
  try {
    Bytes opened = hooks_.openSealed(sealed);
    auto password = SecretBytes::adopt(opened);
    const std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
    if (unicode::isValidUtf8(text))
      return password;
  } catch (...) {
  }
  return std::nullopt;
}

void SessionMedia::restartMac() {
  // A restart is only ever asked for by an authorized device of a computer that allows it.
  if (!authorized() || !hooks_.restartAllowed || !hooks_.restartAllowed())
    return;
  // No password means a plain restart, without unlocking the disk.
  if (hooks_.onRestartRequested)
    hooks_.onRestartRequested(std::nullopt);
}

void SessionMedia::restartMacUnlocking(const Bytes& sealedPassword) {
  if (!authorized() || !hooks_.restartAllowed || !hooks_.restartAllowed())
    return;
  // A password that cannot be opened ends the request with an answer to the device; it never falls
  // back to a restart without unlocking.
  auto password = openPassword(sealedPassword);
  if (!password) {
    restartFailed(std::string(passwordDamagedMessage));
    return;
  }
  if (hooks_.onRestartRequested)
    hooks_.onRestartRequested(std::move(password));
}

void SessionMedia::restartFailed(std::optional<std::string> text) {
  // A missing text is sent as an empty one, so the device still learns that the restart failed.
  if (authorized())
    send(ControlMessage::RestartFailed{text.value_or(std::string())});
}

void SessionMedia::sendRestarting() {
  if (authorized())
    send(ControlMessage::Restarting{});
}

// ---- login-window sign-in
// ------------------------------------------------------------------------

void SessionMedia::signIn(const std::string& username, const Bytes& sealedPassword,
                          bool typesPassword) {
  if (!authorized() || !configuration_.atLoginWindow || stopped_)
    return;
  // Opened before anything is torn down, so a damaged password leaves an earlier sign-in and its
  // typing untouched.
  auto password = openPassword(sealedPassword);
  if (!password) {
    send(ControlMessage::LoginWindowSignInResult{false, std::string(passwordDamagedMessage)});
    return;
  }
  // The new attempt replaces the old one completely: leftover keys are dropped and both the
  // connected and the connecting client are closed, so at most one client is in use.
  pendingKeys_.reset();
  keyTimer_.cancel();
  signInTimer_.cancel();
  for (auto* old : {&screenSharing_, &connecting_}) {
    if (*old) {
      (*old)->close();
      old->reset();
    }
  }
  auto client = configuration_.makeScreenSharingClient
                    ? configuration_.makeScreenSharingClient(screenSharingPort)
                    : nullptr;
  if (!client) {
    loginAccessLog().error(signInFailedFormat, logPublic(signInUnavailableMessage));
    send(ControlMessage::LoginWindowSignInResult{false, std::string(signInUnavailableMessage)});
    return;
  }
  // Marks the current attempt. The answer and the time limit both compare their client with it,
  // and whichever comes first clears it, so the other finds no match.
  connecting_ = client;
  loginAccessLog().notice(signingInFormat, username);
  std::optional<SecretBytes> toType;
  // Copied now because `connect` below takes the password itself.
  if (typesPassword)
    toType = *password;
  const std::weak_ptr<ScreenSharingClient> weakClient = client;
  // The completion may run on another thread, so it only posts to the session's queue. The
  // password to type sits in a shared box, so copies of the callback share one value that is taken
  // out once; the queue is held strongly so the post works even when the session is gone.
  client->connect(username, std::move(*password),
                  [weak = weak_from_this(), queue = queue_, weakClient,
                   toType = std::make_shared<std::optional<SecretBytes>>(std::move(toType))](
                      std::optional<std::string> error) mutable {
                    queue->post([weak, weakClient, toType, error = std::move(error)]() mutable {
                      auto self = weak.lock();
                      auto current = weakClient.lock();
                      std::optional<SecretBytes> typed = std::move(*toType);
                      // Empties the box, so a callback the client still holds no longer carries
                      // the password.
                      toType->reset();
                      if (!self) {
                        // With the session gone nobody else would close the connection that was
                        // just made.
                        if (current)
                          current->close();
                        return;
                      }
                      // A later sign-in attempt replaced this client; it was closed then.
                      if (!current || current != self->connecting_)
                        return;
                      self->connecting_.reset();
                      self->signInTimer_.cancel();
                      self->signedIn(current, std::move(error), std::move(typed));
                    });
                  });
  // A service that stalls must not leave the device waiting: the sign-in ends as closed.
  signInTimer_ = queue_->after(signInTimeLimit, [weak = weak_from_this(), weakClient] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (!self || !current || current != self->connecting_)
      return;
    // Cleared first, so an answer that arrives late no longer matches and is ignored; `signedIn`
    // then closes the client because it gets an error.
    self->connecting_.reset();
    self->signedIn(current, std::string(ScreenSharingClient::closedMessage), std::nullopt);
  });
}

void SessionMedia::signedIn(const std::shared_ptr<ScreenSharingClient>& client,
                            std::optional<std::string> error, std::optional<SecretBytes> password) {
  // The session may have ended while the answer was on its way; the client is then closed without
  // a word to the device.
  if (!authorized() || ended() || stopped_) {
    client->close();
    return;
  }
  if (error) {
    loginAccessLog().error(signInFailedFormat, logPublic(*error));
    client->close();
    send(ControlMessage::LoginWindowSignInResult{false, *error});
    return;
  }
  // The log says whether a password will be typed, never what it is.
  loginAccessLog().notice(signedInFormat, logPublic(password ? typingSuffix : std::string_view()));
  screenSharing_ = client;
  // The device hears of the success before typing begins; the result speaks of the Screen Sharing
  // connection, not of the login itself.
  send(ControlMessage::LoginWindowSignInResult{true, std::nullopt});
  if (!password)
    return;
  auto keys = std::make_unique<PendingKeys>();
  keys->client = client;
  {
    const std::string_view text(reinterpret_cast<const char*>(password->data()), password->size());
    std::u32string codePoints = unicode::decodeUtf8(text);
    std::u32string characters = singleCodePointCharacters(codePoints);
    // Characters without a key symbol are skipped, and the rest keep their order.
    for (char32_t character : characters)
      if (auto keysym = configuration_.keysymForCharacter(character))
        keys->keysyms.push_back(*keysym);
    secureWipe(codePoints.data(), codePoints.size() * sizeof(char32_t));
    secureWipe(characters.data(), characters.size() * sizeof(char32_t));
  }
  password.reset();
  // Return comes last to submit the password: "ab" is typed as a, b, Return, and an empty password
  // as Return alone.
  keys->keysyms.push_back(returnKeysym);
  pendingKeys_ = std::move(keys);
  keyTimer_ =
      queue_->every(firstKeyDelay, keyInterval, Duration::zero(), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->typeNextKey();
      });
}

void SessionMedia::typeNextKey() {
  if (!pendingKeys_)
    return;
  auto& keys = *pendingKeys_;
  // If authorization is lost or the client was replaced, the key is not sent, but the index below
  // still advances, so the remaining symbols run out and are wiped instead of waiting.
  if (keys.next < keys.keysyms.size() && authorized() && screenSharing_ == keys.client) {
    const auto keysym = keys.keysyms[keys.next];
    keys.client->key(keysym, true);
    keys.client->key(keysym, false);
  }
  ++keys.next;
  if (keys.next >= keys.keysyms.size()) {
    keyTimer_.cancel();
    pendingKeys_.reset();
  }
}

// ---- input through screen sharing ---------------------------------------------------------------

bool SessionMedia::sendToScreenSharing(const InputEvent& event) {
  // The local copy keeps the client alive for the whole event. False tells the caller that no
  // Screen Sharing client is there to take it.
  const auto client = screenSharing_;
  if (!client)
    return false;
  // The button bits of the screen sharing (RFB) pointer message: left 1, middle 2, right 4. Left
  // and right held together give 5.
  const auto bit = [](MouseButton button) -> std::uint8_t {
    switch (button) {
    case MouseButton::left:
      return 1;
    case MouseButton::middle:
      return 2;
    case MouseButton::right:
      return 4;
    }
    return 0;
  };
  const auto movePointer = [&](double x, double y) {
    // Remembered because scroll steps are sent at the last pointer position.
    screenSharingX_ = x;
    screenSharingY_ = y;
    client->pointer(x, y, screenSharingButtons_);
  };
  const auto typeKey = [&](std::uint32_t keysym) {
    client->key(keysym, true);
    client->key(keysym, false);
  };
  if (const auto* move = event.get<InputEvent::PointerMove>()) {
    movePointer(move->x, move->y);
  } else if (const auto* button = event.get<InputEvent::PointerButton>()) {
    if (button->down)
      screenSharingButtons_ |= bit(button->button);
    else
      screenSharingButtons_ &= static_cast<std::uint8_t>(~bit(button->button));
    movePointer(button->x, button->y);
  } else if (const auto* scroll = event.get<InputEvent::Scroll>()) {
    // Infinite and not-a-number values are refused, and a purely sideways scroll sends nothing.
    if (scroll->dy != 0 && std::isfinite(scroll->dy)) {
      // Turns a distance into one to five wheel steps: 35 gives 3, 4 gives 0.4 and is raised to 1,
      // 900 is capped at 5. Capping before the conversion keeps huge values within the range of an
      // int.
      const double magnitude = std::min(std::abs(scroll->dy) / 10.0, 5.0);
      const int steps = std::clamp(static_cast<int>(magnitude), 1, 5);
      for (int i = 0; i < steps; ++i)
        client->scroll(screenSharingX_, screenSharingY_, scroll->dy > 0);
    }
  } else if (const auto* key = event.get<InputEvent::Key>()) {
    if (configuration_.keysymForKeyCode) {
      // Shift selects the symbol itself, and press and release are passed on separately, so a held
      // key stays held.
      const bool shifted = key->modifiers.contains(KeyModifiers::shift);
      if (auto keysym = configuration_.keysymForKeyCode(key->keyCode, shifted))
        client->key(*keysym, key->down);
    }
  } else if (const auto* text = event.get<InputEvent::Text>()) {
    // Text has no key-up events of its own, so each character is pressed and released at once.
    for (char32_t character : singleCodePointCharacters(unicode::decodeUtf8(text->value)))
      if (auto keysym = configuration_.keysymForCharacter(character))
        typeKey(*keysym);
  } else if (const auto* pencil = event.get<InputEvent::Pencil>()) {
    // The pencil acts as the left button: touching down presses it, lifting, cancelling or leaving
    // releases it, and moving or hovering keeps the current state. The position is sent in each
    // case.
    switch (pencil->value.phase) {
    case PencilPhase::began:
      screenSharingButtons_ |= 1;
      break;
    case PencilPhase::ended:
    case PencilPhase::cancelled:
    case PencilPhase::exited:
      screenSharingButtons_ &= static_cast<std::uint8_t>(~1u);
      break;
    case PencilPhase::moved:
    case PencilPhase::hover:
      break;
    }
    movePointer(pencil->value.x, pencil->value.y);
  } else if (event.get<InputEvent::ReleaseAll>()) {
    screenSharingButtons_ = 0;
  }
  // Also true for events that sent nothing, such as a key without a symbol: with a client present,
  // the event counts as handled.
  return true;
}

// ---- end ---------------------------------------------------------------------------------------

void SessionMedia::stop(std::int64_t returnDatagrams, std::int64_t returnStream) {
  if (stopped_)
    return;
  // Set before the cleanup, so callbacks it triggers already find the session stopped and cannot
  // make a new file receiver or start the file pump.
  stopped_ = true;
  cameraReportTimer_.cancel();
  signInTimer_.cancel();
  filePump_.cancel();
  keyTimer_.cancel();
  pendingKeys_.reset();
  fileQueue_.cancelAll();
  if (fileReceiver_)
    fileReceiver_->cancelAll();
  for (auto* client : {&screenSharing_, &connecting_}) {
    if (*client) {
      (*client)->close();
      client->reset();
    }
  }
  // Sessions that carried no sound in either direction leave no summary in the log.
  if (returnDatagrams + returnStream + soundCounts_.microphoneDatagrams +
          soundCounts_.microphoneStream >=
      1) {
    soundLog().notice(soundSummaryFormat, returnDatagrams, returnStream,
                      soundCounts_.microphoneDatagrams, soundCounts_.microphoneStream,
                      logPublic(std::string_view(sound_ ? "open" : "none")));
  }
  // Released only after the summary, which reads `sound_` to tell whether a datagram port was
  // open.
  if (sound_) {
    sound_->cancel();
    sound_.reset();
  }
}

} // namespace tamberlyn
