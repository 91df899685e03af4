// The microphone's start-up file, read by a real PulseAudio at its next start: the microphone
// source appears once, the default output stays the speakers, and removal takes it away again.
#include "host/components/microphone_install.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<test::PulseServer> startServer(const fs::path& include) {
  std::string problem;
  auto server = test::PulseServer::start(problem, include);
  if (!server)
    ADD_FAILURE() << problem;
  return server;
}

std::size_t microphoneSources(PulseAudioClient& client) {
  const auto sources = client.sources();
  return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(), [](const auto& s) {
    return s.name == PulseVirtualMicrophone::microphoneUID;
  }));
}

TEST(DropInMicrophone, ReadAtTheNextStartBringsTheSourceOnceAndRemovalTakesIt) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
    if (test::runningInCI())
      FAIL() << "pulseaudio is not installed (scripts/install-deps installs it)";
    GTEST_SKIP() << "pulseaudio is not installed";
  }
  testing::TempFolder folder;
  const auto layout = MicrophoneInstall::Layout::under(folder.path() / "root");
  const auto driver = folder.path() / "bundle" / "TamberlynMicrophone.driver";
  fs::create_directories(driver);
  std::ofstream(driver / "Info.json") << R"({"TamberlynDriverRevision": 1})";
  const std::vector<MicrophoneInstall::ModuleLoad> modules{
      {std::string(PulseVirtualMicrophone::feedSinkModule),
       PulseVirtualMicrophone::feedSinkArguments()},
      {std::string(PulseVirtualMicrophone::microphoneModule),
       PulseVirtualMicrophone::microphoneArguments()}};
  fs::create_directories(layout.pulseDropInFolder);
  PkexecAdministratorRunner asRoot({"/nonexistent/pkexec", "/bin/sh", true});
  asRoot.runAsAdministrator(MicrophoneInstall::installScript(
      layout, driver, modules, MicrophoneInstall::driverFiles(driver.parent_path())));

  {
    auto server = startServer(layout.pulseDropInFolder);
    ASSERT_TRUE(server);
    auto client = PulseAudioClient::connect({server->address()});
    EXPECT_EQ(microphoneSources(*client), 1u);
    EXPECT_EQ(client->serverInfo().defaultSinkName, test::PulseServer::sinkName);
    // The user-level load after an install finds it there and loads nothing more.
    EXPECT_FALSE(PulseVirtualMicrophone::installUnlessPresent(*client));
    EXPECT_EQ(microphoneSources(*client), 1u);
    // Removal as the user takes the modules out of the running server.
    asRoot.runAsAdministrator(MicrophoneInstall::removalScript(layout));
    PulseVirtualMicrophone::removeLoaded(*client);
    EXPECT_EQ(microphoneSources(*client), 0u);
    EXPECT_FALSE(client->sink(PulseVirtualMicrophone::feedSinkName));
  }
  // And the next start has none.
  auto server = startServer(layout.pulseDropInFolder);
  ASSERT_TRUE(server);
  auto client = PulseAudioClient::connect({server->address()});
  EXPECT_EQ(microphoneSources(*client), 0u);
}

} // namespace
} // namespace tamberlyn
