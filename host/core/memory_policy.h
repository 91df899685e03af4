#pragma once
// The allocator settings of a host process, made once at its start before any other thread runs.
// A host lives for days and serves one session after another, each lending its encoder tens of
// megabytes: what a session frees must go back to the system, not stay with the process.

namespace tamberlyn {

// Blocks of a megabyte and more are mapped on their own (and unmapped when freed), and no heap
// keeps more than a little free memory at its end.
void setProcessMemoryPolicy();

} // namespace tamberlyn
