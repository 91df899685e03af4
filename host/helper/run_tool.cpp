/*
 * Starts a tool, feeds it optional input while collecting its output, waits for it to end and
 * returns its status with a short text. One `poll` loop serves both pipes and runs until the
 * output pipe reports its end; only then is the process reaped. Raw bytes are capped during
 * reading, and `trimmedToolOutput` then reduces them to what a reader can be shown. A failure to
 * create the pipes or start the tool gives status -1 with the system's error text.
 */
#include "host/helper/run_tool.h"

#include "host/helper/unix_helper_connection.h"
#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

// What the tools get to see of the daemon's environment: nothing but a path.
constexpr const char* toolEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
// Output past this is read and dropped: only the first 300 characters are kept.
constexpr std::size_t keptOutputBytes = 64 * 1024;

bool isTrimmed(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x85 ||
         c == 0xa0 || c == 0x2028 || c == 0x2029 || u_isUWhiteSpace(c);
}

} // namespace

std::string trimmedToolOutput(std::string_view bytes, std::size_t limit) {
  // ICU replaces invalid UTF-8 with U+FFFD.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(std::string(bytes));
  // Positions are UTF-16 units, so the loops step with `moveIndex32` to avoid landing inside a
  // surrogate pair.
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end && isTrimmed(text.char32At(start)))
    start = text.moveIndex32(start, 1);
  while (end > start && isTrimmed(text.char32At(text.moveIndex32(end, -1))))
    end = text.moveIndex32(end, -1);
  // A copy: assigning a string a view of itself would read what it is overwriting.
  text = icu::UnicodeString(text, start, end - start);
  // Characters as a reader sees them: a letter with its accents counts once.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::int32_t cut = text.length();
  if (U_SUCCESS(status)) {
    breaks->setText(text);
    std::size_t count = 0;
    // Each boundary closes one visible character. At the `limit`th the text is cut there; a
    // shorter text runs to DONE and stays whole.
    for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
      if (++count == limit) {
        cut = at;
        break;
      }
    }
  } else {
    // Without a break iterator the limit counts code points, which may part a letter from its
    // accent but never splits a code point.
    cut = text.moveIndex32(0, static_cast<std::int32_t>(limit));
  }
  std::string out;
  text.tempSubStringBetween(0, cut).toUTF8String(out);
  return out;
}

ToolResult runTool(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments,
                   const std::optional<SecretBytes>& input) {
  // A tool that stops reading its input must not end the daemon.
  ignoreBrokenPipeSignals();
  int outPipe[2];
  // Close-on-exec keeps the daemon's pipe ends out of the tool, which gets only the copies made by
  // dup2 below.
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return {-1, std::strerror(errno)};
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  UniqueFd inRead, inWrite;
  if (input) {
    int inPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0)
      return {-1, std::strerror(errno)};
    inRead.reset(inPipe[0]);
    inWrite.reset(inPipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDERR_FILENO);

  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  // `argv` points into these strings, so they must stay unchanged until the spawn call has
  // returned.
  std::vector<std::string> copies(arguments);
  for (auto& argument : copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The executable is taken as a path and
  // not searched for in PATH.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                    const_cast<char* const*>(toolEnvironment));
  posix_spawn_file_actions_destroy(&actions);
  // The daemon must give up its own write end, or the read loop would never see the end of the
  // output. Closing its read end of the input lets a write fail once the tool has stopped reading.
  outWrite.reset();
  inRead.reset();
  if (spawned != 0)
    return {-1, std::strerror(spawned)};

  std::string output;
  std::size_t inputDone = 0;
  if (inWrite) {
    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    // Nothing to write: closing at once gives the tool its end of input.
    if (input->empty())
      inWrite.reset();
  }
  char buffer[16384];
  while (outRead) {
    // `poll` skips a negative descriptor, so after the input is closed only the output is watched.
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite ? inWrite.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (inWrite && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe was made non-blocking so that a large input can't stall here while the tool is
      // itself stuck on a full output pipe. A partial write resumes at `inputDone` in a later
      // round.
      const auto written =
          ::write(inWrite.get(), input->data() + inputDone, input->size() - inputDone);
      if (written > 0)
        inputDone += static_cast<std::size_t>(written);
      // A tool that stops reading gets no more; its answer still counts.
      if (inputDone == input->size() || (written < 0 && errno != EAGAIN && errno != EINTR))
        inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto count = ::read(outRead.get(), buffer, sizeof buffer);
      if (count < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (count <= 0) {
        outRead.reset();
        break;
      }
      // With 65000 bytes kept and 16384 read, 536 more fit into 65536. Once full, `keep` is 0 but
      // reading goes on, so the tool can still finish.
      const auto keep = std::min(static_cast<std::size_t>(count),
                                 keptOutputBytes - std::min(keptOutputBytes, output.size()));
      output.append(buffer, keep);
    }
  }
  // The tool may have closed its output without reading all its input; closing this end before
  // waiting keeps it from waiting for more.
  inWrite.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  // Exit code 3 gives 3; a tool ended by signal 9 gives 137.
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
  result.output = trimmedToolOutput(output);
  return result;
}

} // namespace tamberlyn
