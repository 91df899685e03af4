// The archive policy on in-memory archives: any bytes are read or refused, never a crash, and
// every entry the policy accepts stays below its folder (no empty, "." or ".." component).
#include "host/updater/archive_policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  ArchiveLimits limits;
  limits.entries = 1000;
  limits.bytes = 16 * 1024 * 1024;
  std::vector<std::vector<std::string>> accepted;
  (void)inspectArchive(ByteView(data, size), limits, &accepted);
  for (const auto& components : accepted) {
    if (components.empty() || components.size() > limits.depth)
      std::abort();
    for (const auto& component : components)
      if (component.empty() || component == "." || component == ".." ||
          component.find('/') != std::string::npos)
        std::abort();
  }
  return 0;
}
