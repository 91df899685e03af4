#pragma once
// Keys and entries for the journal's tests (their unprivileged children: tests/support).
#include "kit/journal/diagnostic_archive.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unprivileged.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/types.h>

namespace tamberlyn::testing {

// A fixed key: bytes `fill`, `fill + 1`, ... under a generation made from `generationSeed`.
DiagnosticJournalKey journalKey(std::uint8_t fill = 1, std::uint8_t generationSeed = 7);
// The same key bytes under another generation.
DiagnosticJournalKey otherGenerationKey(const DiagnosticJournalKey& key);

// `count` entries a second apart ending at `last`, cycling through a few events.
DiagnosticEntries journalEntries(std::size_t count, double last);

// 2026-12-16 12:00:00 UTC in seconds since 2001: a plain "now" for tests.
inline constexpr double testNow = 819'115'200.0;

} // namespace tamberlyn::testing
