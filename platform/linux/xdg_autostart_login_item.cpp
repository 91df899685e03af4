/*
 * Turns opening at login on and off by writing or removing a desktop entry in an autostart folder,
 * and reads the state back from that entry. No state is cached: each query parses the file afresh,
 * so edits made to it by other programs count. Enabling builds the whole text first, so a path
 * that can't be expressed fails before the disk is touched. The text then goes to a temporary file
 * in the same folder, which is renamed into place. Errors come back as text, and an empty optional
 * from the setter means success.
 */
#include "platform/linux/xdg_autostart_login_item.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

constexpr std::string_view entryName = "Tamberlyn Host";

std::string errorText(int error) {
  return std::strerror(error);
}

// Trims spaces and tabs around a key or value of a desktop file line.
std::string_view trim(std::string_view text) {
  // A carriage return is dropped at the end only, so a line ending in CRLF still compares equal to
  // its plain form.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path folder,
                                             std::filesystem::path executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

XdgAutostartLoginItem XdgAutostartLoginItem::forCurrentProcess() {
  std::error_code error;
  // A failed read leaves the path empty; nothing is reported here, but `entryText` refuses an
  // empty path, so enabling then returns an error.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return XdgAutostartLoginItem(Paths::current().userConfiguration() / "autostart",
                               std::move(executable));
}

// Returns nothing when the path, an argument or the icon holds something the entry can't carry,
// rather than writing a damaged line.
std::optional<std::string>
XdgAutostartLoginItem::entryText(const std::filesystem::path& executable,
                                 std::initializer_list<std::string_view> arguments,
                                 const std::optional<std::filesystem::path>& icon) {
  const std::string path = executable.string();
  if (path.empty())
    return std::nullopt;
  // The Exec key takes a quoted argument: inside double quotes, `"`, `` ` ``, `$` and `\` are
  // escaped with a backslash; then the value as a whole escapes each backslash once more, and
  // `%` (a field code) is doubled.
  std::string quoted = "\"";
  for (const char c : path) {
    // A control character such as a newline would end the value early and let the rest of the path
    // be read as another key.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // Second pass, over the quoted text: a path `/a$b` became `"/a\$b"` above and becomes `"/a\\$b"`
  // here, while `50%` becomes `50%%`.
  for (const char c : quoted) {
    if (c == '\\')
      exec += "\\\\";
    else if (c == '%')
      exec += "%%";
    else
      exec += c;
  }
  for (const auto argument : arguments) {
    // Arguments are appended without quotes or escapes, so only letters, digits and hyphens pass;
    // an empty one would vanish from the command line and is refused.
    const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain)
      return std::nullopt;
    exec += " ";
    exec += argument;
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += entryName;
  text += "\nExec=" + exec + "\nTerminal=false\n";
  if (icon) {
    // A key's value is one line; backslashes are the value's own escape.
    std::string value;
    // Unlike Exec, this value has no quotes or field codes, so `%` stays single.
    for (const char c : icon->string()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return std::nullopt;
      value += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    text += "Icon=" + value + "\n";
  }
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

LoginItem::Status XdgAutostartLoginItem::status() {
  std::ifstream file(entryPath());
  if (!file)
    return Status::notRegistered;
  std::string line;
  bool inEntry = false;
  while (std::getline(file, line)) {
    const auto view = trim(line);
    if (view.starts_with('[')) {
      // Any other group header turns matching off, so the same keys in, say, an action's group are
      // ignored.
      inEntry = view == "[Desktop Entry]";
      continue;
    }
    const auto equals = view.find('=');
    if (!inEntry || equals == std::string_view::npos)
      continue;
    const auto key = trim(view.substr(0, equals));
    const auto value = trim(view.substr(equals + 1));
    // Either key is enough to switch the entry off, though the file exists; with neither, its
    // presence means enabled.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return Status::notRegistered;
    }
  }
  return Status::enabled;
}

std::optional<std::string> XdgAutostartLoginItem::setEnabled(bool enabled) {
  const auto path = entryPath();
  if (!enabled) {
    // An entry that is already gone counts as disabled, so disabling twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return errorText(errno);
    return std::nullopt;
  }
  const auto text = entryText(executable_, {openedAtLoginArgument});
  if (!text)
    return std::string("The program's path can't be written into an autostart entry.");

  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error)
    return error.message();
  // Written beside the entry and renamed over it, so the session never reads half a file.
  auto temporary = folder_ / ("." + std::string(fileName) + ".XXXXXX");
  std::string name = temporary.string();
  // Replaces the X's inside `name` itself, so `name` is the real file from here on; sharing the
  // entry's folder keeps the rename within one filesystem.
  const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0)
    return errorText(errno);
  const char* data = text->data();
  std::size_t left = text->size();
  int failure = 0;
  while (left > 0 && failure == 0) {
    const auto written = ::write(descriptor, data, left);
    // An interrupted write is retried with the same data; a short write advances and the loop
    // sends the rest.
    if (written < 0) {
      if (errno != EINTR)
        failure = errno;
      continue;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // `mkostemp` creates the file readable by its owner only; this gives the entry ordinary
  // permissions.
  if (failure == 0 && ::fchmod(descriptor, 0644) != 0)
    failure = errno;
  // The contents are flushed before the rename, so the final name doesn't come to stand for data
  // not yet written out.
  if (failure == 0 && ::fsync(descriptor) != 0)
    failure = errno;
  // Closes whatever happened before, but keeps the earliest error.
  if (::close(descriptor) != 0 && failure == 0)
    failure = errno;
  if (failure == 0 && ::rename(name.c_str(), path.c_str()) != 0)
    failure = errno;
  // The error was saved in `failure` because `unlink` may overwrite `errno`; an existing entry is
  // left as it was.
  if (failure != 0) {
    ::unlink(name.c_str());
    return errorText(failure);
  }
  return std::nullopt;
}

} // namespace tamberlyn
