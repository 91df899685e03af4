// Opens arbitrary sound datagrams under fixed keys and feeds every counter to a replay guard,
// checking the guard against a plain model of the window. The first input byte picks the mode:
// even bytes treat the rest as a datagram off the wire, odd bytes as a plaintext sealed here
// under the receive key, so the parser behind the authentication is reached too.
#include "kit/transport/sound_datagram.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/transport/replay_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

namespace {

using tamberlyn::Bytes;
using tamberlyn::ByteView;

const Bytes receiveKey(32, 0x5A);
const Bytes otherKey(32, 0xA5);
const Bytes nonce(12, 0x01);
const std::uint8_t tagByte[] = {0x54};

// The window by its definition: a counter is new, non-negative and within 64 of the highest.
struct ModelWindow {
  std::int64_t highest = -1;
  std::set<std::int64_t> accepted;
  bool accept(std::int64_t counter) {
    if (counter < 0 || accepted.count(counter) != 0)
      return false;
    if (highest >= 0 && counter <= highest && highest - counter >= 64)
      return false;
    accepted.insert(counter);
    if (counter > highest)
      highest = counter;
    return true;
  }
};

// Everything one input builds, so that a saved input replays alone exactly as it ran.
struct State {
  tamberlyn::ReplayGuard guard;
  ModelWindow model;
  tamberlyn::SoundOrder order;

  void feed(std::int64_t counter) {
    if (guard.accept(counter) != model.accept(counter))
      std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  State state;
  const ByteView rest(data + 1, size - 1);
  Bytes wire;
  if ((data[0] & 1) == 0) {
    wire.assign(rest.begin(), rest.end());
  } else {
    wire.push_back(0x54);
    const Bytes box = tamberlyn::ChaChaPoly::sealWithNonce(receiveKey, nonce, rest, tagByte);
    wire.insert(wire.end(), box.begin(), box.end());
  }
  const auto opened = tamberlyn::SoundDatagram::open(wire, receiveKey);
  if (tamberlyn::SoundDatagram::open(wire, otherKey))
    std::abort(); // never under the wrong key
  if (opened) {
    state.feed(opened->counter);
    // Anything that opens seals again and opens to the same value.
    const auto again = tamberlyn::SoundDatagram::open(opened->sealed(receiveKey), receiveKey);
    if (!again || !(*again == *opened))
      std::abort();
    state.order.admit(opened->audio);
  }
  // Counters straight from the input exercise the window far more often than valid datagrams.
  for (std::size_t i = 0; i + 8 <= rest.size(); i += 8) {
    std::uint64_t raw = 0;
    for (std::size_t j = 0; j < 8; ++j)
      raw = (raw << 8) | rest[i + j];
    // Mostly small steps around the highest counter, sometimes a far jump or a negative value.
    const std::int64_t step = static_cast<std::int64_t>(raw % 200) - 100;
    std::int64_t counter = 0;
    if ((raw >> 62) == 3) {
      counter = static_cast<std::int64_t>(raw); // negative
    } else if ((raw >> 62) == 2) {
      counter = static_cast<std::int64_t>(raw & 0x7FFFFFFFFFFFFFFF);
    } else {
      const std::int64_t highest = state.model.highest;
      counter = highest > std::numeric_limits<std::int64_t>::max() - 100 ? highest - 100 + step / 2
                                                                         : highest + step;
    }
    state.feed(counter);
  }
  return 0;
}
