// Feeds a host session arbitrary frames, in the app and the login-window role, from one of three
// peers:
// - an unproven one, whose frames (control messages before and after the hello, input, media and
//   file frames) arrive as they are;
// - a device that first proves a valid hello from the challenge the session sent, so its frames
//   travel sealed to an authorized session on the fake services;
// - a device that proves its hello with a wrong key.
// Nothing may escape as an exception, crash or exhaust the stack; the session ends exactly once
// when the peer goes away; an unproven peer is never authorized; and no input reaches the
// injector once the session has ended.
//
// Input: one mode byte, then frames as [type][length, 2 bytes big-endian][payload].
// Mode bits: 1 login window, 2 a pairing request is saved, 4 a forgetting removes the device,
// 8 a device that proves its hello, 16 (with 8) that proves it with a wrong key.
#include "host/core/host_session.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/host/core/support/device_simulator.h"
#include "tests/host/core/support/fake_host_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace tamberlyn;

namespace {

constexpr std::uint8_t loginWindowBit = 1;
constexpr std::uint8_t pairingSavedBit = 2;
constexpr std::uint8_t forgetRemovesBit = 4;
constexpr std::uint8_t provenDeviceBit = 8;
constexpr std::uint8_t wrongKeyBit = 16;

const std::string deviceID = "5C1D2B7E-0A4F-4E9B-8C3D-6F7A8B9C0D1E";

struct Record {
  std::uint8_t type;
  ByteView payload;
};

// Splits the input after the mode byte into frame records; a last short record takes what is left.
std::vector<Record> records(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> found;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t type = data[at];
    const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    const std::size_t take = std::min(length, size - at);
    found.push_back({type, ByteView(data + at, take)});
    at += take;
  }
  return found;
}

// The frame type a device's connection can send: the byte itself when it names one.
FrameType knownType(std::uint8_t byte) {
  for (const FrameType type : allFrameTypes)
    if (static_cast<std::uint8_t>(type) == byte)
      return type;
  return allFrameTypes[byte % allFrameTypes.size()];
}

[[noreturn]] void fail() {
  std::abort();
}

class Harness {
public:
  explicit Harness(std::uint8_t mode) : mode_(mode) {
    context_.identity =
        HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Host", "1.0", "Model"};
    context_.trustedSecrets.emplace(deviceID, SecretBytes(Bytes(32, 7)));
    context_.pairing = PairingTicket::make(SecretBytes(Bytes(16, 3)));
    context_.atLoginWindow = (mode & loginWindowBit) != 0;
    services_.injector = injector_;
    services_.permissions = std::make_shared<SimPrivacyPermissions>();
    services_.cameraRenderer = std::make_shared<fakes::FakeCameraRenderer>();
    services_.loginAccess = std::make_shared<fakes::FakeLoginAccessService>();
    services_.virtualDevices = std::make_shared<fakes::FakeVirtualDeviceInstaller>();
    services_.makeStreamer = streamers_.factory();
    services_.makeScreenSharingClient = screenSharing_.factory();
    services_.mainQueue = sim_.makeQueue("main");
  }
  ~Harness() {
    if (session_)
      session_->onEvent = nullptr;
  }

  std::shared_ptr<HostSession> open(std::shared_ptr<StreamConnection> hostEnd) {
    session_ = HostSession::create(net_, FramedConnection::create(std::move(hostEnd)), input_,
                                   context_, services_);
    session_->onEvent = [this](HostSession::Event event) {
      if (std::holds_alternative<HostSession::Event::Ended>(event.value)) {
        ++ended_;
        injectedAtEnd_ = injectedCount();
      }
      if (std::holds_alternative<HostSession::Event::Activated>(event.value))
        activated_ = true;
      if (auto* pairing = std::get_if<HostSession::Event::PairingRequested>(&event.value))
        pairing->commit((mode_ & pairingSavedBit) != 0);
      if (auto* forgotten = std::get_if<HostSession::Event::Forgotten>(&event.value))
        forgotten->complete((mode_ & forgetRemovesBit) != 0);
    };
    session_->start();
    return session_;
  }

  // Runs what is due and checks what must hold at every step.
  void run(bool mayBeAuthorized) {
    sim_.runUntilIdle();
    if (!mayBeAuthorized && (session_->isAuthorized() || activated_))
      fail();
    if (ended_ > 1 || (ended_ == 1 && injectedCount() != injectedAtEnd_))
      fail();
  }

  // The peer has gone: the session must have ended exactly once, whatever came before.
  void finish(bool mayBeAuthorized) {
    run(mayBeAuthorized);
    sim_.advance(HostSession::helloDeadline);
    run(mayBeAuthorized);
    if (ended_ != 1)
      fail();
  }

  SimScheduler& sim() { return sim_; }
  const std::shared_ptr<Executor>& net() const { return net_; }

private:
  std::size_t injectedCount() const {
    auto lock = injector_->lock();
    return injector_->events.size();
  }

  const std::uint8_t mode_;
  SimScheduler sim_; // outlives every queue and the session's work on them
  std::shared_ptr<Executor> net_ = sim_.makeQueue("network");
  std::shared_ptr<Executor> input_ = sim_.makeQueue("input");
  HostSession::Context context_;
  HostSessionServices services_;
  std::shared_ptr<fakes::FakeInputInjector> injector_ =
      std::make_shared<fakes::FakeInputInjector>();
  fakes::FakeScreenStreamerFactory streamers_;
  fakes::FakeScreenSharingClientFactory screenSharing_;
  std::shared_ptr<HostSession> session_;
  int ended_ = 0;
  std::size_t injectedAtEnd_ = std::numeric_limits<std::size_t>::max();
  bool activated_ = false;
};

// Frames straight onto the session's stream, as any peer could write them.
void unproven(Harness& harness, const std::vector<Record>& frames) {
  auto stream = MemoryStream::create(harness.net());
  harness.open(stream);
  harness.run(false);
  for (const auto& frame : frames) {
    stream->deliver(Bytes{frame.type, 0, 0, static_cast<std::uint8_t>(frame.payload.size() >> 8),
                          static_cast<std::uint8_t>(frame.payload.size() & 0xFF)});
    stream->deliver(frame.payload);
    harness.run(false);
  }
  stream->finishInbound();
  harness.finish(false);
}

// A device that answers the session's own challenge, then sends the frames through its framed
// connection: sealed once the session welcomed it.
void device(Harness& harness, const std::vector<Record>& frames, bool wrongKey) {
  auto deviceQueue = harness.sim().makeQueue("device");
  auto ends = MemoryStream::makePair(harness.net(), deviceQueue);
  testing::DeviceSimulator peer(ends.second);
  auto session = harness.open(ends.first);
  peer.start();
  harness.run(false);
  if (!peer.hasChallenge())
    fail();
  SecretBytes secret(Bytes(32, wrongKey ? 8 : 7));
  peer.connectSession(deviceID, secret);
  harness.run(!wrongKey);
  // A valid hello is taken; a wrong proof never is.
  if (session->authenticatedHello() == wrongKey)
    fail();
  for (const auto& frame : frames) {
    peer.sendFrame(Frame{knownType(frame.type), Bytes(frame.payload.begin(), frame.payload.end())});
    harness.run(!wrongKey);
  }
  peer.disconnect();
  harness.finish(!wrongKey);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1)
    return 0;
  const std::uint8_t mode = data[0];
  const auto frames = records(data, size);
  try {
    Harness harness(mode);
    if ((mode & provenDeviceBit) == 0)
      unproven(harness, frames);
    else
      device(harness, frames, (mode & wrongKeyBit) != 0);
  } catch (...) {
    fail(); // nothing the peer sends may surface as an exception
  }
  return 0;
}
