// The per-datagram cost of the sound path: sealing an audio datagram (one Opus packet, and two
// when the previous one rides along) and opening it with the replay check, each beside a bare
// ChaCha20-Poly1305 seal or open of the same plaintext size, the floor any sealing pays. The
// opened datagrams are fresh ones the check accepts, as a listener sees them. Also the replay
// window alone, beside an increment.
#include "kit/transport/sound_datagram.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/transport/replay_guard.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace tamberlyn;

namespace {

const Bytes key(32, 0x42);
const std::uint8_t tagByte[] = {0x54};

SoundDatagram audioDatagram(int packets) {
  SoundDatagram datagram{SoundDatagram::Kind::audio, 1, true, {}};
  for (int i = 0; i < packets; ++i) {
    // A 20 ms stereo Opus packet at 128 kbit/s is about 320 bytes.
    datagram.audio.push_back(AudioPacket{AudioEncoding::opus, 48000, 2, i * 20000, Bytes(320, 7)});
  }
  return datagram;
}

std::size_t plaintextSize(const SoundDatagram& datagram) {
  return datagram.sealed(key).size() - 1 - ChaChaPoly::overhead;
}

void BM_BareSeal(benchmark::State& state) {
  const Bytes plain(plaintextSize(audioDatagram(static_cast<int>(state.range(0)))), 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(ChaChaPoly::seal(key, plain, tagByte).data());
}

void BM_SealDatagram(benchmark::State& state) {
  auto datagram = audioDatagram(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ++datagram.counter;
    benchmark::DoNotOptimize(datagram.sealed(key).data());
  }
}

void BM_BareOpen(benchmark::State& state) {
  const Bytes plain(plaintextSize(audioDatagram(static_cast<int>(state.range(0)))), 1);
  const Bytes box = ChaChaPoly::seal(key, plain, tagByte);
  for (auto _ : state)
    benchmark::DoNotOptimize(ChaChaPoly::open(key, box, tagByte));
}

void BM_OpenDatagramWithReplayCheck(benchmark::State& state) {
  // Datagrams in the order they were sent, sealed ahead in batches outside the timing: each one
  // opened is new to the guard and accepted, the path every datagram of a stream takes.
  constexpr std::size_t batch = 4096;
  auto datagram = audioDatagram(static_cast<int>(state.range(0)));
  std::vector<Bytes> wires;
  const auto sealBatch = [&] {
    wires.clear();
    for (std::size_t i = 0; i < batch; ++i) {
      ++datagram.counter;
      wires.push_back(datagram.sealed(key));
    }
  };
  sealBatch();
  ReplayGuard guard;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      sealBatch();
      next = 0;
      state.ResumeTiming();
    }
    auto opened = SoundDatagram::open(wires[next++], key);
    if (!opened || !guard.accept(opened->counter)) {
      state.SkipWithError("a fresh datagram was refused");
      break;
    }
  }
}

void BM_IncrementBaseline(benchmark::State& state) {
  std::int64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    benchmark::DoNotOptimize(counter);
  }
}

void BM_ReplayWindowInOrder(benchmark::State& state) {
  ReplayWindow window;
  std::int64_t counter = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(window.accept(++counter));
}

void BM_ReplayWindowReordered(benchmark::State& state) {
  // Pairs arrive swapped (2, 1, 4, 3, ...): every other counter lands inside the window.
  ReplayWindow window;
  std::int64_t base = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(window.accept(base + 2));
    benchmark::DoNotOptimize(window.accept(base + 1));
    base += 2;
  }
}

} // namespace

BENCHMARK(BM_BareSeal)->Arg(1)->Arg(2);
BENCHMARK(BM_SealDatagram)->Arg(1)->Arg(2);
BENCHMARK(BM_BareOpen)->Arg(1)->Arg(2);
BENCHMARK(BM_OpenDatagramWithReplayCheck)->Arg(1)->Arg(2);
BENCHMARK(BM_IncrementBaseline);
BENCHMARK(BM_ReplayWindowInOrder);
BENCHMARK(BM_ReplayWindowReordered);
