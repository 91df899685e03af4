// Drives the host's sound listener with datagrams from up to eight source addresses at once:
// damaged bytes, valid datagrams with counters of the input's choosing (replayed to other flows
// too), the host's own sound, failing flows, time passing and a cancel. Checked at every step:
// never more than four channels, the latest one is a live channel, the host's sound leaves only
// through the latest channel, one counter's audio is passed up at most once however many flows
// carry it, and nothing is passed up or sent after the cancel.
//
// Input: operations of one byte, each followed by what it needs:
//   bits 0-2 the flow, bits 3-5 what happens:
//   0 raw datagram [length][bytes]      1 valid datagram [counter, 2 bytes][flags]
//   2 the host sends                    3 the last valid datagram again, on this flow
//   4 time passes [tenths of a second]  5 the flow fails
//   6 cancel the listener               7 a keepalive without audio [counter, 2 bytes]
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/sound_datagram.h"
#include "kit/transport/sound_listener.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

using namespace tamberlyn;

namespace {

const Bytes hostToDevice(32, 0x11);
const Bytes deviceToHost(32, 0x22);
constexpr std::int64_t microsPerCounter = 20'000;

[[noreturn]] void fail() {
  std::abort();
}

class Reader {
public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  Bytes bytes(std::size_t count) {
    const std::size_t take = std::min(count, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

AudioPacket packetFor(std::int64_t counter) {
  return AudioPacket{AudioEncoding::opus, 48000, 2, counter * microsPerCounter, Bytes(8, 0x0F)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SimScheduler sim;
  auto queue = sim.makeQueue("session");
  auto socket = std::make_shared<FakeDatagramListener>(*queue);
  auto listener =
      SoundListener::create(socket, *queue, SecretBytes(hostToDevice), SecretBytes(deviceToHost));
  std::set<std::int64_t> heard;
  bool cancelled = false;
  listener->onAudio = [&](std::vector<AudioPacket> packets) {
    if (cancelled)
      fail();
    for (const auto& packet : packets)
      if (!heard.insert(packet.presentationMicros).second)
        fail(); // a counter's audio twice: a replay got through
  };
  listener->start();
  sim.runUntilIdle();

  std::array<std::shared_ptr<FakeDatagramFlow>, 8> flows;
  Bytes lastValid;
  // A datagram from flow `index`: its first one makes the flow, as a new source address does.
  const auto deliver = [&](std::size_t index, Bytes datagram) {
    if (flows[index] && flows[index]->isCancelled())
      flows[index].reset(); // the address comes back as a new flow
    if (!flows[index])
      flows[index] = socket->arrive(std::move(datagram));
    else
      flows[index]->deliver(std::move(datagram));
  };

  Reader in(data, size);
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const std::size_t index = op & 7;
    switch ((op >> 3) & 7) {
    case 0:
      deliver(index, in.bytes(in.byte()));
      break;
    case 1:
    case 7: {
      const std::int64_t counter = in.word();
      const std::uint8_t flags = (op >> 3 & 7) == 1 ? in.byte() : 0;
      SoundDatagram datagram{SoundDatagram::Kind::keepalive, counter, (flags & 1) != 0, {}};
      if ((op >> 3 & 7) == 1) {
        datagram.kind = (flags & 2) ? SoundDatagram::Kind::audio : SoundDatagram::Kind::hello;
        if (datagram.kind == SoundDatagram::Kind::audio)
          datagram.audio.push_back(packetFor(counter));
      }
      lastValid = datagram.sealed(deviceToHost);
      deliver(index, lastValid);
      break;
    }
    case 2: {
      std::vector<std::size_t> before;
      for (const auto& flow : flows)
        before.push_back(flow ? flow->sent().size() : 0);
      const auto latest = listener->latest();
      const bool sent = listener->send(packetFor(0));
      if (sent && (cancelled || !latest))
        fail();
      for (std::size_t i = 0; i < flows.size(); ++i) {
        const std::size_t grew = flows[i] ? flows[i]->sent().size() - before[i] : 0;
        const bool isLatest = sent && latest && latest->connection() == flows[i];
        if (grew != (isLatest ? 1u : 0u))
          fail(); // the host's sound went another way than through the latest channel
      }
      break;
    }
    case 3:
      if (!lastValid.empty())
        deliver(index, lastValid);
      break;
    case 4:
      sim.advance(std::chrono::milliseconds(100) * in.byte());
      break;
    case 5:
      if (flows[index])
        flows[index]->fail();
      break;
    case 6:
      listener->cancel();
      cancelled = true;
      break;
    }
    sim.runUntilIdle();

    const auto& channels = listener->channels();
    if (channels.size() > SoundListener::maxChannels)
      fail();
    if (cancelled && !channels.empty())
      fail();
    const auto& latest = listener->latest();
    if (latest && std::find(channels.begin(), channels.end(), latest) == channels.end())
      fail();
  }
  listener->cancel();
  sim.runUntilIdle();
  listener->onAudio = nullptr;
  return 0;
}
