// Sealing and opening throughput at the sizes a session seals (a control message, an audio
// packet, a video fragment, a key frame), each beside a plain copy of the same bytes, the floor
// any sealing pays at least once. Also the per-connection key agreement, beside one HKDF.
#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/hkdf.h"
#include "kit/security/connection_secrets.h"
#include "kit/security/pairing.h"

#include <benchmark/benchmark.h>
#include <cstring>

using namespace tamberlyn;

namespace {

const Bytes key(32, 0x42);

Bytes sample(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131);
  return bytes;
}

void bytesProcessed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CopyBaseline(benchmark::State& state) {
  const Bytes plain = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes copy(plain.size() + ChaChaPoly::overhead);
    std::memcpy(copy.data(), plain.data(), plain.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

void BM_Seal(benchmark::State& state) {
  const Bytes plain = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes box = ChaChaPoly::seal(key, plain);
    benchmark::DoNotOptimize(box.data());
  }
  bytesProcessed(state);
}

void BM_Open(benchmark::State& state) {
  const Bytes box = ChaChaPoly::seal(key, sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto plain = ChaChaPoly::open(key, box);
    benchmark::DoNotOptimize(plain->data());
  }
  bytesProcessed(state);
}

void BM_HkdfBaseline(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(hkdfSha256(key, key, key).data());
}

void BM_AgreeAndDirectionKeys(benchmark::State& state) {
  ConnectionSecrets device;
  const Bytes nonce = Pairing::randomBytes(Pairing::challengeLength);
  for (auto _ : state) {
    ConnectionSecrets host;
    const Bytes shares = ConnectionSecrets::shares(device.share(), host.share());
    benchmark::DoNotOptimize(host.agree(device.share(), nonce, shares, key));
    benchmark::DoNotOptimize(host.sessionKeys(true));
    benchmark::DoNotOptimize(host.soundKeys(true));
  }
}

} // namespace

BENCHMARK(BM_CopyBaseline)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_Seal)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_HkdfBaseline);
BENCHMARK(BM_AgreeAndDirectionKeys);
