// Sealing and opening throughput at the sizes a session seals (a control message, an audio
// packet, a video fragment, a key frame), each beside a plain copy of the same bytes, the floor
// any sealing pays at least once; the reused per-direction context a connection seals with,
// beside OpenSSL's EVP cipher driven alone on the same buffers (context made and keyed once, a
// counted nonce), and the one-off calls that take their key with each box, beside the same EVP
// context given the key with each box too. Also the per-connection key agreement, beside one HKDF.
//
// The ratios printed at the end come from benchmarks that run a call and its EVP baseline in
// turns, a batch of each, over the same buffers: a machine whose clock speed or neighbours' load
// changes between two benchmarks run seconds apart moved the ratio of separate runs by a third.
// Each iteration gives the ratio of its two totals; the figure is the median of the iterations, so
// a batch a preempted thread slowed counts once, among hundreds.
#include "bench/support/ratio_report.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/hkdf.h"
#include "kit/security/connection_secrets.h"
#include "kit/security/pairing.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <openssl/evp.h>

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

void BM_SealContext(benchmark::State& state) {
  const Bytes plain = sample(static_cast<std::size_t>(state.range(0)));
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, key);
  Bytes box(plain.size() + ChaChaPoly::overhead);
  for (auto _ : state) {
    sealer.sealInto(plain, box);
    benchmark::DoNotOptimize(box.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

void BM_OpenContext(benchmark::State& state) {
  const Bytes box = ChaChaPoly::seal(key, sample(static_cast<std::size_t>(state.range(0))));
  ChaChaPolyContext opener(ChaChaPolyContext::Direction::open, key);
  Bytes plain(box.size() - ChaChaPoly::overhead);
  for (auto _ : state) {
    if (!opener.openInto(box, plain))
      state.SkipWithError("box did not open");
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

// The bare cipher: one EVP context keyed once, each call setting a nonce, running the bytes
// through and taking (or checking) the tag, with nothing else around it.
struct EvpContext {
  explicit EvpContext(bool encrypt) : ctx(EVP_CIPHER_CTX_new()), encrypt(encrypt) {
    cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1
                : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1)
      std::abort();
  }
  ~EvpContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  EVP_CIPHER_CTX* ctx;
  EVP_CIPHER* cipher;
  bool encrypt;
};

// `keyed`: the key is set with every box, as a one-off call takes it; otherwise only the nonce.
void evpSeal(benchmark::State& state, bool keyed) {
  const Bytes plain = sample(static_cast<std::size_t>(state.range(0)));
  EvpContext evp(true);
  Bytes box(plain.size() + ChaChaPoly::overhead);
  std::uint64_t counter = 0;
  const std::uint8_t* perBox = keyed ? key.data() : nullptr;
  for (auto _ : state) {
    std::memcpy(box.data(), &++counter, sizeof counter);
    int length = 0;
    if (EVP_EncryptInit_ex2(evp.ctx, nullptr, perBox, box.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(evp.ctx, box.data() + 12, &length, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(evp.ctx, box.data() + 12 + plain.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_GET_TAG, 16, box.data() + 12 + plain.size()) !=
            1)
      state.SkipWithError("EVP sealing failed");
    benchmark::DoNotOptimize(box.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

void evpOpen(benchmark::State& state, bool keyed) {
  const Bytes box = ChaChaPoly::seal(key, sample(static_cast<std::size_t>(state.range(0))));
  EvpContext evp(false);
  Bytes plain(box.size() - ChaChaPoly::overhead);
  Bytes tag(box.end() - 16, box.end());
  const std::uint8_t* perBox = keyed ? key.data() : nullptr;
  for (auto _ : state) {
    int length = 0;
    std::uint8_t last[16];
    if (EVP_DecryptInit_ex2(evp.ctx, nullptr, perBox, box.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(evp.ctx, plain.data(), &length, box.data() + 12,
                          static_cast<int>(plain.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(evp.ctx, last, &length) != 1)
      state.SkipWithError("EVP opening failed");
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  }
  bytesProcessed(state);
}

void BM_EvpSeal(benchmark::State& state) {
  evpSeal(state, false);
}
void BM_EvpOpen(benchmark::State& state) {
  evpOpen(state, false);
}
void BM_EvpSealKeyed(benchmark::State& state) {
  evpSeal(state, true);
}
void BM_EvpOpenKeyed(benchmark::State& state) {
  evpOpen(state, true);
}

// A context's call beside the bare cipher's, for the ratios: see the top of the file.
class BesideEvp {
public:
  BesideEvp(bool keyed, std::size_t size)
      : plain_(sample(size)), sealed_(ChaChaPoly::seal(key, plain_)), box_(sealed_.size()),
        opened_(size), sealer_(ChaChaPolyContext::Direction::seal, key),
        opener_(ChaChaPolyContext::Direction::open, key), evpSeal_(true), evpOpen_(false),
        perBox_(keyed ? key.data() : nullptr) {}

  bool sealContext() {
    sealer_.sealInto(plain_, box_);
    benchmark::DoNotOptimize(box_.data());
    return true;
  }
  bool openContext() {
    const bool ok = opener_.openInto(sealed_, opened_);
    benchmark::DoNotOptimize(opened_.data());
    return ok;
  }
  bool sealOneOff() {
    Bytes box = ChaChaPoly::seal(key, plain_);
    benchmark::DoNotOptimize(box.data());
    return true;
  }
  bool openOneOff() {
    auto plain = ChaChaPoly::open(key, sealed_);
    benchmark::DoNotOptimize(plain->data());
    return plain.has_value();
  }
  bool sealEvp() {
    std::memcpy(box_.data(), &++counter_, sizeof counter_);
    const std::size_t size = plain_.size();
    int length = 0;
    return EVP_EncryptInit_ex2(evpSeal_.ctx, nullptr, perBox_, box_.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(evpSeal_.ctx, box_.data() + 12, &length, plain_.data(),
                             static_cast<int>(size)) == 1 &&
           EVP_EncryptFinal_ex(evpSeal_.ctx, box_.data() + 12 + size, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(evpSeal_.ctx, EVP_CTRL_AEAD_GET_TAG, 16, box_.data() + 12 + size) ==
               1;
  }
  bool openEvp() {
    const std::size_t size = opened_.size();
    std::uint8_t tag[16];
    std::memcpy(tag, sealed_.data() + 12 + size, sizeof tag);
    int length = 0;
    std::uint8_t last[16];
    return EVP_DecryptInit_ex2(evpOpen_.ctx, nullptr, perBox_, sealed_.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(evpOpen_.ctx, opened_.data(), &length, sealed_.data() + 12,
                             static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(evpOpen_.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
           EVP_DecryptFinal_ex(evpOpen_.ctx, last, &length) == 1;
  }

private:
  const Bytes plain_;
  const Bytes sealed_;
  Bytes box_;
  Bytes opened_;
  ChaChaPolyContext sealer_;
  ChaChaPolyContext opener_;
  EvpContext evpSeal_;
  EvpContext evpOpen_;
  const std::uint8_t* perBox_;
  std::uint64_t counter_ = 0;
};

using Call = bool (BesideEvp::*)();

// Runs `measured` and `baseline` in turns, 16 batches of each an iteration, the first of a pair
// alternating; the counter "ratio" is the median over the iterations of measured / baseline.
void besideEvp(benchmark::State& state, bool keyed, Call measured, Call baseline) {
  using Clock = std::chrono::steady_clock;
  const auto size = static_cast<std::size_t>(state.range(0));
  BesideEvp calls(keyed, size);
  // About 16 KiB of sealing a batch: a few microseconds for the smallest boxes, so the clock's
  // own cost stays far below the work it times.
  const int batch = static_cast<int>(std::max<std::size_t>(1, 16384 / (size + 64)));
  constexpr int rounds = 16;
  std::vector<double> ratios;
  for (auto _ : state) {
    Clock::duration spent[2] = {};
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const int which = (round + turn) % 2; // 0: measured, 1: baseline
        const Call call = which == 0 ? measured : baseline;
        const auto started = Clock::now();
        for (int i = 0; i < batch; ++i)
          ok &= (calls.*call)();
        spent[which] += Clock::now() - started;
      }
    }
    benchmark::ClobberMemory();
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
    ratios.push_back(std::chrono::duration<double>(spent[0]).count() /
                     std::chrono::duration<double>(spent[1]).count());
  }
  if (ratios.empty())
    return;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  state.counters["ratio"] = *middle;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2 *
                          rounds * batch);
}

void BM_SealContextBesideEvp(benchmark::State& state) {
  besideEvp(state, false, &BesideEvp::sealContext, &BesideEvp::sealEvp);
}
void BM_OpenContextBesideEvp(benchmark::State& state) {
  besideEvp(state, false, &BesideEvp::openContext, &BesideEvp::openEvp);
}
void BM_SealBesideKeyedEvp(benchmark::State& state) {
  besideEvp(state, true, &BesideEvp::sealOneOff, &BesideEvp::sealEvp);
}
void BM_OpenBesideKeyedEvp(benchmark::State& state) {
  besideEvp(state, true, &BesideEvp::openOneOff, &BesideEvp::openEvp);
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
BENCHMARK(BM_SealContext)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_OpenContext)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_EvpSeal)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_EvpOpen)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_EvpSealKeyed)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_EvpOpenKeyed)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_SealContextBesideEvp)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_OpenContextBesideEvp)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_SealBesideKeyedEvp)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);
BENCHMARK(BM_OpenBesideKeyedEvp)->Arg(64)->Arg(1200)->Arg(16 * 1024)->Arg(1 << 20);

int main(int argc, char** argv) {
  using tamberlyn::bench::counterLimit;
  std::vector<tamberlyn::bench::Ratio> ratios;
  for (const char* size : {"64", "1200", "16384", "1048576"}) {
    const std::string at = std::string("/") + size;
    const std::string bytes = std::string(size) + " B";
    ratios.push_back(counterLimit("seal per call, connection context, " + bytes + " / bare EVP",
                                  "BM_SealContextBesideEvp" + at, "ratio", 1.2));
    ratios.push_back(counterLimit("open per call, connection context, " + bytes + " / bare EVP",
                                  "BM_OpenContextBesideEvp" + at, "ratio", 1.2));
    ratios.push_back(counterLimit("seal per call, one-off key, " + bytes + " / EVP keyed per box",
                                  "BM_SealBesideKeyedEvp" + at, "ratio", 1.2));
    ratios.push_back(counterLimit("open per call, one-off key, " + bytes + " / EVP keyed per box",
                                  "BM_OpenBesideKeyedEvp" + at, "ratio", 1.2));
  }
  return tamberlyn::bench::runWithRatios(argc, argv, std::move(ratios));
}
