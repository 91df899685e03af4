/*
 * Plays float buffers through PulseAudio, one stream for each node, all on the engine's single
 * client. start() connects and opens the attached nodes; a node then queues buffers in schedule(),
 * and write() on the loop thread copies them to the server, woken by the server's request for
 * sound or by a deferred event. Stream state is guarded by the client's loop lock and the queue by
 * the node's mutex_; where both are held, the loop lock comes first. The engine holds its nodes
 * weakly and each node holds the client weakly, so stop() keeps both alive while it closes the
 * streams.
 */
#include "platform/linux/pulse_audio_engine.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <pulse/pulseaudio.h>

namespace tamberlyn {

namespace {
const char* const notRunning = "the sound server connection is not running";
} // namespace

// Must be owned by a shared_ptr: the stream callbacks get a raw pointer and turn it into an owner
// through weak_from_this(), which yields nothing once the node is being destroyed.
class PulseAudioEngine::Node final : public PlayerNode, public std::enable_shared_from_this<Node> {
public:
  Node(double sampleRate, std::uint32_t channels, Duration serverBuffer, std::string name)
      : sampleRate_(sampleRate), channels_(channels), serverBuffer_(serverBuffer),
        name_(std::move(name)) {}
  ~Node() override { close(); }

  // With the engine's client: makes the stream and connects it to the default sink.
  void open(const std::shared_ptr<PulseAudioClient>& client);
  // Drops the stream; later calls throw until the node is opened again.
  void close();

  void schedule(std::shared_ptr<const AudioBuffer> buffer,
                std::function<void()> completion) override;
  void play() override;
  void pause() override;
  void stop() override;
  bool isPlaying() const override { return playing_; }
  bool engineRunning() const override;
  // Takes effect when samples are written, so sound already handed to the server keeps the volume
  // it was written with.
  void setVolume(float volume) override { volume_ = volume; }
  float volume() const override { return volume_; }

private:
  // One queued buffer with its progress: offset counts the frames already written, so a buffer can
  // be spread over several calls of write().
  struct Scheduled {
    std::shared_ptr<const AudioBuffer> buffer;
    std::function<void()> completion;
    std::size_t offset = 0;
  };
  // The client and its lock, or AudioEngineError when the stream is not usable.
  std::shared_ptr<PulseAudioClient> usableClient() const;
  // On the loop thread with its lock held: writes as much as the server takes.
  void write();
  static void onWritable(pa_stream*, std::size_t, void* user);
  static void onDeferred(pa_mainloop_api* api, pa_defer_event* event, void* user);

  const double sampleRate_;
  const std::uint32_t channels_;
  const Duration serverBuffer_;
  const std::string name_;
  std::atomic<bool> playing_{false};
  std::atomic<float> volume_{1};

  // Stream state: changed under the loop's lock.
  std::weak_ptr<PulseAudioClient> client_;
  pa_stream* stream_ = nullptr;
  pa_defer_event* deferred_ = nullptr;

  // The scheduled buffers, taken after the loop's lock where both are held.
  std::mutex mutex_;
  std::deque<Scheduled> pending_;
};

// Does nothing when the stream exists, which lets start() and attachPlayer() both open the same
// node. The members are set only after the stream is ready, so a failed attempt leaves the node
// closed and free to be opened again.
void PulseAudioEngine::Node::open(const std::shared_ptr<PulseAudioClient>& client) {
  PulseAudioClient::Lock lock(*client);
  if (stream_)
    return;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sampleRate_),
                      static_cast<std::uint8_t>(channels_)};
  // The rate was cut to a whole number above, so 44100.5 would become 44100 and play at the wrong
  // speed; comparing it with the original refuses it instead.
  if (!pa_sample_spec_valid(&spec) || static_cast<double>(spec.rate) != sampleRate_)
    throw AudioEngineError("the sound server takes no stream of this format");
  auto* stream = pa_stream_new(client->context(), name_.c_str(), &spec, nullptr);
  if (!stream)
    throw AudioEngineError("cannot make a playback stream: " +
                           std::string(pa_strerror(pa_context_errno(client->context()))));
  // The wait below checks the stream's state again when it is signalled, so each state change has
  // to signal the client.
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* user) { static_cast<PulseAudioClient*>(user)->signal(); },
      client.get());
  // The server may ask for sound before this method ends. write() then returns at once, because
  // stream_ is still null.
  pa_stream_set_write_callback(stream, &Node::onWritable, this);
  const auto micros = [](Duration d) {
    return static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  // Connected running: a stream with nothing written waits in its pre-buffer, and its latency
  // request holds the sink to short blocks from the start.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  pa_buffer_attr attributes;
  // The largest 32-bit value leaves a field to the server's own choice; here that holds for
  // maxlength, minreq and fragsize.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // The target fill in bytes: 40 ms at 48000 Hz with 2 channels is 1920 frames of 8 bytes, so
  // 15360. The 10 ms pre-buffer comes to 3840 by the same sum.
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(micros(serverBuffer_), &spec));
  // A short pre-buffer, so that a 20 ms tail after an underrun still plays.
  attributes.prebuf =
      static_cast<std::uint32_t>(pa_usec_to_bytes(micros(std::chrono::milliseconds(10)), &spec));
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
    pa_stream_unref(stream);
    throw AudioEngineError("cannot connect a playback stream: " +
                           std::string(pa_strerror(pa_context_errno(client->context()))));
  }
  const bool ready = client->waitFor([&] {
    const auto state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  });
  // Covers both a wait that ran out and a stream that failed. The callbacks are removed before
  // disconnecting, so that the disconnect does not call back into this half-opened node.
  if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    throw AudioEngineError("the playback stream did not open");
  }
  auto* api = pa_threaded_mainloop_get_api(client->mainloop());
  // The deferred event lets other threads ask the loop thread to call write(). It starts disabled,
  // as there is nothing to write until schedule() or play() enables it.
  deferred_ = api->defer_new(api, &Node::onDeferred, this);
  api->defer_enable(deferred_, 0);
  stream_ = stream;
  client_ = client;
  playing_ = false;
}

void PulseAudioEngine::Node::close() {
  // Declared before the lock and so destroyed after it: the client outlives the lock on its loop
  // even if this was its last owner.
  auto client = client_.lock();
  if (!client)
    return;
  PulseAudioClient::Lock lock(*client);
  if (deferred_) {
    auto* api = pa_threaded_mainloop_get_api(client->mainloop());
    api->defer_free(deferred_);
    deferred_ = nullptr;
  }
  if (stream_) {
    // The callbacks go first, so that neither the disconnect nor a late request from the server
    // reaches this node through its raw pointer.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  client_.reset();
  playing_ = false;
  std::lock_guard guard(mutex_);
  // Buffers still waiting are dropped and their completions do not run.
  pending_.clear();
}

std::shared_ptr<PulseAudioClient> PulseAudioEngine::Node::usableClient() const {
  auto client = client_.lock();
  if (!client)
    throw AudioEngineError(notRunning);
  return client;
}

// True only when both the stream and the connection are ready, as seen under the loop lock; a
// closed node answers false and does not throw.
bool PulseAudioEngine::Node::engineRunning() const {
  auto client = client_.lock();
  if (!client)
    return false;
  PulseAudioClient::Lock lock(*client);
  return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
         pa_context_get_state(client->context()) == PA_CONTEXT_READY;
}

// The buffer must not be null. Format and stream are checked before the buffer is queued, so a
// call that throws leaves the queue as it was.
void PulseAudioEngine::Node::schedule(std::shared_ptr<const AudioBuffer> buffer,
                                      std::function<void()> completion) {
  if (!buffer->hasFormat(sampleRate_, channels_))
    throw AudioEngineError("a buffer in another format than the stream's");
  auto client = usableClient();
  PulseAudioClient::Lock lock(*client);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
    throw AudioEngineError("the playback stream is gone");
  {
    std::lock_guard guard(mutex_);
    pending_.push_back({std::move(buffer), std::move(completion), 0});
  }
  // Written from the loop thread, so completions always run there.
  if (playing_)
    pa_threaded_mainloop_get_api(client->mainloop())->defer_enable(deferred_, 1);
}

void PulseAudioEngine::Node::play() {
  auto client = usableClient();
  PulseAudioClient::Lock lock(*client);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
    throw AudioEngineError("the playback stream is gone");
  // The query gives 1 for a corked stream, 0 for a running one and a negative value on error, so
  // an error is not taken for corked.
  if (pa_stream_is_corked(stream_) == 1) {
    auto* operation = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (!operation)
      throw AudioEngineError("play: " +
                             std::string(pa_strerror(pa_context_errno(client->context()))));
    pa_operation_unref(operation);
  }
  playing_ = true;
  // The server may have asked for sound while nothing was playing, and that request was passed
  // over. Without this wake-up the queued buffers would wait for a further request.
  pa_threaded_mainloop_get_api(client->mainloop())->defer_enable(deferred_, 1);
}

void PulseAudioEngine::Node::pause() {
  // Writing stops; what the server already holds (at most its short buffer, such as an underrun's
  // tail, whose completion already ran) plays out, and the stream then waits in its pre-buffer.
  // Corking would freeze that tail and play it late, at the next start.
  auto client = usableClient();
  PulseAudioClient::Lock lock(*client);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
    throw AudioEngineError("the playback stream is gone");
  // write() runs with the loop lock held, so once this returns no write is still under way and
  // none begins before play().
  playing_ = false;
}

void PulseAudioEngine::Node::stop() {
  // Cleared before the stream is checked, so the queue is empty and playing is off even when this
  // call throws. A write() already copying holds mutex_, so the clearing waits for it, and the
  // flush below then discards what it wrote.
  playing_ = false;
  {
    std::lock_guard guard(mutex_);
    pending_.clear();
  }
  auto client = usableClient();
  PulseAudioClient::Lock lock(*client);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
    throw AudioEngineError("the playback stream is gone");
  auto* operation = pa_stream_flush(stream_, nullptr, nullptr);
  if (!operation)
    throw AudioEngineError("stop: " +
                           std::string(pa_strerror(pa_context_errno(client->context()))));
  // Only this reference to the operation is given up; the flush goes on without being waited for.
  pa_operation_unref(operation);
}

void PulseAudioEngine::Node::onWritable(pa_stream*, std::size_t, void* user) {
  // Held while writing: a completion may release the last owner of this node.
  if (auto self = static_cast<Node*>(user)->weak_from_this().lock())
    self->write();
}

void PulseAudioEngine::Node::onDeferred(pa_mainloop_api* api, pa_defer_event* event, void* user) {
  // A deferred event fires on each turn of the loop while it is enabled, so it is switched off
  // first and each request leads to one write.
  api->defer_enable(event, 0);
  if (auto self = static_cast<Node*>(user)->weak_from_this().lock())
    self->write();
}

// Fills the room the server offers from the front of the queue, going on to the next buffer when
// one runs out. It ends when room or buffers run out or the server refuses a write; a buffer that
// is partly written keeps its offset for the next call.
void PulseAudioEngine::Node::write() {
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !playing_)
    return;
  // The largest size_t is PulseAudio's error value here; taken as a size it would look like
  // endless room.
  std::size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<std::size_t>(-1))
    return;
  const std::size_t frameBytes = sizeof(float) * channels_;
  // Read once, so a volume change on another thread takes effect between two calls and not in the
  // middle of a block.
  const float gain = volume_;
  std::vector<std::function<void()>> finished;
  {
    std::lock_guard guard(mutex_);
    while (writable >= frameBytes && !pending_.empty()) {
      auto& front = pending_.front();
      const std::size_t left = front.buffer->frameLength() - front.offset;
      // Whole frames only. With 2 channels a frame is 8 bytes: for 4000 bytes of room and 480
      // frames left this asks for 3840 bytes, and the 160 that remain take 20 frames of the next
      // buffer.
      std::size_t bytes = std::min(left, writable / frameBytes) * frameBytes;
      void* data = nullptr;
      // The server lends its own memory and may lower bytes below what was asked, so the frame
      // count is worked out again from the result.
      if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
        break;
      const std::size_t frames = std::min(left, bytes / frameBytes);
      if (frames == 0) {
        // Memory lent by begin_write has to be written or given back before the next write.
        pa_stream_cancel_write(stream_);
        break;
      }
      auto* out = static_cast<float*>(data);
      // The buffer keeps each channel apart while the stream wants them interleaved: with 2
      // channels, frame 3 goes to out[6] and out[7].
      for (std::uint32_t c = 0; c < channels_; ++c) {
        const float* in = front.buffer->channel(c) + front.offset;
        for (std::size_t i = 0; i < frames; ++i)
          out[i * channels_ + c] = in[i] * gain;
      }
      if (pa_stream_write(stream_, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        break;
      writable -= frames * frameBytes;
      front.offset += frames;
      // Completions are collected here and run after mutex_ is released. One that schedules the
      // next buffer would otherwise lock mutex_ a second time on the same thread.
      if (front.offset == front.buffer->frameLength()) {
        finished.push_back(std::move(front.completion));
        pending_.pop_front();
      }
    }
  }
  for (auto& completion : finished)
    if (completion)
      completion();
}

std::shared_ptr<PulseAudioEngine> PulseAudioEngine::make(Options options) {
  return std::shared_ptr<PulseAudioEngine>(new PulseAudioEngine(std::move(options)));
}

PulseAudioEngine::~PulseAudioEngine() {
  stop();
}

std::shared_ptr<PlayerNode> PulseAudioEngine::attachPlayer(double sampleRate,
                                                           std::uint32_t channels) {
  // isfinite comes first to refuse NaN and infinity. The channel limit matters because open()
  // narrows the count to 8 bits, where 258 would become 2.
  if (!std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > PA_RATE_MAX ||
      std::floor(sampleRate) != sampleRate || channels == 0 || channels > PA_CHANNELS_MAX)
    throw AudioEngineError("the sound server takes no stream of this format");
  auto node =
      std::make_shared<Node>(sampleRate, channels, options_.serverBuffer, options_.streamName);
  std::shared_ptr<PulseAudioClient> client;
  {
    std::lock_guard guard(mutex_);
    // Adding the node and reading client_ under one lock means that a start() running meanwhile
    // either finds the node in the list or has its client seen here. If both happen, the second
    // open() does nothing.
    nodes_.push_back(node);
    client = client_;
  }
  if (client)
    node->open(client);
  return node;
}

void PulseAudioEngine::start() {
  std::shared_ptr<PulseAudioClient> client;
  try {
    // Connecting may block, so it is done before mutex_ is taken. If the engine already has a
    // client, the new one is dropped and nothing changes.
    client = PulseAudioClient::connect(options_.client);
  } catch (const PulseAudioError& error) {
    throw AudioEngineError(error.what());
  }
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard guard(mutex_);
    if (client_)
      return;
    client_ = client;
    for (const auto& weak : nodes_)
      if (auto node = weak.lock())
        nodes.push_back(std::move(node));
  }
  try {
    for (const auto& node : nodes)
      node->open(client);
  } catch (...) {
    // One stream that fails undoes the whole start: the nodes opened so far are closed and the
    // client is given up before the error goes on.
    stop();
    throw;
  }
}

void PulseAudioEngine::stop() {
  std::shared_ptr<PulseAudioClient> client;
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard guard(mutex_);
    // The local owner keeps the client alive until the nodes are closed. They hold it weakly, and
    // close() could not release their streams without it.
    client = std::move(client_);
    client_.reset();
    std::erase_if(nodes_, [](const std::weak_ptr<Node>& weak) { return weak.expired(); });
    for (const auto& weak : nodes_)
      if (auto node = weak.lock())
        nodes.push_back(std::move(node));
  }
  // Done after mutex_ is released, since close() waits for the loop lock.
  for (const auto& node : nodes)
    node->close();
}

bool PulseAudioEngine::isRunning() const {
  auto client = connectedClient();
  return client && client->connected();
}

std::shared_ptr<PulseAudioClient> PulseAudioEngine::connectedClient() const {
  std::lock_guard guard(mutex_);
  return client_;
}

// While the engine is stopped, each call makes its own connection, which lasts as long as the
// caller holds it. Null means the server could not be reached.
std::shared_ptr<PulseAudioClient> PulseAudioEngine::anyClient() const {
  if (auto client = connectedClient())
    return client;
  try {
    return PulseAudioClient::connect(options_.client);
  } catch (const PulseAudioError&) {
    return nullptr;
  }
}

// Asks for the default sink's name and then for that sink; a sink that vanishes between the two
// gives the empty format, as does any PulseAudioError.
AudioEngine::OutputFormat PulseAudioEngine::outputFormat() {
  auto client = anyClient();
  if (!client)
    return {};
  try {
    const auto info = client->serverInfo();
    if (info.defaultSinkName.empty())
      return {};
    const auto sink = client->sink(info.defaultSinkName);
    if (!sink)
      return {};
    return {static_cast<double>(sink->sampleRate), sink->channels};
  } catch (const PulseAudioError&) {
    return {};
  }
}

void PulseAudioEngine::enableOutput() {
  auto client = anyClient();
  if (!client)
    throw AudioEngineError("the sound server cannot be reached");
  try {
    const auto sinks = client->sinks();
    if (sinks.empty())
      throw AudioEngineError("the sound server has no output");
    client->setDefaultSink(sinks.front().name);
  } catch (const PulseAudioError& error) {
    throw AudioEngineError(error.what());
  }
}

} // namespace tamberlyn
