/*
 * Carries each screen-streaming run through its steps: choosing a display, starting the capture,
 * then relaying packets to the link until the streamer is replaced or stopped. startStreaming
 * makes the streamer and queues the run behind the previous one; beginRun, chooseDisplay,
 * displayChosen and captureStarted follow, with each asynchronous answer posted back to the
 * session's queue. A run counts as finished once its start has settled, while its streamer goes on
 * delivering. The cancelled flag and the comparison with streamer_ tell late answers from current
 * ones, and finish releases the work waiting on a run.
 */
#include "host/core/screen_streaming.h"

#include "host/core/roles.h"
#include "kit/protocol/control_message.h"
#include "kit/runtime/log.h"
#include "kit/transport/sound_listener.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace tamberlyn {

namespace {

constexpr std::string_view stageChoosingDisplay = "choosing display";
constexpr std::string_view stageStartingCapture = "starting screen capture";
constexpr std::string_view captureStartedLine = "login window: screen capture started";
constexpr std::string_view captureNotStartedFormat = "screen capture didn't start: {}";
constexpr std::string_view captureStoppedPrefix = "Screen capture stopped: ";

} // namespace

// One run: the streamer it starts and whether a newer run has cancelled it. Lives on the queue.
struct ScreenStreaming::Run {
  std::shared_ptr<ScreenStreamer> streamer;
  RunParameters parameters;
  // Set by a newer run or by stop. The steps look at it when they resume, so a cancelled run ends
  // at its next step instead of being interrupted.
  bool cancelled = false;
  bool finished = false;
  // Work waiting for this run to finish (the next run, the final stop).
  std::vector<std::function<void()>> whenFinished;
};

std::shared_ptr<ScreenStreaming> ScreenStreaming::create(std::shared_ptr<Executor> queue,
                                                         std::shared_ptr<Executor> mainQueue,
                                                         std::shared_ptr<FramedConnection> link,
                                                         std::shared_ptr<SessionQuality> quality,
                                                         ScreenStreamerFactory makeStreamer,
                                                         ChooseDisplay chooseDisplay, Hooks hooks) {
  return std::shared_ptr<ScreenStreaming>(new ScreenStreaming(
      std::move(queue), std::move(mainQueue), std::move(link), std::move(quality),
      std::move(makeStreamer), std::move(chooseDisplay), std::move(hooks)));
}

ScreenStreaming::ScreenStreaming(std::shared_ptr<Executor> queue,
                                 std::shared_ptr<Executor> mainQueue,
                                 std::shared_ptr<FramedConnection> link,
                                 std::shared_ptr<SessionQuality> quality,
                                 ScreenStreamerFactory makeStreamer, ChooseDisplay chooseDisplay,
                                 Hooks hooks)
    : queue_(std::move(queue)), mainQueue_(std::move(mainQueue)), link_(std::move(link)),
      quality_(std::move(quality)), makeStreamer_(std::move(makeStreamer)),
      chooseDisplay_(std::move(chooseDisplay)), hooks_(std::move(hooks)) {}

double ScreenStreaming::now() const {
  return quality_->now();
}

bool ScreenStreaming::isRunning() const {
  return run_ && !run_->finished;
}

// True while the streamer is still the current one and the session may stream. It is asked again
// after each wait before the capture starts, because the grant or the session can go in the
// meantime.
bool ScreenStreaming::live(const std::shared_ptr<ScreenStreamer>& streamer) const {
  return streamer && streamer == streamer_ && authorized() && !ended();
}

void ScreenStreaming::setStage(std::string_view stage) const {
  if (hooks_.atLoginWindow && hooks_.setLoginWindowStage)
    hooks_.setLoginWindowStage(stage);
}

void ScreenStreaming::startStreaming(const RunParameters& parameters) {
  if (!authorized() || ended() || stopped_ || !makeStreamer_)
    return;
  // Moving the streamer out makes its queued configuration, video and stop callbacks stale at
  // once, before it has really stopped. Rate control goes with it, since it was driving that
  // streamer.
  auto replaced = std::move(streamer_);
  if (replaced)
    quality_->stopRateControl();
  drawsPointer_ = parameters.drawsPointer;
  streamer_ = makeStreamer_();
  if (!streamer_)
    return;
  installCallbacks(streamer_);

  auto previous = run_;
  // The cancelled run still has to reach finish, which is what lets this one begin.
  if (previous)
    previous->cancelled = true;
  auto run = std::make_shared<Run>();
  run->streamer = streamer_;
  run->parameters = parameters;
  run_ = run;

  // The new run waits for the previous one, then for the replaced streamer's stop.
  auto afterPrevious = [weak = weak_from_this(), run, replaced] {
    auto self = weak.lock();
    if (!self)
      return;
    if (!replaced) {
      self->beginRun(run);
      return;
    }
    // The old streamer must report its stop before the new run begins, or two captures would
    // overlap. The answer may come on another thread, so beginRun is posted to the queue.
    replaced->stop([weak, run, queue = self->queue_] {
      queue->post([weak, run] {
        if (auto me = weak.lock())
          me->beginRun(run);
      });
    });
  };
  // A previous run still in its start releases this one from finish; otherwise there is nothing to
  // wait for and the work runs right here.
  if (previous && !previous->finished)
    previous->whenFinished.push_back(std::move(afterPrevious));
  else
    afterPrevious();
}

void ScreenStreaming::installCallbacks(const std::shared_ptr<ScreenStreamer>& streamer) {
  const std::weak_ptr<ScreenStreaming> weak = weak_from_this();
  // The streamer holds these callbacks, so a strong reference to it here would keep it alive
  // through itself.
  const std::weak_ptr<ScreenStreamer> weakStreamer = streamer;
  const auto queue = queue_;
  // Each callback hops to the queue and is dropped there unless its streamer is still current.
  const auto current = [weak, weakStreamer]() -> std::shared_ptr<ScreenStreaming> {
    auto self = weak.lock();
    auto source = weakStreamer.lock();
    // Checked on the queue when the callback runs, not when it was made: a packet posted just
    // before a replacement is dropped after it.
    if (!self || !source || source != self->streamer_)
      return nullptr;
    return self;
  };
  ScreenStreamer::Callbacks callbacks;
  callbacks.configuration = [queue, current](const ScreenStreamer::Configuration& configuration) {
    queue->post([current, configuration] {
      if (auto self = current())
        self->streamerConfigured(configuration);
    });
  };
  callbacks.video = [queue, current](const VideoPacket& packet) {
    queue->post([current, packet] {
      if (auto self = current())
        self->sendScreenPacket(packet);
    });
  };
  // The computer's sound goes out whichever streamer produced it.
  callbacks.audio = [queue, weak](const AudioPacket& packet) {
    queue->post([weak, packet] {
      if (auto self = weak.lock())
        self->macAudio(packet);
    });
  };
  callbacks.stopped = [queue, current](const std::string& error) {
    queue->post([current, error] {
      if (auto self = current())
        self->streamerStopped(error);
    });
  };
  streamer->setCallbacks(std::move(callbacks));
}

void ScreenStreaming::beginRun(std::shared_ptr<Run> run) {
  // The run may have waited long for its predecessor. Nothing has been started on its streamer
  // yet, so it only needs finishing.
  if (run->cancelled || !live(run->streamer)) {
    finish(run);
    return;
  }
  setStage(stageChoosingDisplay);
  chooseDisplay(std::move(run));
}

void ScreenStreaming::chooseDisplay(std::shared_ptr<Run> run) {
  auto completion = [weak = weak_from_this(), queue = queue_,
                     run](DisplayManager::PrepareResult result) {
    // The choice answers from the main queue or, without one, from inside the call; posting brings
    // both back to the session's queue as a separate step.
    queue->post([weak, run, result = std::move(result)]() mutable {
      if (auto self = weak.lock())
        self->displayChosen(run, std::move(result));
    });
  };
  const auto& p = run->parameters;
  auto ask = [choose = chooseDisplay_, screen = p.screen, frameRate = p.maxFrameRate,
              fits = p.fitsScreen, completion = std::move(completion)]() mutable {
    if (choose)
      choose(screen, frameRate, fits, std::move(completion));
    else
      completion(std::optional<DisplayManager::PreparedDisplay>());
  };
  if (mainQueue_)
    mainQueue_->post(std::move(ask));
  else
    ask();
}

void ScreenStreaming::displayChosen(std::shared_ptr<Run> run,
                                    DisplayManager::PrepareResult result) {
  if (run->cancelled) {
    finishCancelled(std::move(run));
    return;
  }
  // The result holds either an error text or an optional display; an empty optional is a valid
  // answer and not a failure.
  if (const auto* error = std::get_if<std::string>(&result)) {
    captureFailed(run, *error);
    return;
  }
  const auto& prepared = std::get<std::optional<DisplayManager::PreparedDisplay>>(result);
  if (!live(run->streamer)) {
    finish(run);
    return;
  }
  std::optional<bool> applied;
  if (prepared)
    applied = prepared->fillsScreen;
  // The second argument is true only when the fit was asked for and the answer is a definite no.
  // With fitsScreen set, fillsScreen false gives true, while no prepared display leaves applied
  // empty, which does not equal false, and gives false.
  if (hooks_.displayChosen)
    hooks_.displayChosen(applied, applied == false && run->parameters.fitsScreen);
  if (hooks_.sendHostStatus)
    hooks_.sendHostStatus();

  setStage(stageStartingCapture);
  const bool remote = run->parameters.remote;
  const std::int64_t cap = remote ? SessionQuality::remoteStartCap : SessionQuality::localStartCap;
  // Lowers a proposed bit rate to the start cap for this kind of link and leaves smaller proposals
  // as they are.
  auto adjuster = [cap](std::int64_t proposed) { return std::min(proposed, cap); };
  auto streamer = run->streamer;
  streamer->start(run->parameters.maxVideoDimension,
                  prepared ? prepared->displayID : std::optional<DisplayID>(),
                  run->parameters.maxFrameRate, !run->parameters.drawsPointer, adjuster,
                  [weak = weak_from_this(), queue = queue_, run](std::optional<std::string> error) {
                    queue->post([weak, run, error = std::move(error)]() mutable {
                      if (auto self = weak.lock()) {
                        self->captureStarted(run, std::move(error));
                      } else if (!error) {
                        // The streaming went with its ended session while this start ran:
                        // nothing else will ever stop the capture it has just begun.
                        run->streamer->stop([] {});
                      }
                    });
                  });
}

void ScreenStreaming::captureStarted(std::shared_ptr<Run> run, std::optional<std::string> error) {
  // The capture may have begun although the run was replaced meanwhile, so the streamer is stopped
  // before the run finishes.
  if (run->cancelled) {
    finishCancelled(std::move(run));
    return;
  }
  if (error) {
    captureFailed(run, *error);
    return;
  }
  if (hooks_.atLoginWindow)
    loginAccessLog().notice(captureStartedLine);
  // Rate control begins only after a successful start, as it works on the running streamer and its
  // maximum bit rate.
  quality_->startRateControl(run->streamer, run->parameters.remote,
                             run->streamer->maximumBitRate());
  finish(run);
}

void ScreenStreaming::finishCancelled(std::shared_ptr<Run> run) {
  auto streamer = run->streamer;
  // finish waits for the streamer's stop, so work queued behind this run cannot start a new
  // capture too early.
  streamer->stop([weak = weak_from_this(), queue = queue_, run] {
    queue->post([weak, run] {
      if (auto self = weak.lock())
        self->finish(run);
    });
  });
}

void ScreenStreaming::finish(const std::shared_ptr<Run>& run) {
  // A run can be brought here more than once; the waiting work must run a single time.
  if (run->finished)
    return;
  // Marked before the work runs, so that isRunning and startStreaming already see the run as over.
  // The list is moved out first, which keeps the loop valid whatever the work does to the run.
  run->finished = true;
  auto waiting = std::move(run->whenFinished);
  for (auto& work : waiting)
    work();
}

void ScreenStreaming::captureFailed(const std::shared_ptr<Run>& run, const std::string& error) {
  loginAccessLog().error(captureNotStartedFormat, logPublic(error));
  const bool permitted = hooks_.screenRecordingPermitted && hooks_.screenRecordingPermitted();
  // A failure of a streamer that is no longer current only ends its run and leaves the session
  // alone. With the recording permission the failure is a real error and ends the session.
  if (run->streamer == streamer_) {
    if (permitted) {
      if (hooks_.fail)
        hooks_.fail(SessionError::Code::internalError, error);
    } else {
      // Without the permission the session stays up without video and says why in its status.
      streamer_.reset();
      if (hooks_.sendHostStatus)
        hooks_.sendHostStatus();
    }
  }
  finish(run);
}

void ScreenStreaming::streamerConfigured(const ScreenStreamer::Configuration& configuration) {
  // A configuration can arrive after the grant or session has gone; it must then neither move the
  // input display nor reach the device.
  if (!authorized() || ended())
    return;
  // Every run maps input onto what it really captures; a run on the main display reports no
  // display, which the injector takes as display 0, the main one (never the last run's).
  if (hooks_.setInputDisplay)
    hooks_.setInputDisplay(configuration.displayID.value_or(0));
  link_->send(ControlMessage::StreamConfig{
      StreamConfig{configuration.width, configuration.height, configuration.codec}});
  if (hooks_.onStreaming)
    hooks_.onStreaming(configuration.displayID.value_or(0), drawsPointer_);
}

void ScreenStreaming::sendScreenPacket(const VideoPacket& packet) {
  if (!authorized())
    return;
  // After a lost frame the following ones build on a picture the device does not have, so they are
  // dropped until a keyframe comes.
  if (waitingForScreenKeyframe_ && !packet.isKeyframe)
    return;
  // The bytes that the current bit rate carries in 20 ms: 0.125 turns bits into bytes. At
  // 8,000,000 bits per second that is 1,000,000 bytes per second, so pieces of 20,000 bytes.
  const auto pieceSize =
      static_cast<std::int64_t>(static_cast<double>(quality_->currentBitRate()) * 0.125 * 0.02);
  const bool accepted = link_->sendPaced(Frame{FrameType::screenVideo, packet.serialized()},
                                         pacedLimitBytes, pieceSize);
  // The link refused the whole frame because too much video is queued. The gap calls for a
  // keyframe, asked for at a limited rate since refusals can come in a row, and the quality
  // control is told to react.
  if (!accepted) {
    waitingForScreenKeyframe_ = true;
    askForScreenKeyframe();
    quality_->noteCongestion();
    return;
  }
  if (packet.isKeyframe)
    waitingForScreenKeyframe_ = false;
  quality_->firstScreenFrameSent();
  quality_->adaptToDelivery();
  // Until delivery reports arrive, the length of the send queue is the only sign of a slow link.
  // For example, 2,000,000 queued bytes count as congestion although the frame itself was
  // accepted.
  if (!quality_->delivery().hasReports() &&
      link_->queuedBytes(FrameType::screenVideo) > unreportedCongestionBytes)
    quality_->noteCongestion();
}

void ScreenStreaming::macAudio(const AudioPacket& packet) {
  if (!authorized() || !hooks_.wantsReturnAudio || !hooks_.wantsReturnAudio())
    return;
  if (hooks_.soundListener) {
    // A datagram is tried first; when there is no listener or it does not take the packet, the
    // sound goes over the connection instead. Each packet is counted on one path only.
    if (auto listener = hooks_.soundListener(); listener && listener->send(packet)) {
      ++soundCounts_.returnDatagrams;
      return;
    }
  }
  ++soundCounts_.returnStream;
  link_->sendMedia(Frame{FrameType::returnAudio, packet.serialized()}, returnAudioLimitBytes);
}

void ScreenStreaming::streamerStopped(const std::string& error) {
  if (hooks_.fail)
    hooks_.fail(SessionError::Code::internalError, std::string(captureStoppedPrefix) + error);
}

void ScreenStreaming::requestKeyframe() {
  if (!authorized())
    return;
  // The device cannot use its current picture, so further delta frames are held back as well. This
  // path skips the half-second limit and does not restart it.
  waitingForScreenKeyframe_ = true;
  if (streamer_)
    streamer_->requestKeyframe();
}

void ScreenStreaming::askForScreenKeyframe() {
  const double at = now();
  // After an ask at 10.0 s, one at 10.3 s is dropped and one at 10.6 s goes through. The initial
  // time of -1.0 lets the first ask pass even when the clock reads 0.
  if (at - lastScreenKeyframeAsk_ <= 0.5)
    return;
  lastScreenKeyframeAsk_ = at;
  if (streamer_)
    streamer_->requestKeyframe();
}

void ScreenStreaming::stop() {
  if (stopped_)
    return;
  // From here startStreaming refuses new runs, so the streamer taken below is the last one.
  stopped_ = true;
  auto last = streamer_;
  auto run = run_;
  auto stopLast = [last] {
    if (last)
      last->stop([] {}); // nothing waits for this run's end
  };
  // A start still in progress must settle first; its finish then stops the streamer. When the run
  // is already over, the streamer is stopped at once.
  if (run && !run->finished) {
    run->cancelled = true;
    run->whenFinished.push_back(std::move(stopLast));
  } else {
    stopLast();
  }
}

} // namespace tamberlyn
