// The daemon's tool runner, restart attempts and restarts, with fake tools that record what they
// were given. The real shutdown tool is never reachable: every test names its own fake.
#include "host/helper/helper_restart.h"
#include "host/helper/run_tool.h"
#include "kit/runtime/log.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

const fs::path shell = "/bin/sh";

// `times` counts copies, not bytes: 300 copies of the accented letter below make 900 bytes.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += text;
  return out;
}

// Output is limited to 300 characters as a reader sees them. 301 accented letters are 903 bytes
// but lose just one letter, and the cut never separates a letter from its accent.
TEST(RunToolTest, OutputIsTrimmedAndCutAtACharacter) {
  const std::string e = "e\xcc\x81"; // e and a combining acute accent: one character
  struct Case {
    const char* name;
    std::string script;
    std::int32_t status;
    std::string output;
  };
  // The invalid byte, octal 377, becomes the three-byte replacement character. Its expected text
  // is split before the b because b is a hex digit and would be read as part of the escape. A tool
  // ended by a signal reports 128 plus its number, here 143.
  const Case cases[] = {
      {"plain", "printf '  hello\\n\\n'", 0, "hello"},
      {"both streams", "printf out; printf err >&2; exit 3", 3, "outerr"},
      {"long", "printf '" + repeat("a", 400) + "'", 0, repeat("a", 300)},
      {"accents count once", "printf '" + repeat(e, 301) + "'", 0, repeat(e, 300)},
      {"invalid UTF-8", "printf 'a\\377b'", 0,
       "a\xef\xbf\xbd"
       "b"},
      {"signal", "kill -TERM $$", 128 + 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runTool(shell, {"-c", c.script});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
  }
  // A tool that cannot be started gives -1, which no exit code can equal, plus a text saying why.
  const auto missing = runTool("/nonexistent/tool", {});
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(missing.output.empty());
}

// The input is 4,000,000 bytes, far more than a pipe holds. If the runner wrote all of it before
// reading, cat would block on its full output, stop reading, and both would wait forever.
TEST(RunToolTest, BigInputToAChattyToolNeverDeadlocks) {
  // The tool echoes everything while it reads: neither pipe may fill up for good.
  const std::string text = repeat("0123456789", 400'000);
  const auto result = runTool("/bin/cat", {}, SecretBytes(asBytes(text)));
  EXPECT_EQ(result.status, 0);
  // Only the first 300 characters are kept, but the rest must still be read, or cat could not
  // finish with status 0.
  EXPECT_EQ(result.output, text.substr(0, 300));
  // A tool that reads nothing still answers.
  const auto ignoring = runTool(shell, {"-c", "exit 4"}, SecretBytes(asBytes(text)));
  // The shell exits with its input unread, so the write breaks off partway. That must not hide the
  // exit status or end the test process with a broken-pipe signal.
  EXPECT_EQ(ignoring.status, 4);
}

class RestartAttemptsTest : public ::testing::Test {
protected:
  // The store is built from `temp.path()`, so the folder has to be declared before it; members are
  // initialized in declaration order.
  TempFolder temp;
  // A fixed time 21,900 days after the epoch, so results don't depend on the real clock and
  // subtracting a day stays well above zero. The store's clock reads this field on each call, so
  // tests move time by changing it.
  SystemTime now = SystemTime{} + std::chrono::hours(24 * 365 * 60);
  RestartAttempts::Store store{temp.path(), [this] { return now; }};

  // Writes a record directly, so a test can start from any count without making that many
  // attempts. It returns void because ASSERT macros require that.
  void failuresAt(std::int64_t failures, SystemTime last) {
    ASSERT_TRUE(store.save({failures, last}));
  }
};

// Two failures are free. From the third the wait is 60 seconds and doubles with each one: 60, 120,
// 240, 480, 960, 1920. The ninth would give 3840 and is capped at 3600, as are all higher counts.
TEST_F(RestartAttemptsTest, WaitsFollowTheCount) {
  struct Case {
    std::int64_t failures;
    std::chrono::seconds since;
    std::optional<double> wait;
  };
  // `wait` is what remains, so 3 failures with the latest 59 seconds ago leave 60 - 59 = 1. For
  // the clock set back, the latest failure lies 7200 seconds ahead; plain subtraction would give
  // 10,800, which is held to 3600.
  const Case cases[] = {
      {0, 0s, std::nullopt},
      {2, 0s, std::nullopt},
      {3, 0s, 60},
      {3, 59s, 1},
      {3, 60s, std::nullopt},
      {4, 0s, 120},
      {5, 0s, 240},
      {6, 0s, 480},
      {7, 0s, 960},
      {8, 0s, 1920},
      {9, 0s, 3600},
      {40, 0s, 3600},
      {9, 3599s, 1},
      {5, 86'400s, std::nullopt},
      {9, 86'401s, std::nullopt}, // forgotten a day after the latest failure
      {9, -7200s, 3600},          // a clock set back never waits longer than the count says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " after " + std::to_string(c.since.count()));
    failuresAt(c.failures, now - c.since);
    EXPECT_EQ(store.waitTime(), c.wait);
  }
}

// Rounding up means the named time is never too short: 61 seconds reads as 2 minutes. Half a
// second still reads as 1 minute, never 0, and one minute takes the singular.
TEST_F(RestartAttemptsTest, MinutesAreRoundedUp) {
  EXPECT_EQ(RestartAttempts::tooManyMessage(60),
            "Too many wrong passwords. Try again in 1 minute.");
  EXPECT_EQ(RestartAttempts::tooManyMessage(61),
            "Too many wrong passwords. Try again in 2 minutes.");
  EXPECT_EQ(RestartAttempts::tooManyMessage(0.5),
            "Too many wrong passwords. Try again in 1 minute.");
  EXPECT_EQ(RestartAttempts::tooManyMessage(3600),
            "Too many wrong passwords. Try again in 60 minutes.");
}

TEST_F(RestartAttemptsTest, RecordsExpiresAndStaysPrivate) {
  store.recordFailure();
  store.recordFailure();
  EXPECT_EQ(store.load().failures, 2);
  // The word `struct` is required because `stat` also names the function called below.
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / RestartAttempts::fileName).c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One second more than a day, just past the age at which a record is forgotten.
  now += 86'401s;
  store.recordFailure(); // the old count expired: this is the first again
  EXPECT_EQ(store.load().failures, 1);
  store.clear();
  EXPECT_FALSE(fs::exists(temp.path() / RestartAttempts::fileName));
  // A damaged file counts as no failures and never blocks.
  TempFolder::writeFile(temp.path() / RestartAttempts::fileName, asBytes("{\"failures\":"));
  EXPECT_EQ(store.waitTime(), std::nullopt);
  // Only the record's own file is left behind.
  store.recordFailure();
  // Catches temporary files left over from saving the record.
  for (const auto& name : temp.entries())
    EXPECT_TRUE(name == RestartAttempts::fileName) << name;
}

// Fake tools in a folder: each records its arguments and its standard input, then exits as
// told by a file beside it.
class HelperRestartTest : public ::testing::Test {
protected:
  // The folder must exist before the tools are written. Neither tool has a status file yet, so
  // both succeed until a test calls `setStatus`.
  void SetUp() override {
    fs::create_directories(tools);
    writeTool("shutdown");
    writeTool("unlock");
  }

  // The argument file is overwritten on each run and shows the latest call; input and run marks
  // are appended and cover all runs. The script reads its input to the end before marking the run.
  // Paths stand in single quotes, so the folder's path must not contain one.
  void writeTool(const std::string& name) {
    const auto path = tools / name;
    const std::string script = "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > '" +
                               (tools / (name + ".argv")).string() +
                               "'\n"
                               "cat >> '" +
                               (tools / (name + ".stdin")).string() +
                               "'\n"
                               "echo ran >> '" +
                               (tools / (name + ".runs")).string() +
                               "'\n"
                               "if [ -f '" +
                               (tools / (name + ".say")).string() + "' ]; then cat '" +
                               (tools / (name + ".say")).string() +
                               "'; fi\n"
                               "exit $(cat '" +
                               (tools / (name + ".status")).string() + "' 2>/dev/null || echo 0)\n";
    TempFolder::writeFile(path, asBytes(script));
    // Without execute permission the script could not be started as a tool.
    fs::permissions(path, fs::perms::owner_all);
  }
  void setStatus(const std::string& tool, int status) {
    TempFolder::writeFile(tools / (tool + ".status"), asBytes(std::to_string(status)));
  }
  // A missing file reads as empty text, so `runs` gives 0 for a tool that was never started.
  std::string captured(const std::string& name) {
    if (!fs::exists(tools / name))
      return {};
    const auto bytes = TempFolder::readFile(tools / name);
    return std::string(bytes.begin(), bytes.end());
  }
  std::size_t runs(const std::string& tool) {
    const auto text = captured(tool + ".runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The clock lambda captures the fixture, so the restarter sees later changes to `now` and must
  // not outlive the test. Attempts are kept in `support`, so a second store on that folder sees
  // the same record.
  HelperRestarter restarter(std::shared_ptr<DiskUnlockRestart> unlock = nullptr) {
    if (!unlock)
      unlock = std::make_shared<ToolDiskUnlockRestart>(tools / "unlock");
    return HelperRestarter(tools / "shutdown", unlock,
                           RestartAttempts::Store(support.path(), [this] { return now; }));
  }

  TempFolder temp;
  TempFolder support;
  fs::path tools = temp.path() / "tools";
  SystemTime now = SystemTime{} + std::chrono::hours(24 * 365 * 60);
};

// An empty result means the restart was accepted; otherwise it is the sentence to show.
TEST_F(HelperRestartTest, PlainRestartRunsTheShutdownTool) {
  auto helper = restarter();
  EXPECT_EQ(helper.restart(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(captured("shutdown.argv"), "-r\nnow\n");
  EXPECT_EQ(runs("shutdown"), 1u); // the fake ran, not the system's tool
  // A user without a password (or the reverse) is a plain restart, never throttled.
  RestartAttempts::Store(support.path(), [this] { return now; }).save({9, now});
  // Nine failures at this very moment would mean an hour's wait, so these two calls succeed only
  // if the throttle is skipped when either half is missing.
  EXPECT_EQ(helper.restart(std::string("ada"), std::nullopt), std::nullopt);
  EXPECT_EQ(helper.restart(std::nullopt, SecretBytes(asBytes("pw"))), std::nullopt);
  EXPECT_EQ(runs("shutdown"), 3u);
  // The tool's own words are trimmed and placed after the fixed sentence, so "  not allowed\n"
  // ends up as "not allowed".
  setStatus("shutdown", 1);
  TempFolder::writeFile(tools / "shutdown.say", asBytes("  not allowed\n"));
  EXPECT_EQ(helper.restart(std::nullopt, std::nullopt), "The computer didn't restart: not allowed");
}

// The password contains &, < and >, which must be escaped in the XML property list given to the
// tool; unescaped they would break the document.
TEST_F(HelperRestartTest, PasswordGoesOnlyToTheToolsInput) {
  const std::string password = "s3cret&<word>";
  // Private values are shown during the run, so a password logged merely as private would also
  // turn up in `lines`. The setting is global and is put back before the checks.
  Log::setShowsPrivate(true);
  std::vector<std::string> lines;
  testing::ScopedLogSink logSink([&](const LogRecord& record) { lines.push_back(record.message); });
  auto helper = restarter();
  EXPECT_EQ(helper.restart(std::string("ada"), SecretBytes(asBytes(password))), std::nullopt);
  logSink.restore();
  Log::setShowsPrivate(false);
  EXPECT_EQ(captured("unlock.argv"), "authrestart\n-inputplist\n");
  const auto input = captured("unlock.stdin");
  EXPECT_NE(input.find("<key>Username</key>\n\t<string>ada</string>"), std::string::npos);
  EXPECT_NE(input.find("<string>s3cret&amp;&lt;word&gt;</string>"), std::string::npos);
  EXPECT_EQ(captured("unlock.argv").find("s3cret"), std::string::npos);
  for (const auto& line : lines)
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "fdesetup authrestart finished: status=0");
  // The unlock tool restarts the computer itself, so the shutdown tool must not run as well.
  EXPECT_EQ(runs("shutdown"), 0u);
  // A character XML cannot carry is refused before the tool runs.
  EXPECT_EQ(helper.restart(std::string("ada"), SecretBytes(asBytes(std::string("a\x01", 2)))),
            "Couldn't prepare the restart.");
  EXPECT_EQ(runs("unlock"), 1u);
}

// Times count from the third failure. At 10 seconds, 50 remain, which reads as 1 minute. At 60 the
// wait is over, so the fourth try runs, fails and starts a wait of 120 seconds.
TEST_F(HelperRestartTest, WrongPasswordsAreThrottled) {
  setStatus("unlock", 1);
  auto helper = restarter();
  const auto attempt = [&] {
    return helper.restart(std::string("ada"), SecretBytes(asBytes("x")));
  };
  const std::string wrong(HelperRestarter::wrongPasswordMessage);
  EXPECT_EQ(attempt(), wrong);
  EXPECT_EQ(attempt(), wrong);
  EXPECT_EQ(attempt(), wrong); // the third is still tried
  EXPECT_EQ(runs("unlock"), 3u);
  now += 10s;
  EXPECT_EQ(attempt(), "Too many wrong passwords. Try again in 1 minute.");
  EXPECT_EQ(runs("unlock"), 3u); // refused without running or counting
  // The full minute is reached although a refusal came in between, which shows that refused
  // attempts do not start the wait again.
  now += 50s;
  EXPECT_EQ(attempt(), wrong);
  EXPECT_EQ(attempt(), "Too many wrong passwords. Try again in 2 minutes.");
  // A right password after the wait clears the count.
  now += 120s;
  setStatus("unlock", 0);
  EXPECT_EQ(attempt(), std::nullopt);
  EXPECT_FALSE(fs::exists(support.path() / RestartAttempts::fileName));
}

// Checking the wait, running the tool and recording the failure must happen as one step. Otherwise
// all six calls could pass the check before any failure was recorded.
TEST_F(HelperRestartTest, ConcurrentWrongPasswordsAreAllCounted) {
  setStatus("unlock", 1);
  auto helper = restarter();
  // Sized up front and never resized, so each thread can write its own element without the
  // references moving.
  std::vector<std::optional<std::string>> replies(6);
  {
    // The threads join when this block ends, so the replies are complete before they are counted.
    std::vector<std::jthread> threads;
    for (auto& reply : replies)
      threads.emplace_back(
          [&] { reply = helper.restart(std::string("ada"), SecretBytes(asBytes("x"))); });
  }
  // Three are tried; the others wait their turn and find the wait running.
  EXPECT_EQ(runs("unlock"), 3u);
  // A fresh store reads the folder, so this checks the saved count, not one kept in memory.
  EXPECT_EQ(RestartAttempts::Store(support.path(), [this] { return now; }).load().failures, 3);
  std::size_t throttled = 0;
  for (const auto& reply : replies)
    throttled += reply && reply->starts_with("Too many wrong passwords.");
  EXPECT_EQ(throttled, 3u);
}

// Four tries are one more than the three allowed before a wait, so a counted failure would show up
// as the throttle message on the last. There is also no fallback to a plain restart.
TEST_F(HelperRestartTest, WithoutADiskUnlockNothingIsCounted) {
  auto helper = restarter(std::make_shared<UnsupportedDiskUnlockRestart>());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(helper.restart(std::string("ada"), SecretBytes(asBytes("x"))),
              "This computer can't unlock its disk during a restart.");
  EXPECT_FALSE(fs::exists(support.path() / RestartAttempts::fileName));
  EXPECT_EQ(runs("unlock"), 0u);
  EXPECT_EQ(runs("shutdown"), 0u);
}

} // namespace
} // namespace tamberlyn
