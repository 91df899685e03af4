/*
 * Runs PkexecAdministratorRunner with a small shell script in pkexec's place, so no password
 * prompt appears. Each table case builds that stub in a temporary folder, runs a script through
 * the runner, then compares the error text, the file the script wrote and the arguments the stub
 * recorded. Two further tests cover large scripts and the choice of the error line.
 */
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeExecutable(const fs::path& file, const std::string& text) {
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so the stub must be closed before it is run.
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

struct RunnerCase {
  std::string name;
  // The stand-in for pkexec: records its arguments, then does what the case needs. Empty: no
  // pkexec on this system.
  std::string pkexecTail;
  bool runningAsRoot = false;
  std::string script;
  // Nothing: the script succeeds.
  std::optional<std::string> error;
};

// GoogleTest finds this by its name and shows the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const RunnerCase& c, std::ostream* out) {
  *out << c.name;
}

class AdministratorRunnerTable : public ::testing::TestWithParam<RunnerCase> {};

// The script carries a pairing secret; it must reach the shell on its input only.
constexpr std::string_view secret = "c2CcrkP7FRJeeWGviiisx4Y8";

TEST_P(AdministratorRunnerTable, RunsTheScriptOnStandardInput) {
  const RunnerCase& c = GetParam();
  TempFolder folder;
  const fs::path stub = folder.path() / "pkexec";
  const fs::path arguments = folder.path() / "arguments";
  const fs::path marker = folder.path() / "ran";
  // printf repeats its format for each argument, so the stub records one per line before its tail
  // decides the exit status.
  if (!c.pkexecTail.empty())
    writeExecutable(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.string() + "'\n" +
                              c.pkexecTail + "\n");
  std::string script = c.script;
  // Each search starts again from the beginning, so the loop ends only if the replacement doesn't
  // contain the placeholder itself.
  for (std::size_t at; (at = script.find("MARKER")) != std::string::npos;)
    script.replace(at, 6, marker.string());
  for (std::size_t at; (at = script.find("SECRET")) != std::string::npos;)
    script.replace(at, 6, secret);

  PkexecAdministratorRunner runner({stub, "/bin/sh", c.runningAsRoot});
  std::optional<std::string> error;
  try {
    runner.runAsAdministrator(script);
  } catch (const AdministratorScriptFailed& failure) {
    error = failure.what();
  }
  EXPECT_EQ(error, c.error);
  // Comparing with the constant would still pass if its wording changed; these two checks pin the
  // wording itself.
  if (error && c.name == "notAuthorized") {
    EXPECT_NE(error->find("password"), std::string::npos);
    EXPECT_EQ(error->find("cancel"), std::string::npos);
  }
  // The extra newline is echo's. Finding the text in the marker shows that the script really ran,
  // not just that no error was thrown.
  if (!c.error) {
    EXPECT_EQ(readText(marker), std::string(secret) + "\n");
  }
  if (c.runningAsRoot || c.pkexecTail.empty()) {
    EXPECT_FALSE(fs::exists(arguments)) << "pkexec was started";
    return;
  }
  const std::string recorded = readText(arguments);
  // The -s makes the shell take its commands from standard input, which keeps the script's text
  // out of the argument list.
  EXPECT_EQ(recorded, "--disable-internal-agent\n/bin/sh\n-s\n");
  EXPECT_EQ(recorded.find(secret), std::string::npos);
}

// Here $1 is --disable-internal-agent, $2 is /bin/sh and $3 is -s. With exec the shell inherits
// the stub's unread input and its exit status becomes the stub's, as if pkexec had run it.
const std::string runShell = "exec \"$2\" \"$3\"";

// Exit statuses 126 and 127 from the stub select the cancelled and not-authorized messages. A
// failing script otherwise reports its last non-blank error line; text on standard output doesn't
// count, so silentFailure gets the cancelled message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdministratorRunnerTable,
    ::testing::Values(
        RunnerCase{"success", runShell, false, "set -e\necho SECRET > 'MARKER'\n", std::nullopt},
        RunnerCase{"asRootWithoutPkexec", "", true, "echo SECRET > 'MARKER'", std::nullopt},
        RunnerCase{"dismissed", "exit 126", false, "echo SECRET > 'MARKER'",
                   std::string(installerCancelledMessage)},
        // Authentication failed or no agent: whatever pkexec printed, the text names the
        // password, never a cancel.
        RunnerCase{"notAuthorized", "echo 'Error executing command as another user' >&2; exit 127",
                   false, "echo SECRET > 'MARKER'", std::string(installerNotAuthorizedMessage)},
        RunnerCase{"lastErrorLine", runShell, false,
                   "echo 'first problem' >&2\necho 'cp: cannot stat x' >&2\necho '  ' >&2\nexit 3",
                   "cp: cannot stat x"},
        RunnerCase{"silentFailure", runShell, false, "echo to-stdout\nexit 1",
                   std::string(installerCancelledMessage)},
        RunnerCase{"rootScriptFails", "", true, "echo 'install: bad mode' >&2\nfalse",
                   "install: bad mode"},
        RunnerCase{"noPkexec", "", false, "echo SECRET > 'MARKER'",
                   std::string(installerPrepareFailedMessage)}),
    [](const ::testing::TestParamInfo<RunnerCase>& param) { return param.param.name; });

TEST(AdministratorRunner, ALongScriptIsFedWhileErrorsAreRead) {
  // More than a pipe holds in both directions: neither side may wait on the other.
  std::string script;
  // This makes about 609 KB of script and 389 KB of error text, against the 64 KiB a Linux pipe
  // holds by default. Writing the whole script before reading any errors would block both sides
  // for good.
  for (int i = 0; i < 20000; ++i)
    script += "echo 'line " + std::to_string(i) + " of noise' >&2\n";
  script += "echo 'the end' >&2\nexit 2\n";
  PkexecAdministratorRunner runner({"/nonexistent/pkexec", "/bin/sh", true});
  try {
    runner.runAsAdministrator(script);
    FAIL() << "the script failed";
  } catch (const AdministratorScriptFailed& failure) {
    EXPECT_STREQ(failure.what(), "the end");
  }
}

// Blank lines at the end are skipped and the line found is trimmed, carriage return included:
// "one\ntwo\r\n\n  " gives "two". Input with nothing but whitespace gives an empty string.
TEST(AdministratorRunner, LastErrorLine) {
  EXPECT_EQ(PkexecAdministratorRunner::lastErrorLine(""), "");
  EXPECT_EQ(PkexecAdministratorRunner::lastErrorLine("\n \n\t\n"), "");
  EXPECT_EQ(PkexecAdministratorRunner::lastErrorLine("one"), "one");
  EXPECT_EQ(PkexecAdministratorRunner::lastErrorLine("one\ntwo\r\n\n  "), "two");
  EXPECT_EQ(PkexecAdministratorRunner::lastErrorLine("one\n   indented  \n"), "indented");
}

} // namespace
} // namespace tamberlyn
