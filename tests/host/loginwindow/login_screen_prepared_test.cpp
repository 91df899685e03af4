// What the login-window agent's root start step leaves for the agent's own user in its runtime
// folder: that user owns the folder, so nothing it planted there may be followed, and nothing it
// wrote may be taken for a display.
#include "host/loginwindow/login_screen_display.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::LoginAccess {
namespace {

namespace fs = std::filesystem;

constexpr uid_t agent = 4321;
// Differs from the user id, so a result that carried the user's number over to the group would
// fail the ownership checks.
constexpr gid_t agentGroup = 4322;

// A file that cannot be opened reads as an empty string, so a comparison of two texts alone does
// not prove that either file exists.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Two folders with mode 0700: the greeter's stays with root and holds the authority, while the
// runtime folder belongs to the agent's user. Giving a folder away needs root.
class PreparedLoginScreenTest : public ::testing::Test {
protected:
  void SetUp() override {
    TAMBERLYN_REQUIRE_ROOT("files made for another user");
    greeter = temp.path() / "greeter";
    fs::create_directory(greeter);
    ::chmod(greeter.c_str(), 0700);
    authority = greeter / ":0";
    writeText(authority, "MIT-MAGIC-COOKIE-1 0123456789abcdef");
    ::chmod(authority.c_str(), 0600);
    runtime = temp.path() / "runtime";
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), agent, agentGroup), 0);
    ::chmod(runtime.c_str(), 0700);
  }

  testing::TempFolder temp;
  fs::path greeter, authority, runtime;
};

TEST_F(PreparedLoginScreenTest, TheDisplayAndACopyOfItsAuthorityForTheAgentAlone) {
  // What the agent's user left there from an earlier run: links to files it must not get.
  const auto secret = temp.path() / "secret";
  writeText(secret, "root's own");
  // Both result names are taken by links before the write. Writing through either one would
  // overwrite the secret, which is compared afterwards.
  fs::create_symlink(secret, runtime / std::string(preparedAuthorityFile));
  fs::create_symlink(secret, runtime / std::string(preparedLoginScreenFile));

  ASSERT_TRUE(
      writePreparedLoginScreen(runtime, LoginScreenDisplay{":0", authority}, agent, agentGroup));
  EXPECT_EQ(readText(secret), "root's own");
  for (auto name : {preparedAuthorityFile, preparedLoginScreenFile}) {
    // lstat looks at the name itself. stat would follow a link left in place and find the secret,
    // which is a regular file too.
    struct stat info {};
    ASSERT_EQ(::lstat((runtime / std::string(name)).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(info.st_uid, agent) << name;
    EXPECT_EQ(info.st_gid, agentGroup) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(readText(runtime / std::string(preparedAuthorityFile)), readText(authority));
  // The exact set also shows that no working file stays behind next to the two results.
  EXPECT_EQ(testing::TempFolder::entries(runtime),
            (std::set<std::string>{std::string(preparedAuthorityFile),
                                   std::string(preparedLoginScreenFile)}));

  const auto prepared = readPreparedLoginScreen(runtime);
  ASSERT_TRUE(prepared && std::holds_alternative<LoginScreenDisplay>(*prepared));
  EXPECT_EQ(std::get<LoginScreenDisplay>(*prepared).display, ":0");
  // The path read back is the copy's, since the agent's user cannot enter the greeter's folder to
  // reach the original.
  EXPECT_EQ(std::get<LoginScreenDisplay>(*prepared).authority,
            runtime / std::string(preparedAuthorityFile));
}

TEST_F(PreparedLoginScreenTest, EveryProblemReadsBackAsItself) {
  for (auto problem : {LoginScreenProblem::noLoginScreen, LoginScreenProblem::wayland,
                       LoginScreenProblem::noDisplay, LoginScreenProblem::noAuthority}) {
    // The runtime folder is shared by all rounds, so each write has to replace the result of the
    // one before.
    ASSERT_TRUE(writePreparedLoginScreen(runtime, problem, agent, agentGroup));
    const auto prepared = readPreparedLoginScreen(runtime);
    ASSERT_TRUE(prepared && std::holds_alternative<LoginScreenProblem>(*prepared));
    EXPECT_EQ(std::get<LoginScreenProblem>(*prepared), problem);
  }
}

TEST_F(PreparedLoginScreenTest, AnAuthorityThatIsALinkOrMissingPreparesNothing) {
  const auto link = greeter / ":1";
  fs::create_symlink(authority, link);
  // The link leads to the good authority, so it can only be refused for being a link; ":2" does
  // not exist.
  for (const auto& source : {link, greeter / ":2"}) {
    EXPECT_FALSE(
        writePreparedLoginScreen(runtime, LoginScreenDisplay{":0", source}, agent, agentGroup));
    // A failed copy must not leave the display's name behind alone, and reading then gives no
    // value at all, not one of the problems.
    EXPECT_EQ(testing::TempFolder::entries(runtime), std::set<std::string>{});
    EXPECT_EQ(readPreparedLoginScreen(runtime), std::nullopt);
  }
}

TEST_F(PreparedLoginScreenTest, AnythingElseInTheFileIsNoDisplay) {
  const auto file = runtime / std::string(preparedLoginScreenFile);
  // Near misses of a valid line: ":0" lacks its newline, "0" its colon, ":0 :1" names two
  // displays, and "wayland " has a trailing space. The last text is 301 bytes long.
  for (const auto& text :
       std::vector<std::string>{"", "\n", ":0", ":x\n", "0\n", ":0 :1\n", "tcp/host:0\n",
                                "wayland \n", std::string(300, ':') + "\n"}) {
    writeText(file, text);
    EXPECT_EQ(readPreparedLoginScreen(runtime), std::nullopt) << text;
  }
  // The name has to be free first, because create_symlink fails on an existing file.
  fs::remove(file);
  fs::create_symlink(temp.path() / "elsewhere", file);
  // The target has the newline that the refused ":0" above lacked, which leaves the link as the
  // reason for reading nothing.
  writeText(temp.path() / "elsewhere", ":0\n");
  EXPECT_EQ(readPreparedLoginScreen(runtime), std::nullopt);
}

} // namespace
} // namespace tamberlyn::LoginAccess
