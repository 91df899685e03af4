/*
 * Runs the listening end of the camera socket. start() claims the socket path, accept() checks who
 * connected, and each Connection turns bytes into messages for handle(). Frames from the host wait
 * in the feeding connection's sinkFrames until the device source takes them through
 * ConnectionFeedClient; frames for apps come back from the source into serve(). No lock guards the
 * shared state, so work on connections and streams belongs on the one queue. The service owns its
 * connections while they refer back weakly, and closed() gives back whatever a lost connection had
 * started.
 */
#include "camera-extension/camera_service.h"

#include "kit/runtime/log.h"
#include "platform/private_folder.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// Built on first use, so it does not depend on the construction order of other statics.
const Log& serviceLog() {
  static const Log log("camera", "com.vellacourt.tamberlyn.host.camera");
  return log;
}

using Socket = asio::local::stream_protocol::socket;

} // namespace

// One peer's socket with its parser, write queue and stream bookkeeping. Pending read and write
// handlers hold a shared_ptr to it, so it outlives its removal from connections_ until the last of
// them has run.
class CameraService::Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(Socket socket, std::weak_ptr<CameraService> service)
      : socket_(std::move(socket)), service_(std::move(service)) {}

  // Our hello is queued before the first read starts, so it precedes every reply on the wire.
  void begin() {
    send(std::make_shared<const std::vector<std::uint8_t>>(CameraIPC::hello()));
    read();
  }

  // Queues a message without blocking; on a closed socket the message is dropped. The bytes are
  // shared, so one encoded frame can wait in several connections' queues.
  void send(std::shared_ptr<const std::vector<std::uint8_t>> message, bool isFrame = false) {
    if (!socket_.is_open())
      return;
    outgoing_.push_back({std::move(message), isFrame});
    if (isFrame)
      ++queuedFrames_;
    // The message being written stays at the front until its handler pops it, so a size of 1 means
    // that no write is under way. With more queued, the handler goes on by itself; a second
    // async_write now would mix the bytes of two messages.
    if (outgoing_.size() == 1)
      write();
  }

  // Closing cancels the pending operations, but their handlers still run later. The stream state,
  // such as cameraStarts and sinkFrames, is left to the caller.
  void close() {
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_.clear();
    queuedFrames_ = 0;
  }

  // Takes the oldest frame the host sent, handing its credit back.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const CameraImage>>> takeSinkFrame() {
    if (sinkFrames.empty())
      return std::nullopt;
    auto frame = std::move(sinkFrames.front());
    sinkFrames.pop_front();
    // The credit goes out when a frame is taken, not when it arrives, which ties the host's pace
    // to how fast the device source consumes.
    send(std::make_shared<const std::vector<std::uint8_t>>(CameraIPC::sinkCredit(1)));
    return frame;
  }
  bool moreSinkFrames() const { return !sinkFrames.empty(); }

  int socketHandle() { return socket_.native_handle(); }

  // Until the peer's matching hello sets this, handle() accepts no other message.
  bool greeted = false;
  // Set once in accept() from the peer check; without it startStream() refuses the sink stream.
  bool mayFeed = false;
  // Set by a granted sink start, cleared by a stop or when another connection takes the feed over.
  bool feeding = false;
  // Source starts this peer has not stopped yet. closed() pays them back, so a peer that vanishes
  // after two starts and one stop still has its remaining one released.
  int cameraStarts = 0;
  std::size_t queuedFrames() const { return queuedFrames_; }
  // Sequence number and image, oldest first; handle() keeps the length within sinkQueueSize.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const CameraImage>>> sinkFrames;

private:
  // The flag lets frames and replies be limited separately: serve() bounds the frames, and read()
  // pauses on the replies.
  struct Outgoing {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    bool isFrame = false;
  };

  // Keeps at most one read pending: the handler passes on each complete message and then calls
  // read() again, unless the connection closed or too many replies wait.
  void read() {
    // No further than the message under way, so that a frame arrives in a buffer of its own.
    socket_.async_read_some(
        asio::buffer(chunk_.data(), std::clamp<std::size_t>(reader_.wanted(), 1, chunk_.size())),
        [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
          auto service = self->service_.lock();
          if (!service)
            return;
          if (error || !self->reader_.append(std::span(self->chunk_.data(), count))) {
            // A peer that hangs up also arrives here as an error and is closed quietly; only bytes
            // the reader rejects are logged.
            if (!error)
              serviceLog().notice("closed a camera connection that broke the protocol");
            service->closed(self);
            return;
          }
          while (auto message = self->reader_.next()) {
            service->handle(self, std::move(*message));
            if (!self->socket_.is_open())
              return;
          }
          // A peer that asks without reading the answers is not read further until they have
          // gone out, so its replies cannot pile up here.
          if (self->outgoing_.size() - self->queuedFrames_ >= maximumQueuedReplies) {
            // No read is pending from here on, and the write handler must restart it. With 64
            // replies and 2 frames queued, 66 - 2 = 64 pauses; once a reply has gone out, 63 are
            // left and reading resumes. The queue is not empty here, so a write is under way to
            // get there.
            self->readPaused_ = true;
            return;
          }
          self->read();
        });
  }

  void write() {
    asio::async_write(socket_, asio::buffer(*outgoing_.front().bytes),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        // close() emptied the queue while this write was under way, so there is
                        // nothing to pop or count down.
                        if (self->outgoing_.empty())
                          return;
                        if (self->outgoing_.front().isFrame)
                          --self->queuedFrames_;
                        self->outgoing_.pop_front();
                        if (error) {
                          if (auto service = self->service_.lock())
                            service->closed(self);
                          return;
                        }
                        if (!self->outgoing_.empty())
                          self->write();
                        if (self->readPaused_ &&
                            self->outgoing_.size() - self->queuedFrames_ < maximumQueuedReplies) {
                          self->readPaused_ = false;
                          self->read();
                        }
                      });
  }

  static constexpr std::size_t maximumQueuedReplies = 64;

  Socket socket_;
  std::weak_ptr<CameraService> service_;
  CameraMessageReader reader_;
  // Target of the one pending read; its bytes go to reader_ before the next read overwrites them.
  std::array<std::uint8_t, 65536> chunk_{};
  std::deque<Outgoing> outgoing_;
  std::size_t queuedFrames_ = 0;
  bool readPaused_ = false;
};

namespace {

// The sink stream's client: the host's connection, whose frames wait there until consumed.
class ConnectionFeedClient final : public CameraFeedClient {
public:
  explicit ConnectionFeedClient(std::weak_ptr<CameraService::Connection> connection)
      : connection_(std::move(connection)) {}

  // Calls the completion before returning, with one of three results: an error when the connection
  // no longer exists, an empty delivery when no frame waits, or the oldest frame. With two frames
  // queued, the first call sets moreBuffers and the second does not.
  void consume(std::function<void(Delivery)> completion) override {
    Delivery delivery;
    if (auto connection = connection_.lock()) {
      if (auto frame = connection->takeSinkFrame()) {
        delivery.sequence = frame->first;
        delivery.image = std::move(frame->second);
        delivery.moreBuffers = connection->moreSinkFrames();
      }
    } else {
      delivery.error = true;
    }
    completion(std::move(delivery));
  }

  void scheduledOutputChanged(std::uint64_t, std::uint64_t) override {}

private:
  std::weak_ptr<CameraService::Connection> connection_;
};

} // namespace

struct CameraService::Listener {
  explicit Listener(asio::io_context& context) : acceptor(context) {}
  asio::local::stream_protocol::acceptor acceptor;
};

CameraService::CameraService(Setup setup) : setup_(std::move(setup)) {}

bool CameraService::prepareFolder(const std::filesystem::path& folder, std::string& problem) {
  return preparePrivateFolder(folder, problem);
}

// The object numbers given here are the ones peers name in start and stop requests. The last value
// of each stream entry tells the sink (true) from the source (false).
std::vector<CameraDeviceInfo> CameraService::devices() {
  CameraDeviceInfo device;
  device.uid = CameraDeviceSource::deviceUID;
  device.name = CameraDeviceSource::deviceName;
  device.id = CameraDeviceSource::deviceID;
  device.streams.push_back(
      {sourceStreamObject, std::string(CameraDeviceSource::deviceName), false});
  device.streams.push_back(
      {sinkStreamObject, std::string(CameraDeviceSource::sinkStreamName), true});
  return {device};
}

// Nothing at the path is removed until it is known to be a socket on which no service answers.
// Each failure returns null with `problem` filled in.
std::shared_ptr<CameraService> CameraService::start(Setup setup, std::string& problem) {
  if (!setup.queue || !setup.timerQueue) {
    problem = "no queue for the camera service";
    return nullptr;
  }
  // The field must also hold the terminating zero, hence >=: with the 108 bytes Linux gives it,
  // the longest path that passes has 107.
  if (setup.socketPath.string().size() >= sizeof(sockaddr_un::sun_path)) {
    problem = "the socket path is too long: " + setup.socketPath.string();
    return nullptr;
  }
  if (!prepareFolder(setup.socketPath.parent_path(), problem))
    return nullptr;
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link there is refused as not being a socket
  // instead of being followed.
  if (::lstat(setup.socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      problem = setup.socketPath.string() + " exists and is not a socket";
      return nullptr;
    }
    // A socket's file stays behind when its process dies, so the file alone does not prove a
    // running service. Unlinking a live one would cut it off from new clients.
    if (CameraIPC::serviceListens(setup.socketPath)) {
      problem = "another camera service listens on " + setup.socketPath.string();
      return nullptr;
    }
    // Left behind by a service that ended without closing it.
    ::unlink(setup.socketPath.c_str());
  }

  // The constructor is private, which rules out make_shared. `setup` is moved from here, so
  // everything below reads service->setup_ instead.
  auto service = std::shared_ptr<CameraService>(new CameraService(std::move(setup)));
  auto* queue = service->setup_.queue;
  service->listener_ = std::make_shared<Listener>(queue->context());
  asio::error_code error;
  auto& acceptor = service->listener_->acceptor;
  const asio::local::stream_protocol::endpoint endpoint(service->setup_.socketPath.string());
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before worked, so `error` still holds the first failure when it
  // is reported.
  if (!error)
    acceptor.bind(endpoint, error);
  if (!error)
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    problem = "cannot listen on " + service->setup_.socketPath.string() + ": " + error.message();
    return nullptr;
  }
  // The callback holds the service weakly: the service owns the source, and a strong reference
  // back would keep both alive for ever.
  service->source_ = CameraDeviceSource::create(
      service->setup_.timerQueue,
      [weak = std::weak_ptr<CameraService>(service)](std::shared_ptr<const CameraImage> image,
                                                     std::uint64_t hostTimeNanos) {
        if (auto self = weak.lock())
          self->serve(image, hostTimeNanos);
      });
  // The loopback device's readers count as one app that streams for as long as the service runs.
  if (service->setup_.serveWithoutClients)
    service->source_->startCamera();
  // Accepting starts on the queue rather than on the caller's thread; the posted task holds the
  // service until then.
  queue->post([service] { service->accept(); });
  return service;
}

// Needs a service that start() returned, since source_ is used without a check.
void CameraService::stop() {
  asio::error_code ignored;
  // The path is unlinked only while the acceptor is open, so a second stop() cannot remove a
  // socket that another service has bound there since.
  if (listener_ && listener_->acceptor.is_open()) {
    listener_->acceptor.close(ignored);
    ::unlink(setup_.socketPath.c_str());
  }
  // With the set emptied first, a closed() call from a late handler finds its connection unknown
  // and does not give back camera starts that the loop below has already released.
  auto open = std::move(connections_);
  connections_.clear();
  for (const auto& connection : open)
    connection->close();
  feeder_.reset();
  source_->stopFeed();
  // Also takes back the start made for serveWithoutClients, which belongs to no connection.
  while (source_->cameraClients() > 0)
    source_->stopCamera();
}

void CameraService::accept() {
  listener_->acceptor.async_accept([weak = weak_from_this()](const asio::error_code& error,
                                                             Socket socket) {
    auto self = weak.lock();
    // An accept that completed just before stop() still arrives without an error; the open check
    // keeps it from adding a connection to a stopped service.
    if (!self || error == asio::error::operation_aborted || !self->listener_->acceptor.is_open())
      return;
    if (!error) {
      auto connection = std::make_shared<Connection>(std::move(socket), weak);
      // The verdict is in place before begin() reads the first message. A peer other than the host
      // stays connected and may watch, but not feed.
      const auto verdict = checkCameraPeer(connection->socketHandle(), self->setup_.feedPolicy);
      CameraPeer peer;
      if (verdict == CameraPeerVerdict::host)
        peer.signingID = CameraDeviceSource::hostSigningID;
      connection->mayFeed = CameraDeviceSource::authorizedToFeed(peer);
      self->connections_.insert(connection);
      connection->begin();
    }
    self->accept();
  });
}

// A return means the message was dealt with; a break leads to the end, which closes the
// connection. Unreadable payloads, unknown types, a second hello and frames beyond the credits all
// end there.
void CameraService::handle(const std::shared_ptr<Connection>& connection, CameraMessage message) {
  const auto reply = [&](std::vector<std::uint8_t> bytes) {
    connection->send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  };
  if (!connection->greeted) {
    const auto version = message.type == CameraMessageType::hello
                             ? CameraIPC::parseHello(message.payload)
                             : std::nullopt;
    // An empty optional never equals a version, so a wrong first message, an unreadable hello and
    // a different version all take this branch.
    if (version != CameraIPC::version) {
      serviceLog().notice("closed a camera connection without a matching hello");
      closed(connection);
      return;
    }
    connection->greeted = true;
    return;
  }
  switch (message.type) {
  case CameraMessageType::listDevices:
    reply(CameraIPC::deviceList(devices()));
    return;
  case CameraMessageType::status:
    reply(CameraIPC::statusAnswer(setup_.loopbackDevice ? setup_.loopbackDevice() : ""));
    return;
  case CameraMessageType::startStream:
  case CameraMessageType::stopStream: {
    const auto object = CameraIPC::parseStreamRequest(message.payload);
    if (!object)
      break;
    if (message.type == CameraMessageType::startStream)
      startStream(connection, *object);
    else
      stopStream(connection, *object);
    return;
  }
  case CameraMessageType::sinkFrame: {
    // Parsed before the feeding check, so a malformed frame closes the connection even when no
    // feed runs.
    auto frame = CameraIPC::parseFrame(std::move(message.payload));
    if (!frame)
      break;
    // A frame sent just before a stop crossed it: nothing to show it on.
    if (!connection->feeding)
      return;
    // Beyond its credits the host broke the protocol; the queue never grows past them.
    if (connection->sinkFrames.size() >= CameraDeviceSource::sinkQueueSize)
      break;
    connection->sinkFrames.emplace_back(
        frame->sequence, std::make_shared<const CameraImage>(std::move(frame->image)));
    return;
  }
  default:
    break;
  }
  serviceLog().notice("closed a camera connection that broke the protocol");
  closed(connection);
}

// A refused feed or an unknown object is answered as not running with no credits, and the
// connection stays open.
void CameraService::startStream(const std::shared_ptr<Connection>& connection,
                                std::uint32_t object) {
  CameraStreamStatus status{object, false, 0};
  if (object == sourceStreamObject) {
    // Repeated starts by one peer count separately and need as many stops.
    ++connection->cameraStarts;
    source_->startCamera();
    status.running = true;
  } else if (object == sinkStreamObject) {
    if (!connection->mayFeed) {
      serviceLog().notice("refused the camera feed to a process that is not Tamberlyn Host");
    } else {
      // The newest feeder wins. The former one stays connected, but its waiting frames are
      // discarded and handle() drops what it still sends.
      if (feeder_ && feeder_ != connection) {
        feeder_->feeding = false;
        feeder_->sinkFrames.clear();
      }
      connection->feeding = true;
      feeder_ = connection;
      source_->startFeed(std::make_shared<ConnectionFeedClient>(connection));
      status.running = true;
      // The first grant equals the bound that handle() puts on sinkFrames; after that, each frame
      // taken earns one credit back.
      status.credits = CameraDeviceSource::sinkQueueSize;
    }
  }
  connection->send(
      std::make_shared<const std::vector<std::uint8_t>>(CameraIPC::streamStatus(status)));
}

// A stop without a matching start changes nothing, so one peer cannot use up another's camera
// starts; it is still answered.
void CameraService::stopStream(const std::shared_ptr<Connection>& connection,
                               std::uint32_t object) {
  if (object == sourceStreamObject && connection->cameraStarts > 0) {
    --connection->cameraStarts;
    source_->stopCamera();
  } else if (object == sinkStreamObject && connection->feeding) {
    connection->feeding = false;
    connection->sinkFrames.clear();
    if (feeder_ == connection) {
      feeder_.reset();
      source_->stopFeed();
    }
  }
  connection->send(std::make_shared<const std::vector<std::uint8_t>>(
      CameraIPC::streamStatus({object, false, 0})));
}

// Read errors, write errors and protocol errors can all lead here for the same connection. Only
// the call that erases it from the set gives back its camera starts and the feed.
void CameraService::closed(const std::shared_ptr<Connection>& connection) {
  connection->close();
  if (connections_.erase(connection) == 0)
    return;
  for (; connection->cameraStarts > 0; --connection->cameraStarts)
    source_->stopCamera();
  if (feeder_ == connection) {
    feeder_.reset();
    source_->stopFeed();
  }
  connection->feeding = false;
  connection->sinkFrames.clear();
}

void CameraService::serve(const std::shared_ptr<const CameraImage>& image,
                          std::uint64_t hostTimeNanos) {
  if (setup_.onFrameServed)
    setup_.onFrameServed(*image);
  std::shared_ptr<const std::vector<std::uint8_t>> message;
  // send() only begins asynchronous work, and asio does not run its handlers inline, so no
  // closed() call changes the set during this loop. A reader with two frames still queued misses
  // this one while the others get it.
  for (const auto& connection : connections_) {
    if (connection->cameraStarts == 0 || connection->queuedFrames() >= maxQueuedFrames)
      continue;
    // Encoded for the first taker only: a frame that nobody takes costs nothing, and further
    // takers share the bytes.
    if (!message)
      message = std::make_shared<const std::vector<std::uint8_t>>(
          CameraIPC::frame(CameraMessageType::sourceFrame, servedSequence_, hostTimeNanos,
                           image->width, image->height, image->bytes));
    connection->send(message, true);
  }
  // Advances even for frames that were skipped, so a reader that gets 5 and then 8 can tell that
  // it missed two.
  ++servedSequence_;
}

} // namespace tamberlyn
