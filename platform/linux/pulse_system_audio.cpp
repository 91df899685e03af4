/*
 * Captures what other programs play by recording each playback stream on its own and mixing the
 * results. Server events and the first listing go through consider(), which leaves out this
 * process, to record(); the loop thread gathers samples in each Recorder, and mixLoop() adds them
 * up on its own thread and hands them to onSound_. recorders_ changes only with the loop lock
 * held, and mutex_ also guards it and the samples against the mixing thread. Where both locks are
 * needed, the loop lock is taken first.
 */
#include "platform/linux/pulse_system_audio.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <pulse/pulseaudio.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("capture");
  return instance;
}

constexpr char streamName[] = "Tamberlyn Host capture";

} // namespace

struct PulseSystemAudio::Recorder {
  PulseSystemAudio* owner = nullptr;
  std::uint32_t sinkInput = 0;
  pa_stream* stream = nullptr;
  // Set on the sound server's loop thread, read by the mixing thread under another lock.
  std::atomic<bool> dead{false};
  std::vector<float> samples; // interleaved stereo, guarded by the owner's mutex
};

// Defined where Recorder is complete, so a unique_ptr with this deleter can be used where the type
// is only declared.
void PulseSystemAudio::RecorderDeleter::operator()(Recorder* recorder) const {
  delete recorder;
}

std::shared_ptr<PulseSystemAudio> PulseSystemAudio::connect(PulseAudioClient::Options options) {
  try {
    return std::shared_ptr<PulseSystemAudio>(
        new PulseSystemAudio(PulseAudioClient::connect(std::move(options))));
  } catch (const PulseAudioError& error) {
    log().notice("no sound server for the computer's sound: {}", logPublic(error.what()));
    return nullptr;
  }
}

PulseSystemAudio::~PulseSystemAudio() {
  stop();
}

// False when already running, when the connection is gone or when events cannot be subscribed to.
// onSound_ is set before the mixing thread starts, as that thread calls it.
bool PulseSystemAudio::start(std::function<void(const float*, std::size_t)> onSound) {
  if (running_ || !client_->connected())
    return false;
  onSound_ = std::move(onSound);
  // Set before subscribing, because the handler ignores events while this is false.
  running_ = true;
  try {
    // Subscribed before the listing below, so a stream that starts between the two is not missed.
    // One that is reported twice is turned away in record().
    client_->subscribe([this](const PulseAudioClient::Event& event) {
      if (!running_ || event.facility != PulseAudioClient::Facility::sinkInput)
        return;
      if (event.kind == PulseAudioClient::EventKind::removed)
        forget(event.index);
      else
        consider(event.index);
    });
  } catch (const PulseAudioError& error) {
    log().notice("the computer's sound cannot be followed: {}", logPublic(error.what()));
    running_ = false;
    return false;
  }
  {
    PulseAudioClient::Lock lock(*client_);
    // The streams already playing.
    pa_operation* operation = pa_context_get_sink_input_info_list(
        client_->context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
          if (eol == 0 && info)
            static_cast<PulseSystemAudio*>(self)->consider(info->index);
        },
        this);
    if (operation)
      pa_operation_unref(operation);
  }
  mixer_ = std::thread([this] { mixLoop(); });
  return true;
}

void PulseSystemAudio::stop() {
  {
    // The flag changes under stopMutex_ so that the mixing thread cannot check it, miss the
    // notification and then sleep on to its deadline.
    std::lock_guard lock(stopMutex_);
    if (!running_)
      return;
    running_ = false;
  }
  stopSignal_.notify_all();
  // Joined before the loop lock is taken: the mixing thread may itself be waiting for that lock to
  // drop dead streams.
  if (mixer_.joinable())
    mixer_.join();
  try {
    client_->subscribe({});
  } catch (const PulseAudioError&) {
    // A server that went away sends no more events anyway.
  }
  // From here on no recorder is added: a callback that runs later finds running_ false. The
  // indices are copied first because forget() erases from the map being walked.
  PulseAudioClient::Lock lock(*client_);
  std::vector<std::uint32_t> inputs;
  for (const auto& [index, recorder] : recorders_)
    inputs.push_back(index);
  for (auto index : inputs)
    forget(index);
}

// A stream that died still counts until the next mixing pass removes it.
std::size_t PulseSystemAudio::recordedStreams() const {
  std::lock_guard lock(mutex_);
  return recorders_.size();
}

void PulseSystemAudio::consider(std::uint32_t sinkInput) {
  pa_operation* operation = pa_context_get_sink_input_info(
      client_->context(), sinkInput,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<PulseSystemAudio*>(data);
        // The stream may have ended before the answer came, or stop() may have been called
        // meanwhile.
        if (eol != 0 || !info || !self->running_)
          return;
        // The host's own playback (the device's microphone) is not the computer's sound.
        if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
          long value = 0;
          const std::string_view text(pid);
          auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
          if (error == std::errc() && value == static_cast<long>(::getpid()))
            return;
        }
        self->record(info->index);
      },
      this);
  if (operation)
    pa_operation_unref(operation);
}

// Runs on the loop thread. Change events also lead here, so a stream that is already recorded is
// left alone; a second recorder would add its sound to the mix twice.
void PulseSystemAudio::record(std::uint32_t sinkInput) {
  {
    std::lock_guard lock(mutex_);
    if (recorders_.count(sinkInput))
      return;
  }
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(sampleRate),
                        static_cast<std::uint8_t>(channels)};
  pa_stream* stream = pa_stream_new(client_->context(), streamName, &format, nullptr);
  if (!stream)
    return;
  std::unique_ptr<Recorder, RecorderDeleter> recorder(new Recorder);
  recorder->owner = this;
  recorder->sinkInput = sinkInput;
  recorder->stream = stream;
  // Only this playback stream, whatever its sink's mute says.
  pa_stream_set_monitor_stream(stream, sinkInput);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* s, std::size_t, void* data) {
        auto* r = static_cast<Recorder*>(data);
        const void* bytes = nullptr;
        std::size_t size = 0;
        // Size 0 means nothing is left. A null pointer with a size is a gap in the recording: it
        // adds no samples but still has to be dropped to get past it.
        while (pa_stream_peek(s, &bytes, &size) == 0 && size > 0) {
          if (bytes) {
            const auto* samples = static_cast<const float*>(bytes);
            const std::size_t count = size / sizeof(float);
            std::lock_guard lock(r->owner->mutex_);
            r->samples.insert(r->samples.end(), samples, samples + count);
            // A mixer that fell behind loses the oldest sound, not memory.
            const std::size_t limit = backlogFrames * channels;
            if (r->samples.size() > limit)
              r->samples.erase(r->samples.begin(),
                               r->samples.begin() +
                                   static_cast<std::ptrdiff_t>(r->samples.size() - limit));
          }
          pa_stream_drop(s);
        }
      },
      recorder.get());
  pa_stream_set_state_callback(
      stream,
      [](pa_stream* s, void* data) {
        const auto state = pa_stream_get_state(s);
        // Only marked here, because forget() would release the stream and free this recorder
        // inside the stream's own callback. The mixing thread picks the mark up on its next pass.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
          static_cast<Recorder*>(data)->dead = true;
      },
      recorder.get());
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(mixFrames * channels * sizeof(float));
  if (pa_stream_connect_record(
          stream, nullptr, &attributes,
          static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
    // The callbacks point to the recorder, which is deleted on return, so they are removed first.
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return;
  }
  std::lock_guard lock(mutex_);
  recorders_[sinkInput] = std::move(recorder);
}

// Needs the loop lock. The recorder leaves the map under mutex_, so the mixing thread no longer
// sees it, and it is deleted on return, after its callbacks are gone. An unknown index is ignored.
void PulseSystemAudio::forget(std::uint32_t sinkInput) {
  std::unique_ptr<Recorder, RecorderDeleter> recorder;
  {
    std::lock_guard lock(mutex_);
    auto it = recorders_.find(sinkInput);
    if (it == recorders_.end())
      return;
    recorder = std::move(it->second);
    recorders_.erase(it);
  }
  pa_stream_set_read_callback(recorder->stream, nullptr, nullptr);
  pa_stream_set_state_callback(recorder->stream, nullptr, nullptr);
  pa_stream_disconnect(recorder->stream);
  pa_stream_unref(recorder->stream);
}

void PulseSystemAudio::mixLoop() {
  std::vector<float> mixed;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Each deadline builds on the last one and not on the current time, so delays do not add up.
    // After a long stall the overdue passes follow each other without waiting.
    next += std::chrono::milliseconds(10);
    {
      std::unique_lock lock(stopMutex_);
      if (stopSignal_.wait_until(lock, next, [this] { return !running_; }))
        return;
    }
    // Streams that ended go, on the client's loop.
    std::vector<std::uint32_t> dead;
    {
      // The dead are collected under mutex_, which is released before the loop lock is taken. The
      // read callback takes the two in the opposite order, so holding mutex_ here could deadlock.
      std::lock_guard lock(mutex_);
      for (const auto& [index, recorder] : recorders_)
        if (recorder->dead)
          dead.push_back(index);
    }
    if (!dead.empty()) {
      PulseAudioClient::Lock lock(*client_);
      for (auto index : dead)
        forget(index);
    }
    std::size_t frames = 0;
    {
      std::lock_guard lock(mutex_);
      // The longest recording sets the length and shorter ones end in silence: with 480 and 300
      // frames the block has 480, the last 180 from the first stream alone. With no sound at all,
      // onSound_ is not called.
      for (const auto& [index, recorder] : recorders_)
        frames = std::max(frames, recorder->samples.size() / channels);
      if (frames == 0)
        continue;
      mixed.assign(frames * channels, 0.0f);
      for (auto& [index, recorder] : recorders_) {
        const std::size_t have = std::min(recorder->samples.size(), frames * channels);
        for (std::size_t i = 0; i < have; ++i)
          mixed[i] += recorder->samples[i];
        recorder->samples.erase(recorder->samples.begin(),
                                recorder->samples.begin() + static_cast<std::ptrdiff_t>(have));
      }
    }
    // Sums can leave the valid range: 0.7 and 0.6 make 1.3, which is cut to 1.0.
    for (auto& sample : mixed)
      sample = std::clamp(sample, -1.0f, 1.0f);
    // Called without mutex_, so a slow receiver does not hold up the recording. The second
    // argument counts frames, not values, and the block is reused on the next pass.
    if (onSound_)
      onSound_(mixed.data(), frames);
  }
}

} // namespace tamberlyn
