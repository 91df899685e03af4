#include "kit/transport/datagram_flow_udp.h"

#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "kit/transport/close_on_exec.h"

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <optional>
#include <sys/socket.h>

namespace tamberlyn {
namespace {

using asio::ip::udp;

// Large enough for any UDP payload.
constexpr std::size_t receiveBufferSize = 65536;
// Socket receive buffer asked for: a burst of audio datagrams must not overflow it.
constexpr int socketReceiveBuffer = 1 << 20;
// DSCP EF (46) in the upper six bits of the traffic class, and the matching socket priority (the
// voice access category of a Wi-Fi link).
constexpr int voiceTrafficClass = 46 << 2;
constexpr int voicePriority = 6;
// Datagrams held for a listener flow whose owner has not asked for them yet.
constexpr std::size_t maxQueuedDatagrams = 256;

const Log& udpLog() {
  static const Log log("sound");
  return log;
}

void tuneSocket(udp::socket& socket, const DatagramParameters& parameters) {
  const int fd = socket.native_handle();
  setCloseOnExec(fd);
  // Above the system's cap only a privileged process gets the size it asks for; others get the
  // cap, which is still better than the default.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &socketReceiveBuffer,
                   sizeof socketReceiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketReceiveBuffer, sizeof socketReceiveBuffer);
  }
  // How much of a burst survives depends on the size the system granted, not the size asked
  // for: say which, so dropped audio on a small buffer can be told from a fault.
  int granted = 0;
  socklen_t grantedLength = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0) {
    udpLog().info("{} {} bytes (asked for {})", logPublic(receiveBufferLogPrefix), granted,
                  socketReceiveBuffer);
  }
  if (parameters.serviceClass == DatagramParameters::ServiceClass::interactiveVoice) {
    // Best effort: a network that ignores or refuses the marking still carries the datagrams.
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &voiceTrafficClass, sizeof voiceTrafficClass);
    (void)::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &voicePriority, sizeof voicePriority);
    if (socket.local_endpoint().protocol() == udp::v6()) {
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &voiceTrafficClass,
                         sizeof voiceTrafficClass);
    }
  }
}

// IPv4 peers reach a dual-stack socket as IPv4-mapped IPv6 addresses; one peer is one flow
// whichever form its address takes.
udp::endpoint normalized(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

// ---- device side: a connected socket ------------------------------------------------------

class UdpFlow final : public DatagramFlow, public std::enable_shared_from_this<UdpFlow> {
public:
  UdpFlow(AsioExecutor& executor, std::string host, std::uint16_t port,
          DatagramParameters parameters)
      : executor_(executor), socket_(executor.context()), resolver_(executor.context()),
        host_(std::move(host)), port_(port), parameters_(parameters), buffer_(receiveBufferSize) {}

  ~UdpFlow() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

  void start() override {
    if (started_ || cancelled_)
      return;
    started_ = true;
    std::error_code error;
    const auto address = asio::ip::make_address(host_, error);
    if (!error) {
      connectTo(udp::endpoint(address, port_));
      return;
    }
    resolver_.async_resolve(
        host_, std::to_string(port_),
        [self = shared_from_this()](const std::error_code& resolveError,
                                    const udp::resolver::results_type& results) {
          detail::CurrentExecutorScope scope(&self->executor_);
          if (self->cancelled_)
            return;
          if (resolveError || results.empty()) {
            self->failWith();
            return;
          }
          self->connectTo(results.begin()->endpoint());
        });
  }

  void receiveMessage(ReceiveHandler handler) override {
    receiveHandler_ = std::move(handler);
    armReceive();
  }

  void send(Bytes datagram) override {
    // UDP promises nothing: a datagram sent before the socket is up is simply lost.
    if (!ready_ || cancelled_ || failed_)
      return;
    auto data = std::make_shared<Bytes>(std::move(datagram));
    socket_.async_send(asio::buffer(*data),
                       [self = shared_from_this(), data](const std::error_code&, std::size_t) {});
  }

  void cancel() override {
    if (cancelled_)
      return;
    cancelled_ = true;
    receiveHandler_ = nullptr;
    resolver_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    report(State::cancelled);
  }

private:
  void connectTo(const udp::endpoint& endpoint) {
    std::error_code error;
    socket_.open(endpoint.protocol(), error);
    if (!error)
      socket_.connect(endpoint, error);
    if (error) {
      udpLog().error("sound flow could not be opened: {}", logPublic(error.message()));
      failWith();
      return;
    }
    tuneSocket(socket_, parameters_);
    ready_ = true;
    report(State::ready);
    armReceive();
  }

  void armReceive() {
    if (!ready_ || receiving_ || !receiveHandler_ || cancelled_ || failed_)
      return;
    receiving_ = true;
    socket_.async_receive(asio::buffer(buffer_),
                          [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                            detail::CurrentExecutorScope scope(&self->executor_);
                            self->receiving_ = false;
                            if (self->cancelled_ || !self->receiveHandler_)
                              return;
                            if (error == asio::error::connection_refused) {
                              // An ICMP "port unreachable" for an earlier datagram (the peer's
                              // socket was not up yet) says nothing about this flow's future: keep
                              // listening.
                              self->armReceive();
                              return;
                            }
                            auto handler = std::move(self->receiveHandler_);
                            self->receiveHandler_ = nullptr;
                            if (error) {
                              handler(std::nullopt, error);
                            } else {
                              handler(Bytes(self->buffer_.begin(),
                                            self->buffer_.begin() + static_cast<std::ptrdiff_t>(n)),
                                      {});
                            }
                          });
  }

  void failWith() {
    if (failed_ || cancelled_)
      return;
    failed_ = true;
    report(State::failed);
  }

  void report(State state) {
    executor_.post([weak = weak_from_this(), state] {
      auto self = weak.lock();
      if (self && self->stateHandler_)
        self->stateHandler_(state);
    });
  }

  AsioExecutor& executor_;
  udp::socket socket_;
  udp::resolver resolver_;
  std::string host_;
  std::uint16_t port_;
  DatagramParameters parameters_;
  Bytes buffer_;
  StateHandler stateHandler_;
  ReceiveHandler receiveHandler_;
  bool started_ = false;
  bool ready_ = false;
  bool receiving_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
};

// ---- Mac side: one socket, many flows ----------------------------------------------------

class ListenerFlow;

// What the listener and its flows share: the socket and the table of live flows.
struct ListenerCore {
  explicit ListenerCore(AsioExecutor& queue) : executor(queue), socket(queue.context()) {}
  AsioExecutor& executor;
  udp::socket socket;
  std::map<udp::endpoint, std::weak_ptr<ListenerFlow>> flows;
  bool closed = false;
};

// The local address a datagram came to. A reply must leave from it: a device's connected flow
// drops datagrams from any other address, which a host with several addresses would otherwise
// pick by its routing table.
struct LocalAddress {
  asio::ip::address address;
  unsigned int interfaceIndex = 0;
};

// Asks the kernel to tell the destination of every datagram the socket receives.
void receiveDestinations(udp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  // On a dual-stack socket IPv4 datagrams come with either kind, whichever is on.
  (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (socket.local_endpoint().protocol() == udp::v6())
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

// Only a unicast destination can be the source of a reply; for others the kernel chooses.
std::optional<LocalAddress> replySource(asio::ip::address address, unsigned int interfaceIndex) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_unspecified() || address.is_multicast())
    return std::nullopt;
  if (address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast())
    return std::nullopt;
  // The interface matters only where the address alone does not name one.
  const bool scoped = address.is_v6() && address.to_v6().is_link_local();
  return LocalAddress{address, scoped ? interfaceIndex : 0u};
}

struct ReceivedDatagram {
  std::size_t size = 0;
  udp::endpoint sender;
  std::optional<LocalAddress> destination;
};

// One datagram and where it came from and to; nothing when none is waiting (or on an error that
// concerns no datagram, such as an ICMP report about an earlier send).
std::optional<ReceivedDatagram> receiveOne(udp::socket& socket, Bytes& buffer) {
  sockaddr_storage sender{};
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  iovec vector{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || message.msg_namelen > sizeof sender)
    return std::nullopt;
  ReceivedDatagram received;
  received.size = static_cast<std::size_t>(n);
  std::memcpy(received.sender.data(), &sender, message.msg_namelen);
  received.sender.resize(message.msg_namelen);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      received.destination =
          replySource(asio::ip::address_v4(bytes), static_cast<unsigned int>(info.ipi_ifindex));
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      received.destination = replySource(asio::ip::address_v6(bytes), info.ipi6_ifindex);
    }
  }
  return received;
}

// Sends one datagram to `peer` from `source` when known. A full socket buffer drops it, as the
// network may.
void sendFrom(udp::socket& socket, const udp::endpoint& peer,
              const std::optional<LocalAddress>& source, const Bytes& datagram) {
  iovec vector{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(peer.data());
  message.msg_namelen = static_cast<socklen_t>(peer.size());
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
  if (source) {
    message.msg_control = control;
    cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
    if (peer.protocol() == udp::v6()) {
      // A dual-stack socket takes an IPv4 source in its mapped form.
      const auto address =
          source->address.is_v4()
              ? asio::ip::make_address_v6(asio::ip::v4_mapped, source->address.to_v4())
              : source->address.to_v6();
      in6_pktinfo info{};
      const auto bytes = address.to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      info.ipi6_ifindex = source->interfaceIndex;
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof info);
    } else if (source->address.is_v4()) {
      in_pktinfo info{};
      const auto bytes = source->address.to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      message.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
      message.msg_control = nullptr;
    }
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

class ListenerFlow final : public DatagramFlow, public std::enable_shared_from_this<ListenerFlow> {
public:
  ListenerFlow(std::shared_ptr<ListenerCore> core, udp::endpoint peer, udp::endpoint key)
      : core_(std::move(core)), peer_(peer), key_(key) {}

  ~ListenerFlow() override { forget(); }

  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

  void start() override {
    if (started_ || cancelled_)
      return;
    started_ = true;
    report(State::ready);
    pump();
  }

  void receiveMessage(ReceiveHandler handler) override {
    receiveHandler_ = std::move(handler);
    pump();
  }

  void send(Bytes datagram) override {
    if (cancelled_ || core_->closed)
      return;
    sendFrom(core_->socket, peer_, local_, datagram);
  }

  void cancel() override {
    if (cancelled_)
      return;
    cancelled_ = true;
    receiveHandler_ = nullptr;
    inbox_.clear();
    forget();
    report(State::cancelled);
  }

  // From the listener's receive loop; `local` is the address the datagram came to.
  void enqueue(Bytes datagram, const std::optional<LocalAddress>& local) {
    if (cancelled_)
      return;
    if (local)
      local_ = local;
    if (inbox_.size() >= maxQueuedDatagrams)
      return; // a full queue drops, as a socket does
    inbox_.push_back(std::move(datagram));
    pump();
  }

  void listenerClosed() {
    if (cancelled_)
      return;
    cancelled_ = true;
    receiveHandler_ = nullptr;
    report(State::cancelled);
  }

private:
  void forget() {
    // The entry is this flow's while it points here or has expired (during destruction).
    auto found = core_->flows.find(key_);
    if (found == core_->flows.end())
      return;
    const auto current = found->second.lock();
    if (!current || current.get() == this)
      core_->flows.erase(found);
  }

  void pump() {
    if (pumpPosted_ || !started_ || cancelled_ || !receiveHandler_ || inbox_.empty())
      return;
    pumpPosted_ = true;
    // Completions run later on the queue, never inside the call that armed them.
    core_->executor.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self)
        return;
      self->pumpPosted_ = false;
      if (self->cancelled_ || !self->receiveHandler_ || self->inbox_.empty())
        return;
      auto handler = std::move(self->receiveHandler_);
      self->receiveHandler_ = nullptr;
      Bytes datagram = std::move(self->inbox_.front());
      self->inbox_.pop_front();
      handler(std::move(datagram), {});
      self->pump();
    });
  }

  void report(State state) {
    core_->executor.post([weak = weak_from_this(), state] {
      auto self = weak.lock();
      if (self && self->stateHandler_)
        self->stateHandler_(state);
    });
  }

  std::shared_ptr<ListenerCore> core_;
  udp::endpoint peer_;
  udp::endpoint key_;
  std::optional<LocalAddress> local_;
  StateHandler stateHandler_;
  ReceiveHandler receiveHandler_;
  std::deque<Bytes> inbox_;
  bool started_ = false;
  bool cancelled_ = false;
  bool pumpPosted_ = false;
};

class UdpListener final : public DatagramListener,
                          public std::enable_shared_from_this<UdpListener> {
public:
  explicit UdpListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}

  ~UdpListener() override { close(); }

  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void setNewFlowHandler(NewFlowHandler handler) override { newFlowHandler_ = std::move(handler); }

  void start() override {
    if (started_ || core_->closed)
      return;
    started_ = true;
    std::error_code error;
    const auto local = core_->socket.local_endpoint(error);
    const std::optional<std::uint16_t> port =
        error ? std::nullopt : std::optional<std::uint16_t>(local.port());
    core_->executor.post([weak = weak_from_this(), port] {
      auto self = weak.lock();
      if (self && !self->core_->closed && self->stateHandler_)
        self->stateHandler_(State::ready, port);
    });
    receiveLoop(core_, weak_from_this());
  }

  void cancel() override {
    if (core_->closed)
      return;
    close();
    core_->executor.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->stateHandler_)
        self->stateHandler_(State::cancelled, std::nullopt);
    });
  }

private:
  void close() {
    if (core_->closed)
      return;
    core_->closed = true;
    std::error_code ignored;
    core_->socket.close(ignored);
    auto flows = std::move(core_->flows);
    core_->flows.clear();
    for (auto& [key, weak] : flows) {
      if (auto flow = weak.lock())
        flow->listenerClosed();
    }
  }

  // The loop holds the core (socket and buffer) strongly and the listener weakly: a dropped
  // listener closes the socket, which ends the loop.
  static void receiveLoop(std::shared_ptr<ListenerCore> core, std::weak_ptr<UdpListener> weak) {
    core->socket.async_wait(udp::socket::wait_read, [core, weak](const std::error_code& error) {
      detail::CurrentExecutorScope scope(&core->executor);
      if (core->closed || error == asio::error::operation_aborted)
        return;
      auto self = weak.lock();
      if (!self)
        return;
      // One datagram per wake-up, as a plain receive would: the flows' delivery to their owners
      // keeps pace, so a burst waits in the socket's large buffer, not in a flow's short queue.
      if (auto received = receiveOne(core->socket, self->buffer_)) {
        self->dispatch(received->sender,
                       Bytes(self->buffer_.begin(),
                             self->buffer_.begin() + static_cast<std::ptrdiff_t>(received->size)),
                       received->destination);
      }
      if (!core->closed)
        receiveLoop(core, weak);
    });
  }

  void dispatch(const udp::endpoint& sender, Bytes datagram,
                const std::optional<LocalAddress>& local) {
    const auto key = normalized(sender);
    auto found = core_->flows.find(key);
    if (found != core_->flows.end()) {
      if (auto flow = found->second.lock()) {
        flow->enqueue(std::move(datagram), local);
        return;
      }
      core_->flows.erase(found);
    }
    if (!newFlowHandler_)
      return;
    auto flow = std::make_shared<ListenerFlow>(core_, sender, key);
    core_->flows[key] = flow;
    flow->enqueue(std::move(datagram), local);
    newFlowHandler_(flow);
  }

  std::shared_ptr<ListenerCore> core_;
  StateHandler stateHandler_;
  NewFlowHandler newFlowHandler_;
  Bytes buffer_ = Bytes(receiveBufferSize);
  bool started_ = false;
};

} // namespace

std::shared_ptr<DatagramFlow> makeUdpDatagramFlow(AsioExecutor& queue, std::string host,
                                                  std::uint16_t port,
                                                  const DatagramParameters& parameters) {
  return std::make_shared<UdpFlow>(queue, std::move(host), port, parameters);
}

std::shared_ptr<DatagramListener> makeUdpDatagramListener(AsioExecutor& queue,
                                                          const DatagramParameters& parameters,
                                                          const std::string& bindAddress,
                                                          std::uint16_t port) {
  std::error_code error;
  const auto address = asio::ip::make_address(bindAddress, error);
  if (error)
    return nullptr;
  auto core = std::make_shared<ListenerCore>(queue);
  auto bind = [&](const asio::ip::address& at) {
    std::error_code bindError;
    core->socket.open(at.is_v6() ? udp::v6() : udp::v4(), bindError);
    if (!bindError && at.is_v6() && at.is_unspecified()) {
      core->socket.set_option(asio::ip::v6_only(false), bindError);
    }
    if (!bindError)
      core->socket.bind(udp::endpoint(at, port), bindError);
    if (bindError) {
      std::error_code ignored;
      core->socket.close(ignored);
    }
    return !bindError;
  };
  if (!bind(address)) {
    // A host without IPv6 still takes IPv4 on every interface.
    if (!(address.is_v6() && address.is_unspecified() && bind(asio::ip::address_v4::any()))) {
      udpLog().error("sound listener could not be opened");
      return nullptr;
    }
  }
  tuneSocket(core->socket, parameters);
  receiveDestinations(core->socket);
  return std::make_shared<UdpListener>(std::move(core));
}

} // namespace tamberlyn
