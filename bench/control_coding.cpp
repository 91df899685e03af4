// Decoding and encoding the messages a session handles most (a host status, a pointer move) and
// its largest (a clipboard image), each beside nlohmann's plain parse or dump of the same JSON:
// the floor, so the figures show what the strict layer and its depth guard add.
#include "kit/protocol/control_message.h"
#include "kit/protocol/input_event.h"

#include <benchmark/benchmark.h>

using namespace tamberlyn;

namespace {

ControlMessage hostStatus() {
  HostMediaStatus status;
  status.screenCapture = CapabilityStatus::ready;
  status.remoteControl = CapabilityStatus::ready;
  status.restartAllowed = true;
  status.textInputFocus = TextInputFocus{"field-17", 0.5, 0.25, 0.3, 0.05};
  return ControlMessage::HostStatus{status};
}

ControlMessage clipboard(std::size_t imageBytes) {
  Bytes image(imageBytes);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 131);
  }
  return ControlMessage::Clipboard{{std::nullopt, std::move(image)}};
}

ControlMessage messageFor(const benchmark::State& state) {
  return state.range(0) == 0 ? hostStatus() : clipboard(static_cast<std::size_t>(state.range(0)));
}

void BM_PlainParseBaseline(benchmark::State& state) {
  const Bytes encoded = ControlCoding::encode(messageFor(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Json::parse(encoded));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

void BM_ControlDecode(benchmark::State& state) {
  const Bytes encoded = ControlCoding::encode(messageFor(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ControlCoding::decode(encoded));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

void BM_PlainDumpBaseline(benchmark::State& state) {
  const Json json = Json::parse(ControlCoding::encode(messageFor(state)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(json.dump());
  }
}

void BM_ControlEncode(benchmark::State& state) {
  const ControlMessage message = messageFor(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ControlCoding::encode(message));
  }
}

const Bytes pointerMove = toBytes(R"({"pointerMove":{"x":0.4321,"y":0.8765}})");

void BM_PlainParseInputBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Json::parse(pointerMove));
  }
}

void BM_InputDecode(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(InputCoding::decode(pointerMove));
  }
}

// 0 stands for the host status; other arguments are clipboard image sizes.
BENCHMARK(BM_PlainParseBaseline)->Arg(0)->Arg(1 << 20);
BENCHMARK(BM_ControlDecode)->Arg(0)->Arg(1 << 20);
BENCHMARK(BM_PlainDumpBaseline)->Arg(0)->Arg(1 << 20);
BENCHMARK(BM_ControlEncode)->Arg(0)->Arg(1 << 20);
BENCHMARK(BM_PlainParseInputBaseline);
BENCHMARK(BM_InputDecode);

} // namespace
