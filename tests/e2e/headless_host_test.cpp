// The headless host as `make run` starts it: comes up on its port, advertises nothing when no
// DNS-SD daemon runs, and quits on SIGTERM within a bounded time.
#include "host/core/headless_host.h"
#include "kit/protocol/json.h"
#include "kit/security/pairing_invitation.h"
#include "tests/support/listening_port.h"
#include "tests/support/qr_reader.h"
#include "tests/support/waiting.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::GreyImage;
using testing::readQRCodes;

TEST(TerminalQRCode, DrawsTwoModuleRowsPerLineWithAQuietZone) {
  const auto code = terminalQRCode("tamberlyn://pair?h=A&n=B&t=C");
  ASSERT_FALSE(code.empty());
  const auto firstLine = code.substr(0, code.find('\n'));
  // A version 2 or larger code is at least 25 modules wide, plus two on each side.
  EXPECT_GE(firstLine.size() / std::string("\u2588").size(), 29u);
  EXPECT_EQ(firstLine.find(' '), std::string::npos); // the quiet zone is all light
}

// The terminal's picture of a code as a grey image, as a camera pointed at the screen would see
// it: light blocks white, each module `scale` pixels square, on a wide white margin. Empty when a
// line holds a character the code never prints or the lines differ in width.

GreyImage pictureOf(const std::string& terminal, int scale = 4, int margin = 32) {
  // Each character is one column of two module rows: light on top, light below.
  static const std::vector<std::pair<std::string, std::pair<bool, bool>>> blocks = {
      {"\u2588", {true, true}},
      {"\u2580", {true, false}},
      {"\u2584", {false, true}},
      {" ", {false, false}}};
  std::vector<std::vector<bool>> light;
  std::size_t start = 0;
  while (start < terminal.size()) {
    const auto end = terminal.find('\n', start);
    const auto line = terminal.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? terminal.size() : end + 1;
    std::vector<bool> top, bottom;
    for (std::size_t at = 0; at < line.size();) {
      const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& entry) {
        return line.compare(at, entry.first.size(), entry.first) == 0;
      });
      if (block == blocks.end())
        return {};
      top.push_back(block->second.first);
      bottom.push_back(block->second.second);
      at += block->first.size();
    }
    if (!light.empty() && top.size() != light.front().size())
      return {};
    light.push_back(std::move(top));
    light.push_back(std::move(bottom));
  }
  if (light.empty())
    return {};
  GreyImage image;
  image.width = static_cast<int>(light.front().size()) * scale + 2 * margin;
  image.height = static_cast<int>(light.size()) * scale + 2 * margin;
  image.pixels.assign(static_cast<std::size_t>(image.width * image.height), 255);
  for (int row = 0; row < static_cast<int>(light.size()); ++row)
    for (int column = 0; column < static_cast<int>(light[row].size()); ++column)
      for (int y = 0; y < scale; ++y)
        for (int x = 0; x < scale; ++x)
          image.pixels[static_cast<std::size_t>((margin + row * scale + y) * image.width + margin +
                                                column * scale + x)] = light[row][column] ? 255 : 0;
  return image;
}

TEST(TerminalQRCode, ReadsBackAsThePairingLink) {
  const std::vector<PairingInvitation> invitations = {
      {"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Studio", SecretBytes(Bytes(16, 0x5a))},
      // A long name makes a larger code; spaces and marks are percent-encoded in the link.
      {"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Ana's Desk & Studio \xc3\xa9tage 2 (mirror)",
       SecretBytes(Bytes(16, 0xc3))},
  };
  for (const auto& invitation : invitations) {
    const auto link = invitation.url();
    SCOPED_TRACE(link);
    const auto image = pictureOf(terminalQRCode(link));
    ASSERT_GT(image.width, 0) << "the terminal code did not read as blocks";
    EXPECT_EQ(readQRCodes(image), std::vector<std::string>{link});
  }
}

TEST(HeadlessHost, StateLinesSayWhatTheSettingsWouldShow) {
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {loginAccessStateText(std::nullopt), "Login-window access: not set up"},
      {loginAccessStateText("2.1 (57)"), "Login-window access: set up (2.1 (57))"},
      {restartStateText(false, "stale problem"), "Restart from devices: off"},
      {restartStateText(true, std::nullopt), "Restart from devices: allowed"},
      {restartStateText(true, "The computer didn't restart: no."),
       "Restart from devices: allowed. The computer didn't restart: no."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.line, c.expected);
}

bool accepts(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  std::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

TEST(HeadlessHost, ListensAndQuitsOnSigterm) {
  const auto home = std::filesystem::temp_directory_path() / ("headless-" + Uuid::random().text());
  std::filesystem::create_directories(home);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);
  // No bus at all: no DNS-SD daemon, logind or screen saver of this machine is touched.
  const std::string noBus = "unix:path=" + (home / "no-bus").string();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
  // Port 0: the host binds a free port itself and logs which.
  const testing::ListeningPortLog listening;
  // The loop's signal handling must see the signal: block it in every other thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::promise<int> exit;
  MainLoop loop;
  std::thread host([&] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    exit.set_value(runHeadlessHost(loop, {"0.1.0", std::uint16_t{0}, {}, {}}));
  });
  // However the test ends, the host's loop stops and its thread is joined before what it
  // refers to is gone.
  const testing::OnScopeExit stopHost([&] {
    if (host.joinable()) {
      loop.quit();
      host.join();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    const auto port = listening.port();
    up = port && accepts(*port);
    if (!up)
      std::this_thread::sleep_for(20ms); // polling a condition, bounded by the deadline
  }
  EXPECT_TRUE(up);
  kill(getpid(), SIGTERM);
  auto status = exit.get_future();
  // The host's close-down limits are checked on virtual time; here SIGTERM only has to end it,
  // well before a deadline no loaded machine reaches.
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  host.join();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::filesystem::remove_all(home);
}

} // namespace
} // namespace tamberlyn
