#include "platform/linux/pulse_virtual_microphone.h"

#include <atomic>
#include <pulse/pulseaudio.h>
#include <vector>

namespace tamberlyn {

namespace {

constexpr std::string_view feedSuffix = ".feed";
constexpr std::size_t pullBytes = VirtualMicrophoneSystem::framesPerPull * sizeof(float);
// Three pulls ahead, as three queued buffers would be.
constexpr std::size_t queuedPulls = 3;

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

} // namespace

std::string PulseVirtualMicrophone::feedSinkArguments() {
  return "sink_name=" + std::string(feedSinkName) +
         " format=float32le rate=48000 channels=1 channel_map=mono"
         " sink_properties=\"device.description=" +
         quoted(feedSinkDescription) + "\"";
}

std::string PulseVirtualMicrophone::microphoneArguments() {
  return "source_name=" + std::string(microphoneUID) + " master=" + std::string(feedSinkName) +
         ".monitor channels=1 channel_map=mono"
         " source_properties=\"device.description=" +
         quoted(microphoneName) + "\"";
}

bool PulseVirtualMicrophone::installUnlessPresent(PulseAudioClient& client) {
  if (client.source(microphoneUID))
    return false;
  install(client);
  return true;
}

void PulseVirtualMicrophone::removeLoaded(PulseAudioClient& client) {
  if (auto source = client.source(microphoneUID); source && source->ownerModule)
    client.unloadModule(*source->ownerModule);
  if (auto sink = client.sink(feedSinkName); sink && sink->ownerModule)
    client.unloadModule(*sink->ownerModule);
}

PulseVirtualMicrophone::Modules PulseVirtualMicrophone::install(PulseAudioClient& client) {
  const auto before = client.serverInfo().defaultSinkName;
  Modules modules;
  modules.feedSink = client.loadModule(feedSinkModule, feedSinkArguments());
  try {
    modules.microphone = client.loadModule(microphoneModule, microphoneArguments());
  } catch (const PulseAudioError&) {
    client.unloadModule(modules.feedSink);
    throw;
  }
  // Sound meant for the room must never go into the feed: when the server picked the new sink as
  // its default output, the old default comes back.
  if (!before.empty() && client.serverInfo().defaultSinkName == feedSinkName)
    client.setDefaultSink(before);
  return modules;
}

void PulseVirtualMicrophone::remove(PulseAudioClient& client, const Modules& modules) {
  client.unloadModule(modules.microphone);
  client.unloadModule(modules.feedSink);
}

std::shared_ptr<PulseAudioClient> PulseVirtualMicrophone::client() {
  std::lock_guard guard(mutex_);
  if (!client_ || !client_->connected())
    client_ = PulseAudioClient::connect(options_);
  return client_;
}

std::optional<std::uint32_t> PulseVirtualMicrophone::deviceID(std::string_view uid) {
  std::shared_ptr<PulseAudioClient> reached;
  {
    std::lock_guard guard(mutex_);
    if (!client_ || !client_->connected()) {
      std::string problem;
      client_ = PulseAudioClient::tryConnect(options_, problem);
    }
    reached = client_;
  }
  // Without a sound server nothing is there: asked at every look at the components, that is an
  // answer, not an exception.
  if (!reached)
    return std::nullopt;
  try {
    const auto source = reached->source(uid);
    if (!source)
      return std::nullopt;
    return source->index;
  } catch (const PulseAudioError&) {
    return std::nullopt;
  }
}

class PulseVirtualMicrophone::Output final : public VirtualMicrophoneOutput {
public:
  Output(std::shared_ptr<PulseAudioClient> client, Pull pull)
      : client_(std::move(client)), pull_(std::move(pull)), buffer_(framesPerPull) {}

  ~Output() override {
    PulseAudioClient::Lock lock(*client_);
    if (!stream_)
      return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  void open(const std::string& sink) {
    PulseAudioClient::Lock lock(*client_);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(sampleRate), 1};
    stream_ = pa_stream_new(client_->context(), "Tamberlyn Microphone Feed", &format, nullptr);
    if (!stream_)
      throw VirtualMicrophoneError(-pa_context_errno(client_->context()),
                                   std::string("Could not make the output stream: ") +
                                       pa_strerror(pa_context_errno(client_->context())));
    pa_stream_set_state_callback(stream_, &Output::onState, this);
    pa_stream_set_write_callback(stream_, &Output::onWritable, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(queuedPulls * pullBytes);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(pullBytes);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    // Pinned: when the feed sink goes away the server must end this stream, not move the
    // device's microphone to the speakers.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attributes, flags, nullptr, nullptr) < 0)
      fail();
    const bool settled = client_->waitFor([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY)
      fail();
    // The server answers with the sink it really chose.
    const char* device = pa_stream_get_device_name(stream_);
    if (!device || sink != device)
      throw VirtualMicrophoneError(VirtualMicrophoneError::deviceMismatch,
                                   "The output is not bound to " + sink);
  }

  bool isRunning() const override { return ready_.load() && client_->connected(); }

private:
  [[noreturn]] void fail() {
    const int error = pa_context_errno(client_->context());
    if (error == PA_ERR_NOENTITY)
      throw VirtualMicrophoneError(VirtualMicrophoneError::deviceMismatch,
                                   "The virtual microphone's feed is not present");
    throw VirtualMicrophoneError(-error, std::string("Could not open the virtual microphone's "
                                                     "feed: ") +
                                             pa_strerror(error));
  }

  static void onState(pa_stream* stream, void* user) {
    auto* self = static_cast<Output*>(user);
    self->ready_.store(pa_stream_get_state(stream) == PA_STREAM_READY);
    self->client_->signal();
  }

  // The device always gets whole 20 ms buffers; missing sound is zeros (from the pull). The
  // server's first request fills its whole buffer at once: that is silence, so that the sound
  // waiting in the ring stays there as the cushion against late packets instead of going into
  // the server's buffer in one go.
  static void onWritable(pa_stream* stream, std::size_t bytes, void* user) {
    auto* self = static_cast<Output*>(user);
    if (!self->prefilled_) {
      self->prefilled_ = true;
      std::vector<float> silence((bytes + sizeof(float) - 1) / sizeof(float), 0.0F);
      (void)pa_stream_write(stream, silence.data(), silence.size() * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE);
      return;
    }
    std::size_t written = 0;
    while (written < bytes) {
      self->pull_(self->buffer_.data(), framesPerPull);
      if (pa_stream_write(stream, self->buffer_.data(), pullBytes, nullptr, 0, PA_SEEK_RELATIVE) <
          0)
        return;
      written += pullBytes;
    }
  }

  std::shared_ptr<PulseAudioClient> client_;
  Pull pull_;
  std::vector<float> buffer_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> ready_{false};
  bool prefilled_ = false; // on the server's thread
};

std::unique_ptr<VirtualMicrophoneOutput> PulseVirtualMicrophone::openOutput(std::string_view uid,
                                                                            Pull pull) {
  // Each output has a connection of its own: a restarted server ends it, and the next output
  // connects afresh.
  std::shared_ptr<PulseAudioClient> connection;
  try {
    connection = PulseAudioClient::connect(options_);
  } catch (const PulseAudioError& error) {
    throw VirtualMicrophoneError(-PA_ERR_CONNECTIONREFUSED, error.what());
  }
  const std::string sink = std::string(uid) + std::string(feedSuffix);
  // A sink that ran without a stream of ours (an app already recording the microphone) has
  // rendered its silence up to seconds ahead in large blocks, and would take nothing from this
  // output until its clock caught up: the start of what the device says would be lost. The output
  // is joined to it suspended, and the resume starts its clock at now with the output's short
  // latency.
  const auto suspend = [&](bool suspended) {
    try {
      connection->suspendSink(sink, suspended);
    } catch (const PulseAudioError&) {
      // A server that refuses plays on, only later; a missing sink fails the open below.
    }
  };
  suspend(true);
  auto output = std::make_unique<Output>(connection, std::move(pull));
  try {
    output->open(sink);
  } catch (...) {
    suspend(false);
    throw;
  }
  suspend(false);
  return output;
}

} // namespace tamberlyn
