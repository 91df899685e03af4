#include "host/core/memory_policy.h"

#include "host/core/large_blocks.h"
#include "host/core/roles.h"

#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

// The encoders' and the capture's picture buffers are megabytes each; smaller blocks come from the
// heaps.
constexpr int mappedBlockSize = 1 << 20;
// The allocator's own starting value.
constexpr int keptHeapEnd = 128 << 10;

constexpr std::string_view hugePagesTunable = "glibc.malloc.hugetlb";
constexpr const char* tunablesVariable = "GLIBC_TUNABLES";
// Set only between the two starts: the tunables as the user had them ("-" when there were none).
constexpr const char* tunablesBeforeVariable = "TAMBERLYN_TUNABLES_BEFORE";
constexpr std::string_view noTunables = "-";
// The sanitizers bring their own allocator, which reads no tunables.
#ifdef TAMBERLYN_SANITIZER_ALLOCATES
constexpr bool allocatorReadsTunables = false;
#else
constexpr bool allocatorReadsTunables = true;
#endif

void restoreTunables(std::string_view before) {
  if (before == noTunables)
    ::unsetenv(tunablesVariable);
  else
    ::setenv(tunablesVariable, std::string(before).c_str(), 1);
  ::unsetenv(tunablesBeforeVariable);
}

} // namespace

void setProcessMemoryPolicy() {
  // Left to itself, the allocator raises both thresholds to the size of the largest mapped block
  // freed so far. Once the first session's encoder had gone, the next sessions' picture buffers
  // came from the heaps of the encoder's many threads instead, whose free ends neither a free nor
  // malloc_trim gives back below the raised trim threshold: an idle host kept tens of megabytes
  // more after 16 sessions than after one. Setting both keeps them where they start.
  ::mallopt(M_MMAP_THRESHOLD, mappedBlockSize);
  ::mallopt(M_TRIM_THRESHOLD, keptHeapEnd);
  alignLargeBlocksToHugePages();
}

std::optional<std::string> tunablesWithHugePages(std::string_view current) {
  // Colon-separated name=value pairs; a user's own choice for huge pages stands.
  std::size_t start = 0;
  while (start <= current.size()) {
    const auto end = std::min(current.find(':', start), current.size());
    const auto pair = current.substr(start, end - start);
    if (pair.substr(0, pair.find('=')) == hugePagesTunable)
      return std::nullopt;
    start = end + 1;
  }
  std::string wanted(current);
  if (!wanted.empty())
    wanted += ':';
  wanted += hugePagesTunable;
  wanted += "=1";
  return wanted;
}

void restartWithHugePageBlocks() {
  if (const char* before = std::getenv(tunablesBeforeVariable)) {
    restoreTunables(before);
    return;
  }
  if (!allocatorReadsTunables)
    return;
  const char* current = std::getenv(tunablesVariable);
  const auto wanted = tunablesWithHugePages(current ? current : "");
  if (!wanted)
    return;
  std::vector<std::string> arguments = processArguments();
  if (arguments.empty())
    return;
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string before = current ? current : std::string(noTunables);
  ::setenv(tunablesBeforeVariable, before.c_str(), 1);
  ::setenv(tunablesVariable, wanted->c_str(), 1);
  // The program's own path rather than /proc/self/exe, so its process keeps its name.
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error)
    ::execv(program.c_str(), argv.data());
  // Not started again: run as it is, with the environment as it was.
  restoreTunables(before);
}

void startWithHostMemory(bool restart) {
  if (restart)
    restartWithHugePageBlocks();
  setProcessMemoryPolicy();
}

} // namespace tamberlyn
