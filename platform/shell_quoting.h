#pragma once
// Quoting for the two command languages administrator work is written in: the POSIX shell of the
// root scripts and the command lines of systemd units. Every path that reaches either goes
// through these, so a quote or a space inside it stays within one argument.
#include <string>
#include <string_view>

namespace tamberlyn {

// Quotes `text` as one POSIX shell word: single quotes, each inner one written as '\''.
std::string shellQuoted(std::string_view text);
// Quotes `text` as one word of a systemd command line.
std::string systemdQuoted(std::string_view text);
// A shell command that writes `text` (one line per printf argument, each quoted, so it reaches
// the file unchanged) to `file` and makes it 0644.
std::string writeFileCommand(std::string_view file, std::string_view text);

} // namespace tamberlyn
