/*
 * Builds quoted words one character at a time, and `writeFileCommand` assembles its shell command
 * from such words.
 */
#include "platform/shell_quoting.h"

namespace tamberlyn {

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string systemdQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      quoted += '\\';
    // A percent sign starts a specifier in unit files.
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string writeFileCommand(std::string_view file, std::string_view text) {
  std::string command = "printf '%s\\n'";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    command += " " + shellQuoted(rest.substr(0, end));
    // printf repeats its format per argument, so "a\n\nb" becomes 'a' '' 'b' and keeps its blank
    // line.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return command + " > " + shellQuoted(file) + " && chmod 0644 " + shellQuoted(file);
}

} // namespace tamberlyn
