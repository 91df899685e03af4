// The per-datagram cost of the sound path: sealing an audio datagram (one Opus packet, and two
// when the previous one rides along) and opening it with the replay check, each beside a bare
// ChaCha20-Poly1305 seal or open of the same plaintext size, the floor any sealing pays. Also
// the replay window alone, beside an increment.
#include "kit/transport/sound_datagram.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/transport/replay_guard.h"

#include <benchmark/benchmark.h>
#include <cstdint>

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
  const Bytes wire = audioDatagram(static_cast<int>(state.range(0))).sealed(key);
  ReplayGuard guard;
  for (auto _ : state) {
    auto opened = SoundDatagram::open(wire, key);
    // The same datagram each time: refused after the first, as a replay would be.
    benchmark::DoNotOptimize(guard.accept(opened->counter));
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
