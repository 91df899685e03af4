#pragma once
// A client of the PulseAudio sound server (also served by pipewire-pulse): server info, sinks and
// sources by name, mute, defaults, modules and change events. It runs its own threaded main loop;
// every call waits at most the client's deadline, so a dead or stuck server is an error, never a
// hang. Streams of other platform code (playback, capture) may live on the same loop through
// `mainloop()` and `context()` under `Lock`.
#include "kit/runtime/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace tamberlyn {

class PulseAudioError : public std::runtime_error {
public:
  // `code` is the server's error number (PA_ERR_*) when it gave one, 0 otherwise.
  explicit PulseAudioError(const std::string& what, int code = 0)
      : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

class PulseAudioClient : public std::enable_shared_from_this<PulseAudioClient> {
public:
  struct Options {
    // The server address; PULSE_SERVER or the user's default when absent.
    std::optional<std::string> server;
    std::string applicationName = "Tamberlyn Host";
    // How long one call (and the connection) may take.
    Duration deadline = std::chrono::seconds(5);
  };

  struct ServerInfo {
    std::string serverName;
    std::string serverVersion;
    std::string defaultSinkName;
    std::string defaultSourceName;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
  };

  // A sink or a source.
  struct Device {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    bool mute = false;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    // Sinks: their monitor source. Sources: the sink they monitor, empty for real inputs.
    std::string monitorName;
    // The module that made the device; absent for devices the server made itself.
    std::optional<std::uint32_t> ownerModule;
  };

  enum class Facility {
    sink,
    source,
    sinkInput,
    sourceOutput,
    module,
    client,
    server,
    card,
    other
  };
  enum class EventKind { added, changed, removed };
  struct Event {
    Facility facility = Facility::other;
    EventKind kind = EventKind::changed;
    std::uint32_t index = 0;
  };

  // Connects within the deadline; throws PulseAudioError when the server cannot be reached.
  static std::shared_ptr<PulseAudioClient> connect(Options options);
  // As `connect`, answering nothing (and why in `problem`) instead of throwing: for probes that
  // ask again and again whether the server is there.
  static std::shared_ptr<PulseAudioClient> tryConnect(Options options, std::string& problem);
  ~PulseAudioClient();
  PulseAudioClient(const PulseAudioClient&) = delete;
  PulseAudioClient& operator=(const PulseAudioClient&) = delete;

  // Every call below throws PulseAudioError when the server refuses, goes away or does not
  // answer within the deadline. None may be called from the client's own loop thread (from an
  // event handler or a stream callback): that thread must not wait for itself.
  ServerInfo serverInfo();
  std::optional<Device> sink(std::string_view name);
  std::optional<Device> source(std::string_view name);
  std::vector<Device> sinks();
  std::vector<Device> sources();
  void setSinkMute(std::string_view name, bool mute);
  // Suspends or resumes the sink `name`.
  void suspendSink(std::string_view name, bool suspend);
  void setSourceMute(std::string_view name, bool mute);
  void setDefaultSink(std::string_view name);
  void setDefaultSource(std::string_view name);
  // Sends the change of default source without waiting for it. The server handles one client's
  // requests in order, so a later read on this client sees the switch, or sees that it was
  // refused.
  void requestDefaultSource(std::string_view name);
  // The index of the loaded module.
  std::uint32_t loadModule(std::string_view name, std::string_view arguments);
  void unloadModule(std::uint32_t index);

  // Change events of the server's sinks, sources, streams, modules and defaults, and the loss of
  // the connection. The handlers run on the client's loop thread with its lock held: they must
  // be quick, must not call the client, and hand work to their own queue.
  void subscribe(std::function<void(const Event&)> onEvent,
                 std::function<void()> onDisconnect = {});

  // True while the connection to the server is up.
  bool connected() const;
  Duration deadline() const { return options_.deadline; }

  // For streams on this client's loop. Hold a Lock around every use of the context, except on
  // the loop thread itself (in stream callbacks), where the lock is already held.
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  class Lock {
  public:
    explicit Lock(const PulseAudioClient& client);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pa_threaded_mainloop* mainloop_;
  };
  // On the loop thread, with the lock held: wakes a thread waiting in `waitFor`.
  void signal();
  // With the lock held, off the loop thread: waits until `done` holds, the connection is lost or
  // the deadline passes; false unless `done` held. `what` names the call in errors.
  [[nodiscard]] bool waitFor(const std::function<bool()>& done);

  // One call's answer while it is under way (used by the loop-thread callbacks).
  struct Operation;

private:
  explicit PulseAudioClient(Options options);
  void runOperation(std::string_view what, const std::function<pa_operation*(Operation&)>& start,
                    Operation& operation);
  std::optional<Device> device(bool isSink, std::string_view name);
  std::vector<Device> devices(bool isSink);

  Options options_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(const Event&)> onEvent_;
  std::function<void()> onDisconnect_;
  bool disconnectReported_ = false;
};

} // namespace tamberlyn
