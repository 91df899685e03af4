#pragma once
// A bundle's signature check together with what the verified manifest says of each file, for
// checks that must compare a running program with what was signed rather than with the bundle's
// files as they are now.
#include "platform/bundle_signature.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

struct SignedBundle {
  BundleSignatureCheck check;
  // For a valid signature: each file's path relative to the bundle ('/' between components) and
  // its signed lower-case hexadecimal SHA-256. Empty otherwise.
  std::map<std::string, std::string> fileHashes;
};

// Bounds for a check made on behalf of someone who controls the bundle (a caller of a root
// process): the check then ends in bounded time whatever the bundle holds.
struct BundleCheckLimits {
  // The signers accepted, by team identifier: a signature by any other key is refused before a
  // file of the bundle is read. Empty: any signer.
  std::vector<std::string> teams;
  // The bytes hashed over all files; a bundle holding more is refused.
  std::uintmax_t maximumBytes = 2ull * 1024 * 1024 * 1024;
  // When the check gives up, refusing the bundle.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

SignedBundle checkSignedBundle(const std::filesystem::path& bundle);
SignedBundle checkSignedBundle(const std::filesystem::path& bundle,
                               const BundleCheckLimits& limits);

// The SHA-256 of what `fd` reads from its start, in lower-case hexadecimal; nothing when it is
// not a regular file, holds more than `maximumBytes` or is not read before `deadline`.
std::optional<std::string>
boundedSha256(int fd, std::uintmax_t maximumBytes,
              std::optional<std::chrono::steady_clock::time_point> deadline);

} // namespace tamberlyn
