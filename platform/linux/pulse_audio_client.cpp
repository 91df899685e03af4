/*
 * Wraps libpulse's asynchronous calls as blocking ones. A public call puts an Operation on its own
 * stack and hands runOperation a function that starts the request; runOperation sends it under the
 * lock and sleeps in waitFor. The loop thread then runs the callback, which fills in the
 * Operation, sets `done` and signals, and the caller turns the result into a value or a
 * PulseAudioError. The loop's lock guards the context, the Operation in flight and the handlers,
 * and waiting releases it so that callbacks can run. Event and disconnect handlers are called
 * straight from the loop thread.
 */
#include "platform/linux/pulse_audio_client.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace tamberlyn {

namespace {

// Only the two final states count as lost; a context that is still connecting is neither lost nor
// ready, so waiting for it goes on.
bool contextLost(pa_context* context) {
  const auto state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

std::string errorText(pa_context* context, std::string_view what) {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context));
}

PulseAudioClient::Facility facilityOf(unsigned facility) {
  using F = PulseAudioClient::Facility;
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SINK:
    return F::sink;
  case PA_SUBSCRIPTION_EVENT_SOURCE:
    return F::source;
  case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
    return F::sinkInput;
  case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
    return F::sourceOutput;
  case PA_SUBSCRIPTION_EVENT_MODULE:
    return F::module;
  case PA_SUBSCRIPTION_EVENT_CLIENT:
    return F::client;
  case PA_SUBSCRIPTION_EVENT_SERVER:
    return F::server;
  case PA_SUBSCRIPTION_EVENT_CARD:
    return F::card;
  default:
    return F::other;
  }
}

} // namespace

// Lives on the stack of the calling thread while the loop thread writes to it, so runOperation
// must not return before the callback has finished or the request has been cancelled.
struct PulseAudioClient::Operation {
  PulseAudioClient* client = nullptr;
  bool done = false;
  bool success = true;
  int error = 0;
  ServerInfo info;
  std::vector<Device> devices;
  std::uint32_t index = PA_INVALID_INDEX;
};

PulseAudioClient::Lock::Lock(const PulseAudioClient& client) : mainloop_(client.mainloop_) {
  pa_threaded_mainloop_lock(mainloop_);
}

PulseAudioClient::Lock::~Lock() {
  pa_threaded_mainloop_unlock(mainloop_);
}

PulseAudioClient::PulseAudioClient(Options options) : options_(std::move(options)) {}

std::shared_ptr<PulseAudioClient> PulseAudioClient::connect(Options options) {
  std::string problem;
  auto client = tryConnect(std::move(options), problem);
  if (!client)
    throw PulseAudioError(problem);
  return client;
}

std::shared_ptr<PulseAudioClient> PulseAudioClient::tryConnect(Options options,
                                                               std::string& problem) {
  // make_shared cannot reach the private constructor. From here on every early return destroys the
  // client, and the destructor copes with whichever of the loop and context were not made.
  std::shared_ptr<PulseAudioClient> client(new PulseAudioClient(std::move(options)));
  client->mainloop_ = pa_threaded_mainloop_new();
  if (!client->mainloop_) {
    problem = "cannot make the sound server's event loop";
    return nullptr;
  }
  client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->mainloop_),
                                    client->options_.applicationName.c_str());
  if (!client->context_) {
    problem = "cannot make a sound server context";
    return nullptr;
  }
  // The callback gets a plain pointer, not a shared one, which would keep the client alive for
  // ever; the destructor therefore has to clear it before the object goes.
  pa_context_set_state_callback(
      client->context_,
      [](pa_context* context, void* user) {
        auto* self = static_cast<PulseAudioClient*>(user);
        // While connecting no handler is set yet, so a failed attempt is told only through
        // `problem`. The flag keeps the handler from running a second time if another final state
        // follows.
        if (contextLost(context) && self->onDisconnect_ && !self->disconnectReported_) {
          self->disconnectReported_ = true;
          self->onDisconnect_();
        }
        self->signal();
      },
      client.get());
  const char* server = client->options_.server ? client->options_.server->c_str() : nullptr;
  // No lock is needed yet, because the loop thread starts only below. NOAUTOSPAWN keeps libpulse
  // from launching a server itself, so a mere probe never brings one up.
  if (pa_context_connect(client->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    problem = errorText(client->context_, "cannot reach the sound server");
    return nullptr;
  }
  if (pa_threaded_mainloop_start(client->mainloop_) < 0) {
    problem = "cannot start the sound server's event loop";
    return nullptr;
  }
  // Declared after `client`, so on a failed return the lock is released before the client is
  // destroyed; the destructor stops the loop, which must not be done with the lock held.
  Lock lock(*client);
  const bool ready =
      client->waitFor([&] { return pa_context_get_state(client->context_) == PA_CONTEXT_READY; });
  if (!ready) {
    // waitFor gives up early on a lost context, so a refusal is reported at once with the server's
    // reason and only real silence uses up the whole deadline.
    problem = contextLost(client->context_)
                  ? errorText(client->context_, "cannot reach the sound server")
                  : std::string("the sound server did not answer in time");
    return nullptr;
  }
  return client;
}

PulseAudioClient::~PulseAudioClient() {
  if (mainloop_) {
    {
      Lock lock(*this);
      if (context_) {
        // The callbacks go first: disconnecting changes the state to terminated, which would
        // otherwise call the disconnect handler of an object being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    // Stopping waits for the loop thread to end, and that thread may need the lock to get there,
    // hence the inner block that has already released it.
    pa_threaded_mainloop_stop(mainloop_);
  }
  // With the thread gone no lock is needed. The context goes before the loop, since it was built
  // on the loop's API.
  if (context_)
    pa_context_unref(context_);
  if (mainloop_)
    pa_threaded_mainloop_free(mainloop_);
}

bool PulseAudioClient::connected() const {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseAudioClient::signal() {
  pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseAudioClient::waitFor(const std::function<bool()>& done) {
  struct Timer {
    bool expired = false;
    pa_threaded_mainloop* mainloop = nullptr;
  } timer{false, mainloop_};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options_.deadline);
  // The deadline becomes a point on the monotonic clock: 5 s adds 5,000,000 microseconds to now. A
  // negative one is raised to 0, as the cast to an unsigned type would turn it into an enormous
  // wait.
  auto* event = pa_context_rttime_new(
      context_,
      pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(micros.count(), 0)),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->expired = true;
        pa_threaded_mainloop_signal(t->mainloop, 0);
      },
      &timer);
  // Wake-ups are shared by all users of this loop and may also be spurious, so every one only
  // leads to a fresh look at the three conditions.
  while (!done() && !timer.expired && !contextLost(context_))
    pa_threaded_mainloop_wait(mainloop_);
  // The timer event points at `timer` in this stack frame and must be gone before the function
  // returns, whether or not it has fired.
  if (event)
    pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
  // Asked again rather than inferred from the timer, so an answer that arrives together with the
  // expiry still counts.
  return done();
}

void PulseAudioClient::runOperation(std::string_view what,
                                    const std::function<pa_operation*(Operation&)>& start,
                                    Operation& operation) {
  // On the loop thread the wait could never end, because the callback it waits for runs on that
  // same thread.
  if (pa_threaded_mainloop_in_thread(mainloop_))
    throw PulseAudioError(std::string(what) + ": called on the sound server's own thread");
  operation.client = this;
  Lock lock(*this);
  if (contextLost(context_))
    throw PulseAudioError(std::string(what) + ": the sound server is gone");
  // The request is sent with the lock held, so its callback cannot run before waitFor starts
  // waiting and releases the lock. Exceptions thrown below release it through `lock`.
  pa_operation* pending = start(operation);
  if (!pending)
    throw PulseAudioError(errorText(context_, what));
  // After a timeout the request must be cancelled, or a late answer would write into an Operation
  // whose stack frame is gone. Unreferencing alone would not stop the callback.
  const bool finished = waitFor([&] { return operation.done; });
  if (!finished)
    pa_operation_cancel(pending);
  pa_operation_unref(pending);
  if (!finished) {
    if (contextLost(context_))
      throw PulseAudioError(std::string(what) + ": the sound server is gone");
    throw PulseAudioError(std::string(what) + ": the sound server did not answer in time");
  }
}

namespace {

// Called last in a callback, once the results are stored, because the waiting caller takes `done`
// to mean that the Operation is complete.
void finish(PulseAudioClient* client, bool& done) {
  done = true;
  client->signal();
}

void onSuccess(pa_context* context, int success, void* user) {
  auto* operation = static_cast<PulseAudioClient::Operation*>(user);
  operation->success = success != 0;
  // The error number belongs to the context and a later request may replace it, so it is copied
  // while this answer is being handled.
  if (!success)
    operation->error = pa_context_errno(context);
  finish(operation->client, operation->done);
}

} // namespace

PulseAudioClient::ServerInfo PulseAudioClient::serverInfo() {
  Operation operation;
  runOperation(
      "server info",
      [this](Operation& op) {
        return pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
              auto* o = static_cast<Operation*>(user);
              // The strings belong to libpulse and last only for the callback, so they are copied;
              // a null one becomes empty. A null `info` means the request failed.
              if (info) {
                o->info.serverName = info->server_name ? info->server_name : "";
                o->info.serverVersion = info->server_version ? info->server_version : "";
                o->info.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
                o->info.defaultSourceName =
                    info->default_source_name ? info->default_source_name : "";
                o->info.sampleRate = info->sample_spec.rate;
                o->info.channels = info->sample_spec.channels;
              } else {
                o->success = false;
              }
              finish(o->client, o->done);
            },
            &op);
      },
      operation);
  if (!operation.success)
    throw PulseAudioError("server info: no answer");
  return operation.info;
}

namespace {

// Called once per device with `last` at 0, then once more without a device: positive at the end of
// the list, negative on failure. Two sinks thus give three calls, and only the third sets `done`.
template <typename Info>
void collect(pa_context* context, const Info* info, int last, void* user, bool isSink) {
  auto* o = static_cast<PulseAudioClient::Operation*>(user);
  if (last < 0) {
    o->success = false;
    o->error = pa_context_errno(context);
  }
  if (last != 0) {
    o->done = true;
    o->client->signal();
    return;
  }
  if (!info)
    return;
  PulseAudioClient::Device device;
  device.index = info->index;
  device.name = info->name ? info->name : "";
  device.description = info->description ? info->description : "";
  device.mute = info->mute != 0;
  device.sampleRate = info->sample_spec.rate;
  device.channels = info->sample_spec.channels;
  if (info->owner_module != PA_INVALID_INDEX)
    device.ownerModule = info->owner_module;
  // The two libpulse structures name this field differently, so the choice must be made at compile
  // time; a plain if would not compile for either type.
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    device.monitorName = info->monitor_source_name ? info->monitor_source_name : "";
  } else {
    device.monitorName = info->monitor_of_sink_name ? info->monitor_of_sink_name : "";
  }
  (void)isSink;
  o->devices.push_back(std::move(device));
}

void sinkInfo(pa_context* c, const pa_sink_info* i, int eol, void* user) {
  collect(c, i, eol, user, true);
}
void sourceInfo(pa_context* c, const pa_source_info* i, int eol, void* user) {
  collect(c, i, eol, user, false);
}

} // namespace

std::optional<PulseAudioClient::Device> PulseAudioClient::device(bool isSink,
                                                                 std::string_view name) {
  // A string_view need not end in a zero, which the C API requires; the copy also outlives the
  // whole request.
  const std::string wanted(name);
  Operation operation;
  runOperation(
      isSink ? "sink by name" : "source by name",
      [&](Operation& op) {
        return isSink
                   ? pa_context_get_sink_info_by_name(context_, wanted.c_str(), sinkInfo, &op)
                   : pa_context_get_source_info_by_name(context_, wanted.c_str(), sourceInfo, &op);
      },
      operation);
  if (!operation.success) {
    // An unknown name is an ordinary answer, not an error, so it gives an empty result; every
    // other refusal throws.
    if (operation.error == PA_ERR_NOENTITY)
      return std::nullopt;
    throw PulseAudioError(std::string(isSink ? "sink by name: " : "source by name: ") +
                          pa_strerror(operation.error));
  }
  if (operation.devices.empty())
    return std::nullopt;
  return operation.devices.front();
}

std::vector<PulseAudioClient::Device> PulseAudioClient::devices(bool isSink) {
  Operation operation;
  runOperation(
      isSink ? "sinks" : "sources",
      [&](Operation& op) {
        return isSink ? pa_context_get_sink_info_list(context_, sinkInfo, &op)
                      : pa_context_get_source_info_list(context_, sourceInfo, &op);
      },
      operation);
  if (!operation.success)
    throw PulseAudioError(std::string(isSink ? "sinks: " : "sources: ") +
                          pa_strerror(operation.error));
  return operation.devices;
}

std::optional<PulseAudioClient::Device> PulseAudioClient::sink(std::string_view name) {
  return device(true, name);
}
std::optional<PulseAudioClient::Device> PulseAudioClient::source(std::string_view name) {
  return device(false, name);
}
std::vector<PulseAudioClient::Device> PulseAudioClient::sinks() {
  return devices(true);
}
std::vector<PulseAudioClient::Device> PulseAudioClient::sources() {
  return devices(false);
}

namespace {
// Passes the server's error number on in the exception, so a caller can tell refusals apart by
// code(), such as PA_ERR_NOENTITY for a device that is not there.
void throwUnlessDone(const PulseAudioClient::Operation& operation, std::string_view what) {
  if (!operation.success)
    throw PulseAudioError(std::string(what) + ": " + pa_strerror(operation.error), operation.error);
}
} // namespace

// Returns only after the server has confirmed the change, as do the other setters that go through
// onSuccess.
void PulseAudioClient::setSinkMute(std::string_view name, bool mute) {
  const std::string target(name);
  Operation operation;
  runOperation(
      "mute sink",
      [&](Operation& op) {
        return pa_context_set_sink_mute_by_name(context_, target.c_str(), mute ? 1 : 0, onSuccess,
                                                &op);
      },
      operation);
  throwUnlessDone(operation, "mute sink");
}

void PulseAudioClient::suspendSink(std::string_view name, bool suspend) {
  const std::string target(name);
  Operation operation;
  runOperation(
      "suspend sink",
      [&](Operation& op) {
        return pa_context_suspend_sink_by_name(context_, target.c_str(), suspend ? 1 : 0, onSuccess,
                                               &op);
      },
      operation);
  throwUnlessDone(operation, "suspend sink");
}

void PulseAudioClient::setSourceMute(std::string_view name, bool mute) {
  const std::string target(name);
  Operation operation;
  runOperation(
      "mute source",
      [&](Operation& op) {
        return pa_context_set_source_mute_by_name(context_, target.c_str(), mute ? 1 : 0, onSuccess,
                                                  &op);
      },
      operation);
  throwUnlessDone(operation, "mute source");
}

void PulseAudioClient::setDefaultSink(std::string_view name) {
  const std::string target(name);
  Operation operation;
  runOperation(
      "default sink",
      [&](Operation& op) {
        return pa_context_set_default_sink(context_, target.c_str(), onSuccess, &op);
      },
      operation);
  throwUnlessDone(operation, "default sink");
}

void PulseAudioClient::setDefaultSource(std::string_view name) {
  const std::string target(name);
  Operation operation;
  runOperation(
      "default source",
      [&](Operation& op) {
        return pa_context_set_default_source(context_, target.c_str(), onSuccess, &op);
      },
      operation);
  throwUnlessDone(operation, "default source");
}

void PulseAudioClient::requestDefaultSource(std::string_view name) {
  constexpr std::string_view what = "default source";
  if (pa_threaded_mainloop_in_thread(mainloop_))
    throw PulseAudioError(std::string(what) + ": called on the sound server's own thread");
  const std::string target(name);
  Lock lock(*this);
  if (contextLost(context_))
    throw PulseAudioError(std::string(what) + ": the sound server is gone");
  // With no callback there is no Operation to keep alive, so the function can return at once. A
  // refusal by the server is not thrown here; only a failure to send is.
  pa_operation* pending = pa_context_set_default_source(context_, target.c_str(), nullptr, nullptr);
  if (!pending)
    throw PulseAudioError(errorText(context_, what), pa_context_errno(context_));
  // Gives up this reference only; the request itself stays under way.
  pa_operation_unref(pending);
}

// The client keeps no record of what it loaded and its destructor unloads nothing, so the caller
// must keep the index for unloadModule.
std::uint32_t PulseAudioClient::loadModule(std::string_view name, std::string_view arguments) {
  const std::string module(name);
  const std::string args(arguments);
  Operation operation;
  runOperation(
      "load module",
      [&](Operation& op) {
        return pa_context_load_module(
            context_, module.c_str(), args.c_str(),
            [](pa_context* context, std::uint32_t index, void* user) {
              auto* o = static_cast<Operation*>(user);
              o->index = index;
              // This call has no success flag; an invalid index is how the server's refusal shows.
              if (index == PA_INVALID_INDEX) {
                o->success = false;
                o->error = pa_context_errno(context);
              }
              finish(o->client, o->done);
            },
            &op);
      },
      operation);
  throwUnlessDone(operation, "load module " + module);
  return operation.index;
}

void PulseAudioClient::unloadModule(std::uint32_t index) {
  Operation operation;
  runOperation(
      "unload module",
      [&](Operation& op) { return pa_context_unload_module(context_, index, onSuccess, &op); },
      operation);
  throwUnlessDone(operation, "unload module");
}

void PulseAudioClient::subscribe(std::function<void(const Event&)> onEvent,
                                 std::function<void()> onDisconnect) {
  {
    // This lock ends with the block, before runOperation takes its own. Waiting gives up one level
    // of locking, so a second level held here would keep the loop thread out and the answer from
    // arriving.
    Lock lock(*this);
    // Stored before the request is sent, so the first event already finds its handler. A second
    // call replaces both handlers.
    onEvent_ = std::move(onEvent);
    onDisconnect_ = std::move(onDisconnect);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
          auto* self = static_cast<PulseAudioClient*>(user);
          if (!self->onEvent_)
            return;
          Event event;
          // One number carries both parts: 0x21 masks to facility 1, a source, and to kind 0x20, a
          // removal, so the event reads as "source removed".
          event.facility = facilityOf(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
          const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
          // The "new" kind is the value 0, so the masked kinds are compared as whole values;
          // testing for its bit would never succeed.
          event.kind = kind == PA_SUBSCRIPTION_EVENT_NEW      ? EventKind::added
                       : kind == PA_SUBSCRIPTION_EVENT_REMOVE ? EventKind::removed
                                                              : EventKind::changed;
          event.index = index;
          self->onEvent_(event);
        },
        this);
  }
  Operation operation;
  runOperation(
      "subscribe",
      [&](Operation& op) {
        // Combining the enumerators with | gives an integer in C++, which has to be cast back to
        // the mask type.
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
            PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
        return pa_context_subscribe(context_, mask, onSuccess, &op);
      },
      operation);
  throwUnlessDone(operation, "subscribe");
}

} // namespace tamberlyn
