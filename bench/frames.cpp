// Frame encoding and stream parsing throughput, each size beside a plain memcpy of the same bytes
// (the floor any framing pays at least once).
#include "kit/protocol/frame.h"

#include <benchmark/benchmark.h>
#include <cstring>

using namespace tamberlyn;

namespace {

Frame sampleFrame(std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 131);
  }
  return Frame{FrameType::screenVideo, std::move(payload)};
}

void bytesProcessed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const Frame frame = sampleFrame(static_cast<std::size_t>(state.range(0)));
  Bytes target(frame.payload.size());
  for (auto _ : state) {
    std::memcpy(target.data(), frame.payload.data(), frame.payload.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

void BM_Encode(benchmark::State& state) {
  const Frame frame = sampleFrame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes wire = FrameCodec::encode(frame);
    benchmark::DoNotOptimize(wire.data());
  }
  bytesProcessed(state);
}

// The receiving side: the whole frame arrives in 16 KiB reads, as a TLS stream hands it over.
void BM_ParseInPieces(benchmark::State& state) {
  const Bytes wire = FrameCodec::encode(sampleFrame(static_cast<std::size_t>(state.range(0))));
  constexpr std::size_t piece = 16 * 1024;
  FrameReader reader;
  for (auto _ : state) {
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      reader.append(ByteView(wire).subspan(at, std::min(piece, wire.size() - at)));
    }
    auto frame = reader.next();
    benchmark::DoNotOptimize(frame);
  }
  bytesProcessed(state);
}

// Two arguments: 64 KiB and 4 MiB.
constexpr std::int64_t small = 64 * 1024;
constexpr std::int64_t large = 4 * 1024 * 1024;

} // namespace

BENCHMARK(BM_MemcpyBaseline)->Arg(small)->Arg(large);
BENCHMARK(BM_Encode)->Arg(small)->Arg(large);
BENCHMARK(BM_ParseInPieces)->Arg(small)->Arg(large);
