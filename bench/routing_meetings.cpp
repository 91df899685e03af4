// What a user waits for when a device lends its microphone: from the session's microphone turning
// on to the virtual microphone read back as the default source, through the routing's whole pass
// (default read, device looked up, previous input stored, switch, read-back), beside a bare switch
// of the default source and its read-back on the same private PulseAudio server. Each iteration
// does both, in turns, and times its own: a shared machine's load then weighs on both alike.
#include "bench/support/bench_pulse.h"
#include "bench/support/ratio_report.h"
#include "host/audio/mac_microphone.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/sim/memory_settings_store.h"

#include <benchmark/benchmark.h>

using namespace tamberlyn;

namespace {

bench::BenchPulse* pulse = nullptr;
const std::string remote(PulseVirtualMicrophone::microphoneUID);
using Seconds = std::chrono::duration<double>;

// The routing on virtual time, so its quarter-second confirmation of the way back runs at once and
// only the sound server's answers take real time; and a bare client beside it.
class Rig {
public:
  explicit Rig(std::shared_ptr<SettingsStore> settings)
      : microphone_(AudioMacMicrophone::create(
            main_,
            std::make_shared<PulseAudioDevices>(
                pulse->options(),
                std::vector<std::string>{std::string(PulseVirtualMicrophone::feedSinkName)}),
            std::move(settings), remote)),
        bare_(PulseAudioClient::connect(pulse->options())) {}

  // The session's microphone on until the switch is read back; the way back is not timed.
  std::optional<Seconds> routed() {
    const auto start = std::chrono::steady_clock::now();
    route(true);
    const Seconds took = std::chrono::steady_clock::now() - start;
    const bool confirmed = microphone_->selected();
    route(false);
    sim_.advance(AudioMacMicrophone::retryDelay);
    if (!confirmed || microphone_->previousUID())
      return std::nullopt;
    return took;
  }
  // The source set (waiting for the server's answer) and read back.
  std::optional<Seconds> bare() {
    const auto start = std::chrono::steady_clock::now();
    bare_->setDefaultSource(remote);
    const bool switched = bare_->serverInfo().defaultSourceName == remote;
    const Seconds took = std::chrono::steady_clock::now() - start;
    bare_->setDefaultSource(bench::BenchPulse::sourceName);
    if (!switched)
      return std::nullopt;
    return took;
  }

private:
  void route(bool on) {
    main_->post([this, on] { microphone_->setWantsRemote(on); });
    sim_.runUntilIdle();
  }

  SimScheduler sim_;
  std::shared_ptr<Executor> main_ = sim_.makeQueue("main");
  std::shared_ptr<AudioMacMicrophone> microphone_;
  std::shared_ptr<PulseAudioClient> bare_;
};

void measure(benchmark::State& state, Rig& rig, bool timeRouting) {
  for (auto _ : state) {
    const auto routed = rig.routed();
    const auto bare = rig.bare();
    if (!routed || !bare) {
      state.SkipWithError("the virtual microphone was not the default source and back");
      break;
    }
    state.SetIterationTime((timeRouting ? *routed : *bare).count());
  }
}

bool haveServer(benchmark::State& state) {
  if (pulse && pulse->running())
    return true;
  state.SkipWithError("no private PulseAudio server");
  return false;
}

// The routing's own work over the sound server, with the settings in memory.
void BM_SessionMicrophoneOnConfirmed(benchmark::State& state) {
  if (!haveServer(state))
    return;
  Rig rig(std::make_shared<MemorySettingsStore>());
  measure(state, rig, true);
}
BENCHMARK(BM_SessionMicrophoneOnConfirmed)->UseManualTime()->MinTime(2.0);

void BM_BareSetAndReadBack(benchmark::State& state) {
  if (!haveServer(state))
    return;
  Rig rig(std::make_shared<MemorySettingsStore>());
  measure(state, rig, false);
}
BENCHMARK(BM_BareSetAndReadBack)->UseManualTime()->MinTime(2.0);

// The routing with the settings file the host keeps: the previous input is written to disk, and
// flushed, before the switch, so that a crash is repaired at the next launch; what that flush
// takes is the disk's.
void BM_SessionMicrophoneOnConfirmedSettingsFile(benchmark::State& state) {
  if (!haveServer(state))
    return;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tamberlyn-bench-settings-" + std::to_string(::getpid()));
  {
    Rig rig(std::make_shared<JsonFileSettingsStore>(folder, hostSettingsDomain));
    measure(state, rig, true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SessionMicrophoneOnConfirmedSettingsFile)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
  bench::BenchPulse server;
  std::shared_ptr<PulseAudioClient> client;
  std::optional<PulseVirtualMicrophone::Modules> modules;
  if (server.running()) {
    client = PulseAudioClient::connect(server.options());
    modules = PulseVirtualMicrophone::install(*client);
    pulse = &server;
  }
  const int status = bench::runWithRatios(
      argc, argv,
      {bench::timeRatio("session microphone on, default source confirmed",
                        "BM_SessionMicrophoneOnConfirmed/min_time:2.000/manual_time",
                        "BM_BareSetAndReadBack/min_time:2.000/manual_time", 1.5)});
  if (client && modules)
    PulseVirtualMicrophone::remove(*client, *modules);
  return status;
}
