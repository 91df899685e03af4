/*
 * Plays the device's side of a running session and notes in record_ what happened. Control
 * messages, media frames and transport progress come in through control, frame, mediaArrived and
 * mediaSent; input, files, camera and microphone data go out over the link. ready() starts the
 * outgoing work and its timers, and stop() ends it for good. Most events finish with changed(),
 * which lets the owner ask done() and idle() whether the session may end. At the end of the file,
 * savePicturePng writes a decoded picture to disk.
 */
#include "tools/tamberlyn-device/device_session.h"

#include "kit/protocol/media_packet.h"
#include "kit/transport/framed_connection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <png.h>

namespace tamberlyn {

namespace {
// The microphone tone: mono Opus at a speech bit rate, one packet every 20 ms, at half scale.
constexpr std::int32_t microphoneBitRate = 32'000;
// Each tick sends opus::framesPerPacket frames, so the interval has to equal a packet's duration
// for the sound to run in real time. At 32,000 bits a second a 20 ms packet averages 80 bytes, so
// the limit below holds about 200 packets, or 4 seconds.
constexpr Duration microphoneInterval = std::chrono::milliseconds(20);
constexpr double microphoneToneLevel = 0.5;
// Microphone bytes that may wait in the transport before packets are left out.
constexpr std::int64_t microphoneQueueLimit = 16 * 1024;
} // namespace

// Connects the file sender to the link. The callbacks capture `this`, so the session has to stay
// at one address while they can run.
DeviceSession::DeviceSession(Executor& loop, std::shared_ptr<FramedConnection> link,
                             SessionOptions options)
    : loop_(loop), link_(std::move(link)), options_(std::move(options)) {
  outgoing_.sendControl = [this](const ControlMessage& message) { link_->send(message); };
  outgoing_.sendData = [this](Bytes chunk) {
    // The window below bounds what waits in the transport; the connection itself takes all.
    return link_->sendMedia(Frame{FrameType::fileData, std::move(chunk)},
                            std::numeric_limits<std::int64_t>::max());
  };
  // Lets the sender see how much file data the transport still holds, since sendData itself sets
  // no useful limit.
  outgoing_.queuedBytes = [this] { return link_->queuedBytes(FrameType::fileData); };
  outgoing_.onFinished = [this](const FileOffer& offer, const std::optional<std::string>& error) {
    // The error is empty for a file that went through, and the path is empty because it is noted
    // only for received files.
    record_.filesSent.push_back(TransferredFile{offer.name, offer.size, std::nullopt, error});
  };
}

// The timers and callbacks refer to this object, so they are stopped before its members go away.
DeviceSession::~DeviceSession() {
  stop();
}

void DeviceSession::describe(ClientHello& hello) const {
  hello.maxVideoDimension = options_.maxVideoDimension;
  hello.media = options_.media;
  hello.network = options_.network;
  hello.screen = options_.screen;
  hello.maxFramesPerSecond = options_.maxFramesPerSecond;
  hello.drawsPointer = options_.drawsPointer;
}

// Starts everything the options ask for, once: a second call, or one after stop(), does nothing.
void DeviceSession::ready() {
  if (started_ || stopped_)
    return;
  started_ = true;
  if (options_.clipboard)
    link_->send(ControlMessage::Clipboard{*options_.clipboard});
  if (!options_.inputAfterPicture)
    for (const auto& event : options_.input)
      sendInput(event);
  for (const auto& path : options_.sendFiles)
    outgoing_.enqueue(path);
  // The timer runs only while files are waiting, and its first tick comes without delay. pumpFiles
  // cancels it when the last file is done.
  if (outgoing_.isBusy()) {
    filePump_ =
        loop_.every(Duration::zero(), filePumpInterval, Duration::zero(), [this] { pumpFiles(); });
  }
  if (options_.media.camera)
    startCamera();
  if (options_.microphoneToneHz || options_.microphoneSignal) {
    // If no encoder can be made the timer is not started, so sendMicrophone can use the encoder
    // without a check.
    microphoneEncoder_ = OpusEncoder::make(1, microphoneBitRate);
    if (microphoneEncoder_)
      microphoneTimer_ = loop_.every(microphoneInterval, microphoneInterval, Duration::zero(),
                                     [this] { sendMicrophone(); });
  }
  // Also the moment the caller's `until` is asked again when nothing else happens.
  reportTimer_ = loop_.every(reportInterval, reportInterval, Duration::zero(), [this] {
    report();
    changed();
  });
  // Lets a condition that already holds end the session now, without waiting for the first report
  // interval.
  changed();
}

// Returns false once the session has stopped or when the event cannot be encoded or sent; only
// events handed to the link are counted.
bool DeviceSession::sendInput(const InputEvent& event) {
  if (stopped_)
    return false;
  try {
    link_->send(InputCoding::frame(event));
  } catch (const std::exception&) {
    return false;
  }
  ++record_.inputEventsSent;
  return true;
}

void DeviceSession::frame(const Frame& frame) {
  if (stopped_)
    return;
  switch (frame.type) {
  // mediaArrived has counted the pieces of this picture by now. A picture in three pieces adds 3
  // to fragmentFrames, and one in a single piece adds nothing.
  case FrameType::screenVideo:
    if (!link_->peerSeals())
      ++record_.unsealedMedia;
    // A payload of several pieces came as fragment frames; one piece is an ordinary frame.
    if (screenPieces_ >= 2)
      record_.fragmentFrames += screenPieces_;
    // Cleared for each picture, or the next one's pieces would be added to these.
    screenPieces_ = 0;
    video(frame.payload);
    // Reports at the end of each picture as well, so bytes short of the reportBytes threshold are
    // not left waiting for the timer.
    report();
    break;
  case FrameType::returnAudio:
    if (!link_->peerSeals())
      ++record_.unsealedMedia;
    sound(frame.payload);
    break;
  case FrameType::fileData:
    // Without a folder to receive into there is no receiver, and the data is dropped.
    if (auto* files = receiver())
      files->handleData(frame.payload);
    break;
  default:
    return;
  }
  changed();
}

// Notes each kind of message in record_ and answers those that need it. Kinds not handled here
// return early, without calling changed().
void DeviceSession::control(const ControlMessage& message) {
  if (stopped_)
    return;
  if (const auto* status = message.get<ControlMessage::HostStatus>()) {
    // Asked once, at the first status. If the host does not allow it, or says nothing about it, no
    // request is sent and the refusal is recorded on this side.
    if (options_.restart && !restartAsked_) {
      restartAsked_ = true;
      if (status->value.restartAllowed.value_or(false))
        link_->send(ControlMessage::RestartMac{});
      else
        record_.restart = SessionRecord::RestartAnswer{false, std::string(restartNotAllowedReason)};
    }
    const bool meeting = status->value.meetingOnMac.value_or(false);
    auto& seen = record_.meetingOnComputer;
    // Keeps changes only: statuses saying false, false, true leave the list false, true.
    if (seen.empty() || seen.back() != meeting)
      seen.push_back(meeting);
    // The text names the screen capture state, then the control state if it differs, then the
    // reason in brackets. Like the meeting list, it grows only when the text changes.
    std::string capabilities(rawValue(status->value.screenCapture));
    if (status->value.remoteControl != status->value.screenCapture)
      capabilities +=
          std::string(", control ") + std::string(rawValue(status->value.remoteControl));
    if (status->value.unavailableReason)
      capabilities += " (" + *status->value.unavailableReason + ")";
    auto& said = record_.screenAndControl;
    if (said.empty() || said.back() != capabilities)
      said.push_back(std::move(capabilities));
  } else if (message.is<ControlMessage::Restarting>()) {
    record_.restart = SessionRecord::RestartAnswer{true, {}};
  } else if (const auto* failed = message.get<ControlMessage::RestartFailed>()) {
    record_.restart = SessionRecord::RestartAnswer{false, failed->value};
  } else if (const auto* config = message.get<ControlMessage::StreamConfig>()) {
    record_.streamConfigs.push_back(config->value);
    sawKeyframe_ = false; // a new encoder starts with a keyframe
  } else if (const auto* quality = message.get<ControlMessage::Quality>()) {
    record_.quality.push_back(quality->value);
  } else if (const auto* clipboard = message.get<ControlMessage::Clipboard>()) {
    ++record_.clipboardItems;
    // clipboardItems counts them all, while the list drops its oldest entry once it holds more
    // than keptClipboardItems.
    record_.clipboard.push_back(clipboard->value);
    if (record_.clipboard.size() > keptClipboardItems)
      record_.clipboard.erase(record_.clipboard.begin());
  } else if (const auto* shape = message.get<ControlMessage::PointerShape>()) {
    ++record_.pointerShapes;
    record_.lastPointerShape = shape->value;
  } else if (const auto* position = message.get<ControlMessage::PointerPosition>()) {
    ++record_.pointerPositions;
    record_.lastPointerPosition = std::pair{position->x, position->y};
  } else if (const auto* start = message.get<ControlMessage::FileStart>()) {
    if (auto* files = receiver()) {
      files->handle(message);
    } else {
      // The refused file is recorded as failed, and the host is told so that it does not go on
      // sending it.
      record_.filesReceived.push_back(TransferredFile{start->value.name, start->value.size,
                                                      std::nullopt, std::string(noFolderReason)});
      link_->send(ControlMessage::FileCancel{start->value.id, std::string(noFolderReason)});
    }
  } else if (message.is<ControlMessage::FileEnd>()) {
    if (auto* files = receiver())
      files->handle(message);
  } else if (const auto* request = message.get<ControlMessage::RequestKeyframe>()) {
    // The camera is the only video this device sends, so a request for another stream is ignored.
    if (request->value != VideoStreamKind::camera)
      return;
    ++record_.cameraKeyframeRequests;
    if (camera_)
      camera_->requestKeyframe();
  } else if (const auto* cancel = message.get<ControlMessage::FileCancel>()) {
    if (auto* files = receiver()) {
      // onFailed reads this flag during handle(). Without it the device would answer the host's
      // cancel with a cancel of its own.
      handlingHostCancel_ = true;
      files->handle(message);
      handlingHostCancel_ = false;
    }
    // A cancel may concern a file going either way, so the sender is told as well as the receiver.
    outgoing_.cancel(cancel->id);
  } else {
    return;
  }
  changed();
}

// Counts screen bytes as the pieces come in, before the whole picture reaches frame(). A large
// picture can therefore be reported in part once reportBytes have gathered since the last report.
void DeviceSession::mediaArrived(FrameType type, std::int64_t bytes) {
  if (type != FrameType::screenVideo || stopped_)
    return;
  record_.screenBytesArrived += bytes;
  ++screenPieces_;
  if (record_.screenBytesArrived - reported_ >= reportBytes)
    report();
}

// Handles one complete screen packet: hands it to the caller, decodes it if asked, watches for a
// keyframe and keeps a short history. A packet that does not parse is only counted.
void DeviceSession::video(const Bytes& payload) {
  VideoPacket packet;
  try {
    packet = VideoPacket::parse(payload);
  } catch (const std::exception&) {
    ++record_.undecodableVideo;
    return;
  }
  ++record_.videoPackets;
  record_.videoBytes += static_cast<std::int64_t>(payload.size());
  if (options_.videoArrived)
    options_.videoArrived(packet);
  if (options_.decodeVideo)
    decode(packet);
  if (packet.isKeyframe) {
    ++record_.keyframes;
    // Cleared again by each StreamConfig, so after a new configuration the device asks for a
    // keyframe if the first packet is not one.
    sawKeyframe_ = true;
  } else if (!sawKeyframe_) {
    // A picture that needs an earlier one the device never had: ask for a fresh start.
    const Duration now = loop_.clock().monotonic();
    // Packets keep coming while the host prepares the keyframe; the interval stops each of them
    // from sending another request.
    if (!lastKeyframeRequest_ || now - *lastKeyframeRequest_ >= keyframeRequestInterval) {
      lastKeyframeRequest_ = now;
      ++record_.keyframeRequests;
      link_->send(ControlMessage::RequestKeyframe{VideoStreamKind::screen});
    }
  }
  if (options_.keptVideo > 0) {
    // The hash covers the whole payload as it arrived, header included, so it can be compared with
    // what was sent.
    record_.recentVideo.push_back(ReceivedVideo{packet.presentationMicros, packet.isKeyframe,
                                                static_cast<std::int64_t>(payload.size()),
                                                sha256(payload)});
    while (record_.recentVideo.size() > options_.keptVideo)
      record_.recentVideo.pop_front();
  }
  // A caller waiting for a picture hears of it at once, not at the next report.
  changed();
}

// Sets up the encoder, one reusable picture and the timer that fills it. If the encoder cannot
// start, the session goes on without a camera and camera_ stays null.
void DeviceSession::startCamera() {
  try {
    camera_ = std::make_unique<VideoEncoder>(
        VideoCodec::h264, cameraWidth, cameraHeight, cameraBitRate, cameraFramesPerSecond, 10,
        [this](const VideoPacket& packet) {
          // Counts what the encoder made, before sendMedia decides whether the packet still fits
          // within cameraQueueLimit.
          ++record_.cameraPackets;
          if (packet.isKeyframe)
            ++record_.cameraKeyframes;
          link_->sendMedia(Frame{FrameType::cameraVideo, packet.serialized()}, cameraQueueLimit);
        },
        1);
  } catch (const VideoCodecError& error) {
    std::fprintf(stderr, "the camera cannot start: %s\n", error.what());
    return;
  }
  cameraPicture_ = std::make_unique<Picture>(PixelFormat::i420, cameraWidth, cameraHeight);
  // Whole nanoseconds: 30 frames a second would give 33,333,333.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / cameraFramesPerSecond);
  cameraTimer_ =
      loop_.every(Duration::zero(), period, Duration::zero(), [this] { sendCameraFrame(); });
}

// A test card whose bars move by a few pixels each frame, so every frame differs.
void DeviceSession::sendCameraFrame() {
  if (stopped_ || !camera_)
    return;
  Picture& picture = *cameraPicture_;
  // The picture moves 4 pixels a frame, so frame 10 is shifted by 40.
  const auto shift = static_cast<int>(cameraFrame_ * 4 % cameraWidth);
  for (int y = 0; y < cameraHeight; ++y) {
    // Rows are found by the stride, which may be larger than the width.
    std::uint8_t* row = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.stride(0);
    // Bars 80 pixels wide in 8 grey levels from 32 to 200. With a shift of 40, x = 100 falls in
    // bar 140 / 80 = 1 and gets 32 + 24 = 56.
    for (int x = 0; x < cameraWidth; ++x)
      row[x] = static_cast<std::uint8_t>(32 + ((x + shift) / 80 % 8) * 24);
  }
  // The two colour planes have half the width and height. Doubling x brings it back to brightness
  // pixels, so the colour bands, each two bars wide, move along with the bars. The second plane
  // fades from 200 at the top towards 100 at the bottom.
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < picture.planeHeight(plane); ++y) {
      std::uint8_t* row =
          picture.plane(plane) + static_cast<std::ptrdiff_t>(y) * picture.stride(plane);
      for (int x = 0; x < cameraWidth / 2; ++x)
        row[x] = static_cast<std::uint8_t>(plane == 1 ? 64 + ((x * 2 + shift) / 160 % 4) * 40
                                                      : 200 - y * 100 / (cameraHeight / 2));
    }
  }
  // Taken from the frame number and not summed up, so rounding does not add up: at 30 frames a
  // second, frame 1 is at 33,333 and frame 3 at exactly 100,000.
  const auto micros = cameraFrame_ * 1'000'000 / cameraFramesPerSecond;
  ++cameraFrame_;
  camera_->encode(picture.view(), MediaTime::micros(micros));
}

// Makes the decoder at the first packet. Its callback takes each finished picture, while the lines
// after it count packets that gave no usable sample or were not decoded.
void DeviceSession::decode(const VideoPacket& packet) {
  if (!decoder_)
    decoder_ = std::make_unique<VideoDecoder>([this](const Picture& picture, MediaTime) {
      ++record_.decodedFrames;
      // Copied into the picture kept from before unless someone else still holds that one: a
      // new block for every 1080p picture costs the copy thousands of page faults (tens of
      // milliseconds on a busy machine) before the picture can show.
      if (!keptPicture_ || keptPicture_.use_count() > 2)
        keptPicture_ = std::make_shared<Picture>(picture);
      else
        *keptPicture_ = picture;
      // keptPicture_ and this record hold two references between them, so a use count above 2 in
      // the test above means that someone else still holds the earlier picture and it must not be
      // overwritten.
      record_.lastPicture = keptPicture_;
      // Input held back by ready() goes out here, once, at the first decoded picture.
      if (options_.inputAfterPicture && record_.decodedFrames == 1)
        for (const auto& event : options_.input)
          sendInput(event);
    });
  auto sample = samples_.sampleBuffer(packet);
  if (!sample || decoder_->decode(*sample) != VideoDecoder::Outcome::decoded)
    ++record_.undecodedVideo;
}

// Decodes one Opus packet and updates the loudness figures. The decoder is made anew when the
// channel count changes, since it is built for a fixed number of channels.
void DeviceSession::decodeSound(const AudioPacket& packet) {
  if (!soundDecoder_ || soundDecoder_->channels() != packet.channels)
    soundDecoder_ = OpusDecoder::make(packet.channels);
  if (!soundDecoder_)
    return;
  const auto decoded = soundDecoder_->decode(packet.samples);
  // An empty result would leave count at 0 and divide by zero below.
  if (!decoded || decoded->frameLength() == 0)
    return;
  double squares = 0;
  std::size_t count = 0;
  for (std::uint32_t c = 0; c < decoded->channelCount(); ++c)
    for (std::size_t i = 0; i < decoded->frameLength(); ++i) {
      const double sample = decoded->channel(c)[i];
      squares += sample * sample;
      ++count;
    }
  record_.soundFramesDecoded += static_cast<std::int64_t>(decoded->frameLength());
  // Averaged over the channels, so that dividing by frames gives a mean square. Two channels of
  // 960 frames, all at 0.5, give squares of 480, a share of 240, and a level of sqrt(240 / 960) =
  // 0.5.
  record_.soundSquares += squares / decoded->channelCount();
  record_.soundLevel =
      std::sqrt(record_.soundSquares / static_cast<double>(record_.soundFramesDecoded));
  // The loudest single packet is kept apart from the running level, which long silence would pull
  // down.
  record_.loudestSoundPacket =
      std::max(record_.loudestSoundPacket, std::sqrt(squares / static_cast<double>(count)));
}

void DeviceSession::sound(const Bytes& payload) {
  try {
    const auto packet = AudioPacket::parse(payload);
    ++record_.soundPackets;
    record_.soundBytes += static_cast<std::int64_t>(packet.samples.size());
    // Packets in other encodings are counted but not decoded.
    if (packet.encoding == AudioEncoding::opus)
      decodeSound(packet);
  } catch (const std::exception&) {
    // A packet the device cannot read is skipped, as a player would.
  }
}

// Tells the host the total of screen bytes received so far, not the increase: after 1,000 and then
// 500 more bytes the reports say 1,000 and 1,500. With nothing new since the last one, no report
// goes out.
void DeviceSession::report() {
  if (!options_.reportDelivery || stopped_ || record_.screenBytesArrived == reported_)
    return;
  reported_ = record_.screenBytesArrived;
  ++record_.deliveryReports;
  link_->send(ControlMessage::Delivered{reported_});
}

void DeviceSession::mediaSent(FrameType type) {
  // Chunks follow as soon as the transport has room again, not only on the timer.
  if (type == FrameType::fileData && filePump_.isArmed())
    pumpFiles();
}

// Once no file is left the timer is cancelled, which also makes mediaSent stop calling here. The
// changed() that follows lets a stay that is already over end the session.
void DeviceSession::pumpFiles() {
  outgoing_.pump();
  if (!outgoing_.isBusy())
    filePump_.cancel();
  changed();
}

// Makes the receiver when it is first needed. Returns null when the options name no folder, so
// callers have to check.
FileReceiver* DeviceSession::receiver() {
  if (incoming_ || !options_.receiveInto)
    return incoming_.get();
  incoming_ = std::make_unique<FileReceiver>(*options_.receiveInto, options_.freeSpace);
  incoming_->onReceived = [this](const FileOffer& offer, const std::filesystem::path& path) {
    record_.filesReceived.push_back(TransferredFile{offer.name, offer.size, path, std::nullopt});
  };
  incoming_->onFailed = [this](const FileOffer& offer, const std::string& message) {
    record_.filesReceived.push_back(TransferredFile{offer.name, offer.size, std::nullopt, message});
    // Tell the host, so it stops sending a file the device has given up on; a cancel that
    // came from the host needs no answer.
    if (!handlingHostCancel_)
      link_->send(ControlMessage::FileCancel{offer.id, message});
  };
  return incoming_.get();
}

// True when no file is on its way in either direction. The client asks this once the stay is over.
bool DeviceSession::idle() const {
  return !outgoing_.isBusy() && !(incoming_ && incoming_->isReceiving());
}

// Without an `until` condition this is false, and the session ends by its stay or by the host.
bool DeviceSession::done() const {
  return options_.until && options_.until(record_);
}

// Makes one packet's worth of sound, from the caller's signal if there is one and otherwise a sine
// tone, then encodes and sends it.
void DeviceSession::sendMicrophone() {
  const auto frames = static_cast<std::size_t>(opus::framesPerPacket);
  auto buffer = AudioBuffer::make(opus::sampleRate, 1, frames);
  // The angle the tone advances per frame: 440 Hz at 48,000 frames a second gives about 0.0576
  // radians.
  const double step =
      2 * std::numbers::pi * options_.microphoneToneHz.value_or(0) / opus::sampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto frame = microphoneFrames_ + static_cast<std::int64_t>(i);
    buffer->channel(0)[i] =
        options_.microphoneSignal
            ? options_.microphoneSignal(frame)
            : static_cast<float>(microphoneToneLevel * std::sin(step * static_cast<double>(frame)));
  }
  // The position carries on from packet to packet, so the wave has no jump where two packets meet.
  microphoneFrames_ += static_cast<std::int64_t>(frames);
  for (const auto& packet : microphoneEncoder_->encode(*buffer)) {
    // A link that cannot keep up loses microphone packets rather than queueing them.
    if (link_->sendMedia(Frame{FrameType::microphoneAudio, packet.serialized()},
                         microphoneQueueLimit))
      ++record_.microphonePackets;
  }
}

// Ends the session's own work but leaves the link open for the owner to close. Calls after the
// first do nothing.
void DeviceSession::stop() {
  if (stopped_)
    return;
  // Set before the cancelling, so changed() and report() stay silent meanwhile. The transfer
  // callbacks do not look at this flag, so failures they are given still reach record_.
  stopped_ = true;
  microphoneTimer_.cancel();
  reportTimer_.cancel();
  filePump_.cancel();
  cameraTimer_.cancel();
  outgoing_.cancelAll();
  if (incoming_)
    incoming_->cancelAll();
}

void DeviceSession::changed() {
  if (onChange && !stopped_)
    onChange();
}

} // namespace tamberlyn

namespace tamberlyn {

// Writes the picture as an RGB file, and returns false for an empty picture or when libpng cannot
// write it.
bool savePicturePng(const Picture& picture, const std::filesystem::path& path) {
  if (picture.width() <= 0 || picture.height() <= 0)
    return false;
  // Three bytes a pixel, row by row without padding: 1920 by 1080 takes 6,220,800 bytes. The sizes
  // are widened before multiplying so the product does not overflow an int.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(picture.width()) *
                                static_cast<std::size_t>(picture.height()) * 3);
  std::size_t at = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      const auto colour = *pixelAt(picture, x, y);
      rgb[at++] = static_cast<std::uint8_t>(colour.red);
      rgb[at++] = static_cast<std::uint8_t>(colour.green);
      rgb[at++] = static_cast<std::uint8_t>(colour.blue);
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width());
  image.height = static_cast<png_uint_32>(picture.height());
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed tightly, as the loop above lays them
  // out.
  const bool written =
      png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return written;
}

} // namespace tamberlyn
