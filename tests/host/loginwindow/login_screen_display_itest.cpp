// The agent's way to the login screen: the stand-in logind names an X11 greeter on a display
// served by an Xvfb that demands the cookie of its "-auth" file.
#include "host/loginwindow/login_screen_display.h"
#include "tests/platform/support/fake_logind.h"
#include "tests/platform/support/x_server.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <X11/Xlib.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::LoginAccess {
namespace {

namespace fs = std::filesystem;

// An authority file with one cookie for any display (an entry with no address and no number).
void writeAuthority(const fs::path& file) {
  std::string entry;
  const auto field = [&](std::string_view bytes) {
    entry += static_cast<char>(bytes.size() >> 8);
    entry += static_cast<char>(bytes.size() & 0xFF);
    entry += bytes;
  };
  entry += "\xFF\xFF"; // any family
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field("0123456789abcdef");
  std::ofstream(file, std::ios::binary) << entry;
  ::chmod(file.c_str(), 0600);
}

bool opens(const std::string& display, const fs::path& authority) {
  testing::ScopedEnvironmentVariable variable("XAUTHORITY", authority.string());
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection)
    return false;
  XCloseDisplay(connection);
  return true;
}

class LoginScreenDisplayTest : public test::PrivateBusTest {};

TEST_F(LoginScreenDisplayTest, TheGreetersXDisplayWithARootOnlyAuthority) {
  if (busMissing())
    return;
  TAMBERLYN_REQUIRE_ROOT("an authority file of root's");
  test::FakeLogind* logind = startLogind();
  ASSERT_TRUE(logind);
  testing::TempFolder temp;
  ::chmod(temp.path().c_str(), 0755);
  const auto authority = temp.path() / "greeter.auth";
  writeAuthority(authority);
  std::string problem;
  auto server = test::XvfbServer::start(problem, "640x480x24", {"-auth", authority.string()});
  if (!server)
    TAMBERLYN_SKIP_OR_FAIL(problem);
  const std::string display = server->displayName();
  // The server does demand the cookie.
  EXPECT_TRUE(opens(display, authority));
  EXPECT_FALSE(opens(display, temp.path() / "missing"));

  LoginScreenSources sources;
  sources.busAddress = bus_->address();
  sources.knownAuthorities = {};
  const auto find = [&] { return findLoginScreenDisplay(sources); };
  const auto problemOf = [&] {
    const auto found = find();
    return std::holds_alternative<LoginScreenProblem>(found)
               ? std::optional(std::get<LoginScreenProblem>(found))
               : std::nullopt;
  };

  EXPECT_EQ(problemOf(), LoginScreenProblem::noLoginScreen); // nothing on the seat
  logind->setSeatDisplay("x11", display);
  logind->showOnSeat("user");
  EXPECT_EQ(problemOf(), LoginScreenProblem::noLoginScreen); // a user's session is no greeter
  logind->showOnSeat("greeter");
  const auto found = find();
  ASSERT_TRUE(std::holds_alternative<LoginScreenDisplay>(found))
      << describe(std::get<LoginScreenProblem>(found));
  EXPECT_EQ(std::get<LoginScreenDisplay>(found).display, display);
  EXPECT_EQ(std::get<LoginScreenDisplay>(found).authority, authority);
  EXPECT_TRUE(opens(display, std::get<LoginScreenDisplay>(found).authority));

  // The agent's own user gets the display through the copy its start step makes, never through
  // root's file.
  constexpr uid_t agent = 4321;
  const auto runtime = temp.path() / "runtime";
  fs::create_directory(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), agent, agent), 0);
  ::chmod(runtime.c_str(), 0700);
  ASSERT_TRUE(writePreparedLoginScreen(runtime, found, agent, agent));
  const auto prepared = readPreparedLoginScreen(runtime);
  ASSERT_TRUE(prepared && std::holds_alternative<LoginScreenDisplay>(*prepared));
  const auto opensAsAgent = [&](const fs::path& file) {
    return testing::waitForExit(testing::forkChild([&] {
                                  if (!testing::dropTo(agent))
                                    return 2;
                                  return opens(display, file) ? 0 : 1;
                                }),
                                std::chrono::seconds(30));
  };
  EXPECT_EQ(opensAsAgent(std::get<LoginScreenDisplay>(*prepared).authority), 0);
  EXPECT_EQ(opensAsAgent(authority), 1);

  // An authority file another user could change is never taken.
  ASSERT_EQ(::chown(authority.c_str(), 65534, 65534), 0);
  EXPECT_EQ(problemOf(), LoginScreenProblem::noAuthority);
  ASSERT_EQ(::chown(authority.c_str(), 0, 0), 0);
  ::chmod(temp.path().c_str(), 0777);
  EXPECT_EQ(problemOf(), LoginScreenProblem::noAuthority);
  ::chmod(temp.path().c_str(), 0755);
  // A known location serves when the server names none that holds.
  const auto known = temp.path() / ("known" + display);
  fs::copy_file(authority, known);
  sources.knownAuthorities = {(temp.path() / "known{}").string()};
  ASSERT_EQ(::chown(authority.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(std::holds_alternative<LoginScreenDisplay>(find()));
  EXPECT_EQ(std::get<LoginScreenDisplay>(find()).authority, known);

  // A display no X server answers on, and a greeter on Wayland.
  logind->setSeatDisplay("x11", ":999");
  EXPECT_EQ(problemOf(), LoginScreenProblem::noDisplay);
  logind->setSeatDisplay("wayland", "");
  EXPECT_EQ(problemOf(), LoginScreenProblem::wayland);
}

TEST(LoginScreenDisplay, TheAuthArgumentOfACommandLine) {
  using namespace std::string_literals;
  EXPECT_EQ(authArgument("/usr/lib/xorg/Xorg\0:0\0-auth\0/run/lightdm/root/:0\0-nolisten\0"s),
            "/run/lightdm/root/:0");
  EXPECT_EQ(authArgument("Xorg\0:0\0-auth\0"s), std::nullopt);
  EXPECT_EQ(authArgument("Xorg\0:0\0"s), std::nullopt);
}

} // namespace
} // namespace tamberlyn::LoginAccess
