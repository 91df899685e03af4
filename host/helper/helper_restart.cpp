/*
 * Turns a restart request into runs of external tools and answers with nothing on success or a
 * sentence for the user. A request lacking a user or a password goes to the session manager or,
 * when that can't be reached, to the shutdown tool. With both present, the code takes the lock,
 * checks the wait, builds the XML list, runs the disk-unlock tool and then either counts a failure
 * or clears the count. That order matters, because each password attempt must see the count left
 * by the one before it.
 */
#include "host/helper/helper_restart.h"

#include "host/core/roles.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/log.h"

#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

constexpr std::string_view unlockArguments[] = {"authrestart", "-inputplist"};

// Appends `text` escaped for XML character data; false for bytes XML 1.0 cannot carry
// (control characters other than tab and line breaks, or invalid UTF-8).
bool appendEscaped(SecretBytes& out, ByteView text) {
  // On false, `out` keeps whatever was appended before the bad byte, so the caller has to drop the
  // whole list. Quotes need no escape because the text goes between tags, not into an attribute.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::uint8_t c = text[at];
    std::size_t length = 1;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        return false;
      if (c == '&')
        out.append(asBytes("&amp;"));
      else if (c == '<')
        out.append(asBytes("&lt;"));
      else if (c == '>')
        out.append(asBytes("&gt;"));
      else
        out.append(ByteView(&text[at], 1));
      ++at;
      continue;
    }
    // A whole, shortest-form UTF-8 sequence, or the text is refused.
    std::uint32_t point = 0;
    // The high bits of the lead byte give the sequence length and the rest start the code point. A
    // continuation byte (0x80 to 0xbf) or 0xf8 and above can't lead, so it ends in the last
    // branch.
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      point = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      point = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which reads `length - 1` bytes past `at`.
    if (at + length > text.size())
      return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((text[at + i] & 0xc0) != 0x80)
        return false;
      point = (point << 6) | (text[at + i] & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C3 A9 gives
    // (3 << 6) | 0x29 = 0xe9, which is at least 0x80 and passes; C0 80 gives 0 and is refused as
    // an overlong form.
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < minimum[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
        point == 0xfffe || point == 0xffff)
      return false;
    out.append(text.subspan(at, length));
    at += length;
  }
  return true;
}

} // namespace

// Both values pass through `appendEscaped`, so neither can close its element or add a key: a
// password `a&b<` is written as `a&amp;b&lt;`.
std::optional<SecretBytes> restartPropertyList(std::string_view user, const SecretBytes& password) {
  SecretBytes list;
  list.append(asBytes("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                      "<dict>\n\t<key>Password</key>\n\t<string>"));
  if (!appendEscaped(list, password.view()))
    return std::nullopt;
  list.append(asBytes("</string>\n\t<key>Username</key>\n\t<string>"));
  if (!appendEscaped(list, asBytes(user)))
    return std::nullopt;
  list.append(asBytes("</string>\n</dict>\n</plist>\n"));
  return list;
}

// The password travels inside the list on standard input, which keeps it out of the command line,
// where other processes could read it.
ToolResult ToolDiskUnlockRestart::authRestart(const SecretBytes& propertyList) {
  return runTool(tool_, {std::string(unlockArguments[0]), std::string(unlockArguments[1])},
                 propertyList);
}

HelperRestarter::HelperRestarter(std::filesystem::path shutdownTool,
                                 std::shared_ptr<DiskUnlockRestart> diskUnlock,
                                 RestartAttempts::Store attempts,
                                 SessionManagerTools sessionManager)
    : shutdownTool_(std::move(shutdownTool)), sessionManager_(std::move(sessionManager)),
      diskUnlock_(std::move(diskUnlock)), attempts_(std::move(attempts)) {}

// A line such as `3 1000 alice` yields session 3 and uid 1000. Sessions of `uid` are skipped, and
// the first other one that isn't a login or lock screen settles the answer, as does one whose
// class can't be read.
std::optional<bool> HelperRestarter::otherUsersSessions(uid_t uid) const {
  const auto list = runTool(sessionManager_.loginctl, {"list-sessions", "--no-legend"});
  if (list.status != 0)
    return std::nullopt;
  // A list cut short may hide someone else's session.
  if (list.output.size() >= toolOutputCharacters)
    return true;
  std::istringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string session;
    std::string sessionUid;
    if (!(fields >> session >> sessionUid))
      continue;
    // Compared as text, so a second field that isn't a number counts as somebody else's uid.
    if (sessionUid == std::to_string(uid))
      continue;
    // The login screen's own session is no one's: logind does not count it either.
    const auto kind =
        runTool(sessionManager_.loginctl, {"show-session", session, "--property=Class", "--value"});
    if (kind.status != 0 || (kind.output != "greeter" && kind.output != "lock-screen"))
      return true;
  }
  return false;
}

std::optional<std::string> HelperRestarter::plainRestart() {
  // Through the session manager where there is one, so its inhibitors hold; the restart is
  // authorised already.
  const auto sessionManager = runTool(sessionManager_.loginctl, {"list-sessions", "--no-legend"});
  // The listing serves only as a probe for a working session manager. Once it answers, a failed
  // Reboot is reported and the shutdown tool is not tried, since that would bypass the inhibitors.
  if (sessionManager.status == 0) {
    const auto result = runTool(sessionManager_.busctl,
                                {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "Reboot", "b", "false"});
    if (result.status == 0)
      return std::nullopt;
    return std::string(notRestartedPrefix) + result.output;
  }
  const auto result = runTool(shutdownTool_, {"-r", "now"});
  if (result.status == 0)
    return std::nullopt;
  return std::string(notRestartedPrefix) + result.output;
}

std::optional<std::string> HelperRestarter::restart(const std::optional<std::string>& user,
                                                    const std::optional<SecretBytes>& password) {
  if (!user || !password)
    return plainRestart();
  // A null `diskUnlock_` is answered here like an unsupported system, which is why the later call
  // can dereference it.
  if (auto reason = diskUnlock_ ? diskUnlock_->unsupportedReason()
                                : std::optional<std::string>(UnsupportedDiskUnlockRestart::refusal))
    return reason;

  // One password restart at a time, in this daemon and across daemons: the wait check, the tool
  // and the count form one step.
  std::lock_guard guard(mutex_);
  // Opening creates the lock file but not its folder; a missing folder ends in the preparation
  // message. The flock lasts until this descriptor is closed, so it covers the rest of the method.
  UniqueFd lock(::open((attempts_.folder() / RestartAttempts::lockFileName).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock)
    return std::string(preparationFailedMessage);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return std::string(preparationFailedMessage);
  }

  if (const auto wait = attempts_.waitTime())
    return RestartAttempts::tooManyMessage(*wait);
  // A value that XML can't carry returns before the tool runs and is not counted as a wrong
  // password.
  const auto list = restartPropertyList(*user, *password);
  if (!list)
    return std::string(preparationFailedMessage);
  const auto result = diskUnlock_->authRestart(*list);
  loginAccessLog().notice(unlockFinishedFormat, result.status);
  // Every non-zero status is counted, including the -1 of a tool that couldn't be started.
  if (result.status != 0) {
    attempts_.recordFailure();
    return std::string(wrongPasswordMessage);
  }
  attempts_.clear();
  return std::nullopt;
}

} // namespace tamberlyn
