/*
 * Talks to the camera service over one blocking socket: callers write on their own threads, while
 * a reader thread takes in whatever the service sends. A request notes the type it waits for in
 * awaited_, sends, and sleeps on answered_ until dispatch() fills answer_, the connection closes
 * or the deadline passes. Frames, credits and device changes go past that slot to the handlers.
 * lock_ guards the answer and connection state, writeLock_ keeps messages whole on the wire, and
 * requestLock_ allows one request at a time.
 */
#include "camera-extension/camera_service_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// Splits into whole seconds and the rest: 2500 ms becomes 2 s and 500,000 µs. Anything under a
// microsecond becomes zero, which SO_SNDTIMEO takes as no limit.
timeval toTimeval(Duration duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return {static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
}

} // namespace

// Once the reader thread exists, a failed attempt can still call onClosed, although the caller
// only gets null.
std::unique_ptr<CameraServiceClient>
CameraServiceClient::connect(const std::filesystem::path& socket, Handlers handlers,
                             Duration deadline) {
  sockaddr_un address{};
  if (socket.string().size() >= sizeof address.sun_path)
    return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return nullptr;
  address.sun_family = AF_UNIX;
  // The size check above and the zeroed struct leave the path terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  // A service that stops reading must not hold a sender for ever.
  const auto timeout = toTimeval(deadline);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<CameraServiceClient> client(
      new CameraServiceClient(fd, std::move(handlers), deadline));
  if (!client->send(CameraIPC::hello()))
    return nullptr;
  // Declared after `client`, so on a failed return the lock is released before the destructor
  // joins the reader thread, which needs the same lock to finish.
  std::unique_lock guard(client->lock_);
  // Also wakes when the connection closes, so a service that hangs up is not waited for until the
  // deadline.
  if (!client->answered_.wait_for(guard, deadline,
                                  [&] { return client->greeted_ || !client->open_; }) ||
      !client->greeted_)
    return nullptr;
  return client;
}

CameraServiceClient::CameraServiceClient(int fd, Handlers handlers, Duration deadline)
    : fd_(fd), handlers_(std::move(handlers)), deadline_(deadline) {
  // Started in the body, when all other members exist, because readLoop() may use the lock and
  // flags at once.
  reader_ = std::thread([this] { readLoop(); });
}

// The shutdown wakes the reader out of recv(), and the descriptor is closed only after the join,
// so its number cannot be reused under a running read. Must not run inside a handler, as the
// reader thread cannot join itself.
CameraServiceClient::~CameraServiceClient() {
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable())
    reader_.join();
  ::close(fd_);
}

bool CameraServiceClient::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

// Holds the lock for the whole message, since one send() may take only part of it: 60 of 100
// bytes, then the other 40. An expired send timeout counts as a failure.
bool CameraServiceClient::send(const std::vector<std::uint8_t>& message) {
  std::lock_guard guard(writeLock_);
  std::size_t sent = 0;
  while (sent < message.size()) {
    const auto count = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      // Half a message would leave the stream unreadable: the connection is done.
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

std::optional<CameraMessage> CameraServiceClient::request(const std::vector<std::uint8_t>& message,
                                                          CameraMessageType answer) {
  std::lock_guard one(requestLock_);
  {
    std::lock_guard guard(lock_);
    if (!open_)
      return std::nullopt;
    // Set before sending, because the answer can arrive before send() has even returned.
    awaited_ = answer;
    answer_.reset();
  }
  if (!send(message))
    return std::nullopt;
  std::unique_lock guard(lock_);
  answered_.wait_for(guard, deadline_, [&] { return answer_.has_value() || !open_; });
  // While this is empty, dispatch() drops an answer that comes after the deadline.
  awaited_.reset();
  return std::exchange(answer_, std::nullopt);
}

std::optional<std::vector<CameraDeviceInfo>> CameraServiceClient::listDevices() {
  const auto answer = request(CameraIPC::listDevices(), CameraMessageType::deviceList);
  if (!answer)
    return std::nullopt;
  return CameraIPC::parseDeviceList(answer->payload);
}

std::optional<std::string> CameraServiceClient::loopbackDevice() {
  const auto answer = request(CameraIPC::status(), CameraMessageType::statusAnswer);
  if (!answer)
    return std::nullopt;
  return CameraIPC::parseStatusAnswer(answer->payload);
}

std::optional<CameraStreamStatus> CameraServiceClient::startStream(std::uint32_t object) {
  return streamRequest(CameraMessageType::startStream, object);
}

std::optional<CameraStreamStatus> CameraServiceClient::stopStream(std::uint32_t object) {
  return streamRequest(CameraMessageType::stopStream, object);
}

std::optional<CameraStreamStatus> CameraServiceClient::streamRequest(CameraMessageType type,
                                                                     std::uint32_t object) {
  const auto answer =
      request(CameraIPC::streamRequest(type, object), CameraMessageType::streamStatus);
  if (!answer)
    return std::nullopt;
  return CameraIPC::parseStreamStatus(answer->payload);
}

// Ends when the service hangs up, a read fails or the reader rejects the bytes; all three are
// reported as closed.
void CameraServiceClient::readLoop() {
  CameraMessageReader reader;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    // No further than the message under way, so that a frame arrives in a buffer of its own.
    const auto count =
        ::recv(fd_, chunk.data(), std::clamp<std::size_t>(reader.wanted(), 1, chunk.size()), 0);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0 || !reader.append(std::span(chunk.data(), static_cast<std::size_t>(count))))
      break;
    while (auto message = reader.next())
      dispatch(std::move(*message));
  }
  {
    // Changed under the lock, so a waiter cannot test open_ and then miss the wake-up that
    // follows.
    std::lock_guard guard(lock_);
    open_ = false;
  }
  answered_.notify_all();
  if (handlers_.onClosed)
    handlers_.onClosed();
}

// Runs on the reader thread. Handlers are called without lock_, so they may use send() or
// isOpen(); a request made from one would run into its deadline, because only this thread can read
// the answer.
void CameraServiceClient::dispatch(CameraMessage message) {
  switch (message.type) {
  case CameraMessageType::hello: {
    std::lock_guard guard(lock_);
    greeted_ = CameraIPC::parseHello(message.payload) == CameraIPC::version;
    break;
  }
  case CameraMessageType::sourceFrame:
    if (handlers_.onSourceFrame) {
      if (auto frame = CameraIPC::parseFrame(std::move(message.payload)))
        handlers_.onSourceFrame(std::move(*frame));
    }
    return;
  case CameraMessageType::sinkCredit:
    if (const auto count = CameraIPC::parseSinkCredit(message.payload);
        count && handlers_.onSinkCredit)
      handlers_.onSinkCredit(*count);
    return;
  case CameraMessageType::devicesChanged:
    if (handlers_.onDevicesChanged)
      handlers_.onDevicesChanged();
    return;
  default: {
    std::lock_guard guard(lock_);
    // Keeps the first message of the awaited type; duplicates and answers nobody asked for are
    // dropped.
    if (awaited_ == message.type && !answer_)
      answer_ = std::move(message);
    break;
  }
  }
  answered_.notify_all();
}

} // namespace tamberlyn
