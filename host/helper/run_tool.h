#pragma once
// Runs a system tool for the helper daemon: no shell, a fixed minimal environment, standard
// output and standard error on one pipe, optional standard input. Input and output are pumped
// together, so a tool that talks while it reads never blocks on a full pipe.
#include "kit/runtime/secret_bytes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

struct ToolResult {
  // The exit status; 128 + the signal for a tool a signal ended; -1 when it could not start.
  std::int32_t status = -1;
  // The output (or, when it could not start, why), trimmed and at most 300 characters.
  std::string output;
};

inline constexpr std::size_t toolOutputCharacters = 300;

// `input` is written to the tool's standard input and then closed; without it the tool reads
// nothing (/dev/null). The input buffer is the caller's and stays wiped memory.
ToolResult runTool(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments,
                   const std::optional<SecretBytes>& input = std::nullopt);

// Decodes `bytes` as UTF-8 (invalid sequences become U+FFFD), trims white space and line breaks
// at both ends and keeps at most `limit` characters, never splitting one.
std::string trimmedToolOutput(std::string_view bytes, std::size_t limit = toolOutputCharacters);

} // namespace tamberlyn
