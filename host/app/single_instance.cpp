/*
 * Lets one process per folder hold the app's place, and has later launches ask that process to
 * show itself. The place is an flock on a lock file, held through a descriptor for the object's
 * lifetime; the local socket beside it only carries the request. In claim, the process that gets
 * the lock listens and answers through accept, while one that doesn't connects, sends a line and
 * waits for "ok". showIfWanted sends the same request without trying for the lock.
 */
#include "host/app/single_instance.h"

#include "kit/runtime/log.h"
#include "platform/private_folder.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("app");
  return instance;
}

constexpr const char* lockName = "host.lock";
constexpr const char* socketName = "host.socket";
constexpr int answerMilliseconds = 2000;
// A first process still starting has the lock before it listens.
constexpr int startingMilliseconds = 10000;

// The kernel supplies these credentials, not the peer's own data. A failed query counts as a
// different user.
bool peerIsThisUser(QLocalSocket& socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &length) != 0)
    return false;
  return peer.uid == ::getuid();
}

bool sendShow(QLocalSocket& socket);

bool askToShow(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(answerMilliseconds))
    return false;
  return sendShow(socket);
}

bool sendShow(QLocalSocket& socket) {
  socket.write(QByteArray(SingleInstance::showRequest) + '\n');
  if (!socket.waitForBytesWritten(answerMilliseconds))
    return false;
  QElapsedTimer elapsed;
  elapsed.start();
  // The answer can arrive in pieces, so this waits for a whole line, and each wait gets only what
  // is left of the limit: after 500 ms, 1500 ms remain. The loop also ends on a timeout or a
  // closed connection, hence the second canReadLine below.
  while (!socket.canReadLine() && elapsed.elapsed() < answerMilliseconds)
    if (!socket.waitForReadyRead(answerMilliseconds - static_cast<int>(elapsed.elapsed())))
      break;
  return socket.canReadLine() && socket.readLine().trimmed() == "ok";
}

} // namespace

std::optional<std::filesystem::path> SingleInstance::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset; it would otherwise give the relative path "tamberlyn".
  if (!runtime || !*runtime)
    return std::nullopt;
  return std::filesystem::path(runtime) / "tamberlyn";
}

// Takes over the descriptor, which must already hold the lock; the destructor closes it.
SingleInstance::SingleInstance(int lockDescriptor, std::function<void()> onShow)
    : lockDescriptor_(lockDescriptor), onShow_(std::move(onShow)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() {
  // The server closes while the lock is still held. Once the lock is released, another process may
  // listen at the same path, and closing the server then could remove that process's socket file.
  server_.close();
  ::close(lockDescriptor_);
}

SingleInstance::Outcome SingleInstance::claim(const std::filesystem::path& folder,
                                              std::function<void()> onShow,
                                              std::unique_ptr<SingleInstance>& claimed,
                                              std::string& problem) {
  if (!preparePrivateFolder(folder, problem))
    return Outcome::failed;
  const auto lockPath = folder / lockName;
  // An flock lasts until the last copy of its descriptor is closed, so O_CLOEXEC keeps a started
  // program from holding the place after this process ends. The file itself stays behind on exit:
  // only the lock counts, not the file's existence.
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    problem = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
    return Outcome::failed;
  }
  const QString socketPath = QString::fromStdString((folder / socketName).string());
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // Another process holds the app's place; it listens once it has started.
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < startingMilliseconds) {
      if (askToShow(socketPath))
        return Outcome::askedOther;
      // A connection that is refused fails at once, so the pause keeps this loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem = "the running app does not answer at " + socketPath.toStdString();
    return Outcome::failed;
  }
  // From here the instance owns the lock, so the early return below also releases it and another
  // launch can try.
  std::unique_ptr<SingleInstance> instance(new SingleInstance(lock, std::move(onShow)));
  // Under the lock a socket left there belongs to a process that has ended.
  QLocalServer::removeServer(socketPath);
  // Must come before listen, which creates the socket with these access rights.
  instance->server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance->server_.listen(socketPath)) {
    problem = "cannot listen at " + socketPath.toStdString() + ": " +
              instance->server_.errorString().toStdString();
    return Outcome::failed;
  }
  // Set only on success; the other outcomes leave the caller's pointer as it was.
  claimed = std::move(instance);
  return Outcome::first;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // Every way a connection ends, by abort or by a normal disconnect, leads to this signal, so
    // the socket is freed in one place.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(*socket)) {
      log().error("refused a request from another user's process");
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        // One short line only; anything longer is not a request.
        if (socket->bytesAvailable() > 64)
          socket->abort();
        return;
      }
      const QByteArray request = socket->readLine(64).trimmed();
      if (request == showRequest) {
        // The reply goes out before the callback runs: the asking process waits only 2000 ms, and
        // a slow callback would otherwise make it look unanswered.
        socket->write("ok\n");
        socket->flush();
        if (onShow_)
          onShow_();
      } else {
        socket->write("unknown\n");
      }
      // One request per connection. Unlike abort, this lets a reply that is still buffered be
      // written first.
      socket->disconnectFromServer();
    });
  }
}

// --- the installer's look at a running app ---
bool SingleInstance::showIfWanted(const std::filesystem::path& folder,
                                  const std::function<bool(int pid)>& wanted) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString((folder / socketName).string()));
  if (!socket.waitForConnected(answerMilliseconds))
    return false;
  ucred peer{};
  socklen_t length = sizeof(peer);
  // Here the peer is the process that listens, so `wanted` judges the running app by its pid, and
  // only after the user matched. If it declines or is empty, nothing is sent.
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &length) != 0 ||
      peer.uid != ::getuid() || !wanted || !wanted(peer.pid))
    return false;
  return sendShow(socket);
}

} // namespace tamberlyn
