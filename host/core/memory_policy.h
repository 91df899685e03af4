#pragma once
// The allocator settings of a host process, made once at its start before any other thread runs.
// A host lives for days and serves one session after another, each lending its encoder tens of
// megabytes: what a session frees must go back to the system, not stay with the process.
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Blocks of a megabyte and more are mapped on their own (and unmapped when freed), no heap keeps
// more than a little free memory at its end, and the codecs' large blocks start on huge pages.
void setProcessMemoryPolicy();

// The allocator's tunables with large blocks backed by transparent huge pages added to `current`
// (the environment's own, often empty); nothing when `current` already says how, which is kept.
std::optional<std::string> tunablesWithHugePages(std::string_view current);

// Starts this program once more, in the same process, with large blocks backed by huge pages: an
// encoder's first picture otherwise pays thousands of page faults on the buffers it fills lazily,
// tens of milliseconds of the user's wait for the first picture. The allocator reads its tunables
// only as a program starts, hence the new start. It returns when the program already runs so, or
// cannot start again; the restarted program gives the environment back as it found it, so the
// programs it runs see the user's own. Call it first in `main`, before anything else.
void restartWithHugePageBlocks();

// How a host process starts, first in its `main`: started once more with large blocks on huge
// pages (unless `restart` is false), then with the thresholds above fixed. The benchmarks that
// measure the host start the same way.
void startWithHostMemory(bool restart = true);

} // namespace tamberlyn
