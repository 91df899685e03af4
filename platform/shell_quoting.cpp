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

} // namespace tamberlyn
