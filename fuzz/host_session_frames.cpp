// Feeds a host session arbitrary frames from an unproven peer: control messages before and after
// the hello, input, media and file frames, in the app and the login-window role. Nothing may
// escape as an exception, crash or exhaust the stack; the session must end exactly once when the
// peer goes away.
//
// Input: one role byte, then frames as [type][length, 2 bytes big-endian][payload].
#include "host/core/host_session.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  SimScheduler sim;
  auto net = sim.makeQueue("network");
  auto input = sim.makeQueue("input");
  auto stream = MemoryStream::create(net);

  HostSession::Context context;
  context.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Host", "1.0", "Model"};
  context.trustedSecrets.emplace("DEVICE", SecretBytes(Bytes(32, 7)));
  context.pairing = PairingTicket::make(SecretBytes(Bytes(16, 3)));
  context.atLoginWindow = (data[0] & 1) != 0;

  auto session = HostSession::create(net, FramedConnection::create(stream), input, context, {});
  int ended = 0;
  session->onEvent = [&](HostSession::Event event) {
    if (std::holds_alternative<HostSession::Event::Ended>(event.value))
      ++ended;
    if (auto* pairing = std::get_if<HostSession::Event::PairingRequested>(&event.value))
      pairing->commit((data[0] & 2) != 0);
    if (auto* forgotten = std::get_if<HostSession::Event::Forgotten>(&event.value))
      forgotten->complete((data[0] & 4) != 0);
  };
  session->start();
  sim.runUntilIdle();

  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t type = data[at];
    const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    const std::size_t take = std::min(length, size - at);
    Bytes header{type, 0, 0, static_cast<std::uint8_t>(take >> 8),
                 static_cast<std::uint8_t>(take & 0xFF)};
    stream->deliver(header);
    stream->deliver(ByteView(data + at, take));
    at += take;
    sim.runUntilIdle();
  }
  stream->finishInbound();
  sim.runUntilIdle();
  sim.advance(HostSession::helloDeadline);
  sim.runUntilIdle();
  if (ended != 1)
    std::abort();
  session->onEvent = nullptr;
  return 0;
}
