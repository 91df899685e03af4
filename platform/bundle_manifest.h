#pragma once
// A bundle's signature check together with what the verified manifest says of each file, for
// checks that must compare a running program with what was signed rather than with the bundle's
// files as they are now.
#include "platform/bundle_signature.h"

#include <map>
#include <string>

namespace tamberlyn {

struct SignedBundle {
  BundleSignatureCheck check;
  // For a valid signature: each file's path relative to the bundle ('/' between components) and
  // its signed lower-case hexadecimal SHA-256. Empty otherwise.
  std::map<std::string, std::string> fileHashes;
};

SignedBundle checkSignedBundle(const std::filesystem::path& bundle);

} // namespace tamberlyn
