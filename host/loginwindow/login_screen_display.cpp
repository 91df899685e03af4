/*
 * Finds the greeter's X display as root and carries the answer to the agent's user through two
 * files in a folder. findLoginScreenDisplay narrows the search step by step, from logind's active
 * session to the X server behind the display and then its authority file, and returns the first
 * problem it meets. writePreparedLoginScreen stores that result, and readPreparedLoginScreen turns
 * it back into the same variant, now pointing at the copied authority file. Both sides share
 * problemWords and displayNumber, so a change to the stored form must suit both.
 */
#include "host/loginwindow/login_screen_display.h"

#include "host/core/small_file.h"
#include "kit/crypto/random.h"
#include "kit/protocol/unique_fd.h"
#include "platform/linux/logind_bus.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tamberlyn::LoginAccess {

namespace {

constexpr char seatPath[] = "/org/freedesktop/login1/seat/seat0";
constexpr char seatInterface[] = "org.freedesktop.login1.Seat";

// A string property of a logind object; nothing when it cannot be read.
std::optional<std::string> stringProperty(sd_bus* bus, const char* path, const char* interface,
                                          const char* name) {
  sd_bus_error error{};
  char* value = nullptr;
  const int result =
      sd_bus_get_property_string(bus, login1::service, path, interface, name, &error, &value);
  sd_bus_error_free(&error);
  if (result < 0 || !value)
    return std::nullopt;
  // sd-bus allocates the string and leaves it to the caller, so it is copied here and then freed.
  std::string text(value);
  std::free(value);
  return text;
}

// The object path of seat0's active session; nothing when there is none.
std::optional<std::string> activeSession(sd_bus* bus) {
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  int result = sd_bus_get_property(bus, login1::service, seatPath, seatInterface, "ActiveSession",
                                   &error, &reply, "(so)");
  sd_bus_error_free(&error);
  if (result < 0)
    return std::nullopt;
  const char* id = nullptr;
  const char* path = nullptr;
  result = sd_bus_message_read(reply, "(so)", &id, &path);
  std::optional<std::string> session;
  // With no active session logind answers with an empty id and the path "/", which counts as none.
  // Both pointers point into `reply`, so the path is copied before the message is released.
  if (result > 0 && id && *id && path && std::string_view(path) != "/")
    session = path;
  sd_bus_message_unref(reply);
  return session;
}

// The number of display ":N" or ":N.S"; nothing for anything else (a remote display).
std::optional<unsigned> displayNumber(std::string_view display) {
  if (!display.starts_with(':'))
    return std::nullopt;
  display.remove_prefix(1);
  // Drops the screen part: ":10.0" becomes "10". Without a dot, find gives npos and substr keeps
  // the whole text.
  display = display.substr(0, display.find('.'));
  unsigned number = 0;
  const auto [end, problem] =
      std::from_chars(display.data(), display.data() + display.size(), number);
  // The digits must fill the rest: ":1a" stops at the "a", ":" has no digits, and a number too
  // large for unsigned is reported as a problem.
  if (problem != std::errc() || end != display.data() + display.size() || display.empty())
    return std::nullopt;
  return number;
}

// An authority file holds a few cookies; anything larger is not one.
constexpr std::size_t maximumAuthoritySize = 64 * 1024;

// These words are the stored form of a problem. None starts with ":", so a reader can't mistake
// one for a display.
constexpr std::array<std::pair<LoginScreenProblem, std::string_view>, 4> problemWords{{
    {LoginScreenProblem::noLoginScreen, "no-login-screen"},
    {LoginScreenProblem::wayland, "wayland"},
    {LoginScreenProblem::noDisplay, "no-display"},
    {LoginScreenProblem::noAuthority, "no-authority"},
}};

// Makes `name` in `folder` hold exactly `contents`, owned by `uid`/`gid` with mode 0600: written
// to a new file first and renamed over whatever the name held (a link there is replaced, never
// followed).
bool replaceFile(int folder, std::string_view name, std::string_view contents, uid_t uid,
                 gid_t gid) {
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the contents in a single step.
  const std::string temporary = "." + std::string(name) + "-" + randomUuid();
  UniqueFd fd(::openat(folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return false;
  std::size_t done = 0;
  bool written = true;
  // Write may take only part of the contents, so `done` tracks the progress. An interrupted call
  // is repeated; any other error, or a write of nothing, ends in failure.
  while (written && done < contents.size()) {
    const auto put = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    written = put > 0;
    if (written)
      done += static_cast<std::size_t>(put);
  }
  // Owner and mode are set before the rename, so the final name never shows a half-prepared file.
  // The first step that fails skips the rest, and the temporary file is removed.
  if (!written || ::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), 0600) != 0 ||
      ::renameat(folder, temporary.c_str(), folder, std::string(name).c_str()) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  return true;
}

std::optional<XServerProcess> peerOf(const std::string& socketName, bool abstract) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // The ">=" keeps one byte free for the terminating NUL of a file path.
  if (!fd || socketName.size() + offset >= sizeof address.sun_path)
    return std::nullopt;
  std::memcpy(address.sun_path + offset, socketName.data(), socketName.size());
  // An abstract name starts with a NUL byte, left by the zeroed address, and its length must be
  // exact because each counted byte belongs to the name. "/tmp/.X11-unix/X0" has 17 characters:
  // the abstract form counts 1 + 17, the file form 17 plus its closing NUL, so both add 18.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             socketName.size() + (abstract ? 0 : 1));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return std::nullopt;
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid <= 0)
    return std::nullopt;
  return XServerProcess{peer.pid, peer.uid};
}

} // namespace

bool writePreparedLoginScreen(const std::filesystem::path& folder, const FoundLoginScreen& found,
                              uid_t uid, gid_t gid) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return false;
  std::string summary;
  if (const auto* screen = std::get_if<LoginScreenDisplay>(&found)) {
    // Read as root from where only root can change it, and copied for the agent's user alone.
    const auto source = screen->authority;
    UniqueFd sourceFolder(
        ::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto cookie = sourceFolder
                            ? readSmallRegularFileAt(sourceFolder.get(), source.filename().c_str(),
                                                     maximumAuthoritySize)
                            : std::nullopt;
    // The cookie goes in before the summary, so a display newly named there already has its
    // authority copy beside it.
    if (!cookie || !replaceFile(dir.get(), preparedAuthorityFile, *cookie, uid, gid))
      return false;
    summary = screen->display;
  } else {
    const auto problem = std::get<LoginScreenProblem>(found);
    for (const auto& [known, word] : problemWords)
      if (known == problem)
        summary = word;
  }
  return replaceFile(dir.get(), preparedLoginScreenFile, summary + "\n", uid, gid);
}

std::optional<FoundLoginScreen> readPreparedLoginScreen(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  auto text = readSmallRegularFileAt(dir.get(), std::string(preparedLoginScreenFile).c_str(), 256);
  // The writer ends the summary with a newline, so text without one is not accepted as a complete
  // answer.
  if (!text || !text->ends_with('\n'))
    return std::nullopt;
  text->pop_back();
  for (const auto& [problem, word] : problemWords)
    if (*text == word)
      return FoundLoginScreen(problem);
  // The number is only a check of the form; the text itself, such as ":0", is handed on unchanged.
  if (!displayNumber(*text))
    return std::nullopt;
  return FoundLoginScreen(LoginScreenDisplay{*text, folder / std::string(preparedAuthorityFile)});
}

std::string_view describe(LoginScreenProblem problem) {
  switch (problem) {
  case LoginScreenProblem::noLoginScreen:
    return "no login screen on seat0";
  case LoginScreenProblem::wayland:
    return "the login screen runs on Wayland, which the agent can't show";
  case LoginScreenProblem::noDisplay:
    return "the login screen's X server wasn't found or isn't root's";
  case LoginScreenProblem::noAuthority:
    return "the login screen's X authority file wasn't found or isn't root's alone";
  }
  return "the login screen wasn't found";
}

std::optional<XServerProcess> xServerProcess(std::string_view display) {
  const auto number = displayNumber(display);
  if (!number)
    return std::nullopt;
  // Only the display number picks the socket: ":1.0" leads to "/tmp/.X11-unix/X1".
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(*number);
  // As the X library itself connects: the abstract name first, then the file.
  if (auto server = peerOf(name, true))
    return server;
  return peerOf(name, false);
}

std::optional<std::string> authArgument(std::string_view commandLine) {
  bool next = false;
  while (!commandLine.empty()) {
    const auto end = commandLine.find('\0');
    const std::string_view argument = commandLine.substr(0, end);
    // `next` is set by the argument before this one. In "X", "-auth", "/run/a" the third is
    // returned; an empty value, or "-auth" at the very end, gives nothing.
    if (next)
      return argument.empty() ? std::nullopt : std::optional<std::string>(argument);
    next = argument == "-auth";
    if (end == std::string_view::npos)
      break;
    commandLine.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool onlyRootCanChange(const std::filesystem::path& file) {
  struct stat info {};
  // lstat looks at a link itself, so a link fails the regular-file test. Mask 022 covers writing
  // by group and others: 0644 passes, 0664 doesn't.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 022) != 0)
    return false;
  // Nor may anyone else replace it: every folder above it is root's and closed to others.
  for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    // A folder others can write to passes only with the sticky bit, as with mode 1777, since there
    // they can't rename or delete root's entries.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        ((info.st_mode & 022) != 0 && !(info.st_mode & S_ISVTX)))
      return false;
    // The parent of "/" is "/" again, so the walk would never end without this stop.
    if (folder == folder.root_path())
      break;
  }
  return true;
}

std::variant<LoginScreenDisplay, LoginScreenProblem>
findLoginScreenDisplay(const LoginScreenSources& sources) {
  std::string problem;
  const SdBus bus = connectBus(BusKind::system, sources.busAddress, problem);
  if (!bus)
    return LoginScreenProblem::noLoginScreen;
  const auto session = activeSession(bus.get());
  if (!session)
    return LoginScreenProblem::noLoginScreen;
  const auto sessionClass =
      stringProperty(bus.get(), session->c_str(), login1::sessionInterface, "Class");
  // A class that couldn't be read is an empty optional, which also differs from "greeter" and ends
  // the search here.
  if (sessionClass != "greeter")
    return LoginScreenProblem::noLoginScreen;
  const auto type = stringProperty(bus.get(), session->c_str(), login1::sessionInterface, "Type");
  if (type == "wayland")
    return LoginScreenProblem::wayland;
  const auto display =
      stringProperty(bus.get(), session->c_str(), login1::sessionInterface, "Display");
  // An unreadable type gets past the Wayland test and ends here, as does any type other than
  // "x11".
  if (type != "x11" || !display || display->empty())
    return LoginScreenProblem::noDisplay;

  // Only root's own X server gets the agent's input and the authority cookie.
  const auto server = xServerProcess(*display);
  if (!server || server->uid != 0)
    return LoginScreenProblem::noDisplay;
  // If this can't be opened the command line stays empty, and only the known places are tried.
  std::ifstream in(sources.proc / std::to_string(server->pid) / "cmdline", std::ios::binary);
  const std::string commandLine((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::filesystem::path> candidates;
  if (const auto auth = authArgument(commandLine))
    candidates.emplace_back(*auth);
  for (const auto& pattern : sources.knownAuthorities) {
    std::string path = pattern;
    // With display ":0", "/run/lightdm/root/{}" becomes "/run/lightdm/root/:0"; a pattern without
    // "{}" is used as it stands.
    if (const auto at = path.find("{}"); at != std::string::npos)
      path.replace(at, 2, *display);
    candidates.emplace_back(path);
  }
  // The server's own argument comes first, and the first candidate that passes wins. A relative
  // path is skipped, as it would be resolved against this process's working folder and not the
  // server's.
  for (const auto& candidate : candidates)
    if (candidate.is_absolute() && onlyRootCanChange(candidate))
      return LoginScreenDisplay{*display, candidate};
  return LoginScreenProblem::noAuthority;
}

} // namespace tamberlyn::LoginAccess
