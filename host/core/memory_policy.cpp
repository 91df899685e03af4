#include "host/core/memory_policy.h"

#include <malloc.h>

namespace tamberlyn {
namespace {

// The encoders' and the capture's picture buffers are megabytes each; smaller blocks come from the
// heaps.
constexpr int mappedBlockSize = 1 << 20;
// The allocator's own starting value.
constexpr int keptHeapEnd = 128 << 10;

} // namespace

void setProcessMemoryPolicy() {
  // Left to itself, the allocator raises both thresholds to the size of the largest mapped block
  // freed so far. Once the first session's encoder had gone, the next sessions' picture buffers
  // came from the heaps of the encoder's many threads instead, whose free ends neither a free nor
  // malloc_trim gives back below the raised trim threshold: an idle host kept tens of megabytes
  // more after 16 sessions than after one. Setting both keeps them where they start.
  ::mallopt(M_MMAP_THRESHOLD, mappedBlockSize);
  ::mallopt(M_TRIM_THRESHOLD, keptHeapEnd);
}

} // namespace tamberlyn
