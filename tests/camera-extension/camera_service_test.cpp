// The camera service on a real socket in a private runtime folder: a meeting app reads the
// placeholder, then what the host feeds, with credits coming back; who may feed; protocol breaks
// close the connection; the socket's folder stays closed to others.
#include "camera-extension/camera_service.h"
#include "camera-extension/camera_service_client.h"
#include "camera-extension/timerfd_executor.h"
#include "tests/camera-extension/support/private_camera_service.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runOn;

// Frames of 1.3 MB at 30 a second are slow under the sanitizers on a loaded machine.
constexpr auto frameDeadline = 30s;

std::vector<std::uint8_t> solid(std::uint8_t value, int width = CameraDeviceSource::width,
                                int height = CameraDeviceSource::height) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3 / 2, value);
}

bool isPlaceholder(const CameraImage& image) {
  return image.bytes == CameraDeviceSource::placeholder()->bytes;
}

// What a connection received, read from the test's thread.
struct Inbox {
  std::mutex lock;
  std::vector<CameraFrameMessage> frames;
  std::uint32_t credits = 0;
  bool closed = false;

  CameraServiceClient::Handlers handlers() {
    CameraServiceClient::Handlers handlers;
    handlers.onSourceFrame = [this](CameraFrameMessage frame) {
      std::lock_guard guard(lock);
      // Keep the newest few: a second of frames would be large.
      if (frames.size() > 4)
        frames.erase(frames.begin());
      frames.push_back(std::move(frame));
    };
    handlers.onSinkCredit = [this](std::uint32_t count) {
      std::lock_guard guard(lock);
      credits += count;
    };
    handlers.onClosed = [this] {
      std::lock_guard guard(lock);
      closed = true;
    };
    return handlers;
  }
  std::optional<CameraFrameMessage> newest() {
    std::lock_guard guard(lock);
    if (frames.empty())
      return std::nullopt;
    return frames.back();
  }
  std::uint32_t creditsBack() {
    std::lock_guard guard(lock);
    return credits;
  }
  bool isClosed() {
    std::lock_guard guard(lock);
    return closed;
  }
};

class CameraServiceTest : public ::testing::Test {
protected:
  void startService(std::filesystem::path host = std::filesystem::read_symlink("/proc/self/exe")) {
    service.start(std::move(host));
  }

  std::unique_ptr<CameraServiceClient> connect(Inbox& inbox) {
    return CameraServiceClient::connect(socket, inbox.handlers());
  }

  testing::TempFolder folder;
  std::filesystem::path socket = folder.path() / "tamberlyn" / "camera.sock";
  testing::PrivateCameraService service{socket};
};

// A host frame of the camera's size, every byte `value`.
std::vector<std::uint8_t> sinkFrame(std::uint64_t sequence, std::uint8_t value) {
  return CameraIPC::frame(CameraMessageType::sinkFrame, sequence, 0, CameraDeviceSource::width,
                          CameraDeviceSource::height, solid(value));
}

TEST_F(CameraServiceTest, AMeetingAppSeesThePlaceholderThenWhatTheHostFeeds) {
  startService();
  Inbox app;
  auto meeting = connect(app);
  ASSERT_TRUE(meeting);
  const auto devices = meeting->listDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].uid, CameraDeviceSource::deviceUID);
  EXPECT_EQ((*devices)[0].name, CameraDeviceSource::deviceName);
  ASSERT_EQ((*devices)[0].streams.size(), 2u);
  const auto status = meeting->startStream(CameraService::sourceStreamObject);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);

  ASSERT_TRUE(eventually([&] { return app.newest().has_value(); }, frameDeadline));
  const auto idle = app.newest();
  EXPECT_EQ(idle->image.width, CameraDeviceSource::width);
  EXPECT_TRUE(isPlaceholder(idle->image));

  Inbox host;
  auto feeder = connect(host);
  ASSERT_TRUE(feeder);
  const auto sink = feeder->startStream(CameraService::sinkStreamObject);
  ASSERT_TRUE(sink);
  EXPECT_TRUE(sink->running);
  EXPECT_EQ(sink->credits, std::uint32_t{CameraDeviceSource::sinkQueueSize});
  const auto fed = solid(200);
  ASSERT_TRUE(feeder->send(sinkFrame(1, 200)));
  ASSERT_TRUE(eventually(
      [&] {
        const auto frame = app.newest();
        return frame && frame->image.bytes == fed;
      },
      frameDeadline));
  // The service took the frame and handed its credit back.
  EXPECT_TRUE(eventually([&] { return host.creditsBack() == 1; }, frameDeadline));

  // Another size is served as it came.
  ASSERT_TRUE(feeder->send(
      CameraIPC::frame(CameraMessageType::sinkFrame, 2, 0, 640, 360, solid(90, 640, 360))));
  ASSERT_TRUE(eventually(
      [&] {
        const auto frame = app.newest();
        return frame && frame->image.width == 640 && frame->image.bytes == solid(90, 640, 360);
      },
      frameDeadline));

  // Stopping the feed brings the placeholder back at once, not after half a second.
  ASSERT_TRUE(feeder->stopStream(CameraService::sinkStreamObject));
  EXPECT_TRUE(eventually(
      [&] {
        const auto frame = app.newest();
        return frame && isPlaceholder(frame->image);
      },
      frameDeadline));
}

// What a loopback camera device was given, seen from the test's thread.
struct LoopbackFrames {
  std::mutex lock;
  std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> placeholders;
  std::optional<std::uint8_t> lastFed; // the first byte of the newest host frame

  void take(const CameraImage& image) {
    std::lock_guard guard(lock);
    const bool idle = isPlaceholder(image);
    placeholders.emplace_back(std::chrono::steady_clock::now(), idle);
    lastFed = idle ? std::nullopt : std::optional<std::uint8_t>(image.bytes.front());
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return placeholders.size();
  }
  bool newestIsPlaceholder() {
    std::lock_guard guard(lock);
    return !placeholders.empty() && placeholders.back().second;
  }
  std::optional<std::uint8_t> fed() {
    std::lock_guard guard(lock);
    return lastFed;
  }
};

TEST_F(CameraServiceTest, ALoopbackDeviceIsWrittenWithNoAppOnTheSocket) {
  auto frames = std::make_shared<LoopbackFrames>();
  service.start(std::filesystem::read_symlink("/proc/self/exe"), [&](CameraService::Setup& setup) {
    setup.onFrameServed = [frames](const CameraImage& image) { frames->take(image); };
    setup.serveWithoutClients = true;
  });
  // The idle picture at the camera's rate, with nobody connected at all.
  ASSERT_TRUE(eventually([&] { return frames->count() >= 16; }, frameDeadline));
  {
    std::lock_guard guard(frames->lock);
    const auto& seen = frames->placeholders;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& f) { return f.second; }));
    // 30 a second: 15 periods take half a second; a loaded machine may stretch it, never shrink it.
    const auto span = seen[15].first - seen[0].first;
    EXPECT_GE(span, 15 * CameraDeviceSource::framePeriod - 20ms);
  }

  // The host feeds (a sink stream, no app streaming): its frames reach the device.
  Inbox host;
  auto feeder = connect(host);
  ASSERT_TRUE(feeder);
  ASSERT_TRUE(feeder->startStream(CameraService::sinkStreamObject));
  ASSERT_TRUE(feeder->send(sinkFrame(1, 200)));
  EXPECT_TRUE(eventually([&] { return frames->fed() == std::uint8_t{200}; }, frameDeadline));

  // The feed stops: the idle picture again.
  ASSERT_TRUE(feeder->stopStream(CameraService::sinkStreamObject));
  EXPECT_TRUE(eventually([&] { return frames->newestIsPlaceholder(); }, frameDeadline));
  // An app that comes and goes on the socket does not stop the device's frames. Its answers wait
  // behind the large frames it is sent, which a loaded machine writes slowly.
  Inbox app;
  auto meeting = CameraServiceClient::connect(socket, app.handlers(), frameDeadline);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->startStream(CameraService::sourceStreamObject));
  ASSERT_TRUE(meeting->stopStream(CameraService::sourceStreamObject));
  const auto before = frames->count();
  EXPECT_TRUE(eventually([&] { return frames->count() >= before + 3; }, frameDeadline));
}

TEST_F(CameraServiceTest, OnlyTheInstalledHostMayFeed) {
  startService("/bin/true");
  Inbox app;
  auto meeting = connect(app);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(meeting->startStream(CameraService::sourceStreamObject));
  Inbox intruder;
  auto other = connect(intruder);
  ASSERT_TRUE(other);
  const auto sink = other->startStream(CameraService::sinkStreamObject);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->running);
  EXPECT_EQ(sink->credits, 0u);
  // Frames sent anyway go nowhere: once the service answered a request sent after the frame, it
  // has read the frame, and the ticks that follow still show the placeholder.
  ASSERT_TRUE(other->send(sinkFrame(1, 200)));
  ASSERT_TRUE(other->listDevices());
  ASSERT_TRUE(eventually([&] { return app.newest().has_value(); }, frameDeadline));
  const auto first = app.newest()->sequence;
  ASSERT_TRUE(eventually([&] { return app.newest()->sequence >= first + 2; }, frameDeadline));
  EXPECT_TRUE(isPlaceholder(app.newest()->image));
  EXPECT_EQ(intruder.creditsBack(), 0u);
}

TEST_F(CameraServiceTest, ProtocolBreaksCloseTheConnection) {
  startService();
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"an oversized frame header", {7, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"an unknown type", {42, 0, 0, 0, 0, 0, 0, 0}},
      {"a short frame", CameraIPC::frame(CameraMessageType::sinkFrame, 1, 0, 4, 2,
                                         std::vector<std::uint8_t>(11, 0))},
      {"a message only the service sends", CameraIPC::sinkCredit(5)},
  };
  for (const auto& test : cases) {
    Inbox inbox;
    auto client = connect(inbox);
    ASSERT_TRUE(client) << test.what;
    ASSERT_TRUE(client->send(test.bytes)) << test.what;
    EXPECT_TRUE(eventually([&] { return inbox.isClosed(); })) << test.what;
  }
  // A peer that never says hello is not served.
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto list = CameraIPC::listDevices();
  ASSERT_EQ(::send(raw, list.data(), list.size(), MSG_NOSIGNAL), static_cast<ssize_t>(list.size()));
  // The service's hello, then the end of the stream: no device list.
  std::vector<std::uint8_t> received;
  std::uint8_t buffer[256];
  for (;;) {
    const auto got = ::recv(raw, buffer, sizeof buffer, 0);
    if (got <= 0)
      break;
    received.insert(received.end(), buffer, buffer + got);
  }
  ::close(raw);
  EXPECT_EQ(received, CameraIPC::hello());
}

// A peer that keeps asking without reading the answers is no longer read once its answers wait
// (its requests stop going in, so nothing piles up in the service), and loses none of them.
TEST_F(CameraServiceTest, APeerThatDoesNotReadIsNotReadEither) {
  startService();
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto hello = CameraIPC::hello();
  ASSERT_EQ(::send(raw, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  const auto list = CameraIPC::listDevices();
  // Far more requests than the socket buffers hold: a service that read them all would answer
  // each into memory of its own.
  constexpr std::size_t limit = 1'000'000;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sent < limit && std::chrono::steady_clock::now() < deadline) {
    const auto wrote = ::send(raw, list.data(), list.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote == static_cast<ssize_t>(list.size())) {
      ++sent;
      continue;
    }
    ASSERT_TRUE(wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a request cut short";
    // Full: full for good once the service stopped reading.
    pollfd writable{raw, POLLOUT, 0};
    if (::poll(&writable, 1, 500) == 0)
      break;
  }
  // What the socket buffers hold is a few thousand at most; a service reading on goes far beyond.
  EXPECT_LT(sent, 100'000u);
  // Now read: every request is answered, in order, once the answers can go out.
  CameraMessageReader reader;
  std::size_t lists = 0;
  std::uint8_t buffer[65536];
  while (lists < sent) {
    pollfd readable{raw, POLLIN, 0};
    ASSERT_GT(::poll(&readable, 1, 10'000), 0) << lists << " of " << sent << " answered";
    const auto got = ::recv(raw, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    ASSERT_TRUE(reader.append(std::span(buffer, static_cast<std::size_t>(got))));
    while (auto message = reader.next())
      lists += message->type == CameraMessageType::deviceList ? 1 : 0;
  }
  EXPECT_EQ(lists, sent);
  ::close(raw);
}

TEST_F(CameraServiceTest, TheSocketFolderIsClosedToOthersAndOneServiceListens) {
  startService();
  struct stat info {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A second service on the same socket is refused while the first answers.
  auto again = service.setup();
  std::string problem;
  EXPECT_FALSE(runOn(service.queue(), [&] { return CameraService::start(again, problem); }));
  EXPECT_NE(problem.find("another camera service"), std::string::npos) << problem;

  // Another user cannot even reach the socket.
  if (::geteuid() == 0) {
    const pid_t child = testing::forkChild([&] {
      if (!testing::dropTo(65534))
        return 3;
      Inbox inbox;
      return CameraServiceClient::connect(socket, inbox.handlers()) ? 1 : 0;
    });
    EXPECT_EQ(testing::waitForExit(child, 10s), 0);
  }
}

TEST(CameraServiceFolder, OnlyAPrivateFolderOfOursHoldsTheSocket) {
  testing::TempFolder folder;
  std::string problem;
  const auto open = folder.path() / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  EXPECT_TRUE(CameraService::prepareFolder(open, problem)) << problem;
  struct stat info {};
  ASSERT_EQ(::stat(open.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto link = folder.path() / "link";
  std::filesystem::create_directory_symlink(open, link);
  EXPECT_FALSE(CameraService::prepareFolder(link, problem));
  const auto file = folder.path() / "file";
  testing::TempFolder::writeFile(file, {});
  EXPECT_FALSE(CameraService::prepareFolder(file, problem));
  if (::geteuid() == 0) {
    const auto foreign = folder.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(CameraService::prepareFolder(foreign, problem));
    EXPECT_NE(problem.find("another user"), std::string::npos);
  }
}

TEST(TimerfdExecutor, RepeatsOnTheQueueUntilCancelled) {
  ThreadExecutor queue{"ticks"};
  TimerfdExecutor timers(queue);
  std::atomic<int> ticks{0};
  std::atomic<bool> onQueue{true};
  auto handle = timers.every(Duration::zero(), 5ms, 0ms, [&] {
    onQueue = onQueue && queue.isCurrent();
    ++ticks;
  });
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
  EXPECT_TRUE(onQueue);
  // Cancelled on its queue, the timer never runs again.
  const int seen = runOn(queue, [&] {
    handle.cancel();
    return ticks.load();
  });
  runOn(queue, [] {});
  EXPECT_EQ(ticks.load(), seen);
}

} // namespace
} // namespace tamberlyn
