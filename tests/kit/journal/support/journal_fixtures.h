#pragma once
// Keys, entries and unprivileged children for the journal's tests.
#include "kit/journal/diagnostic_archive.h"

#include <filesystem>
#include <functional>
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

// The uid and gid the journal's file tests run as: the journal refuses root.
inline constexpr uid_t unprivilegedUid = 65534;
inline constexpr gid_t unprivilegedGid = 65534;

// Hands `path` and everything under it to the unprivileged user.
void giveToUnprivileged(const std::filesystem::path& path);

// Runs `body` in a forked child as the unprivileged user, with HOME and XDG_DATA_HOME under
// `home`, and returns the child's wait status. GoogleTest failures inside the child print there
// and make it exit with 1; an escaping exception exits with 2.
int runUnprivileged(const std::filesystem::path& home, const std::function<void()>& body);

// Starts such a child and returns its pid without waiting.
pid_t startUnprivileged(const std::filesystem::path& home, const std::function<void()>& body);

// Waits for `pid` and returns its wait status.
int waitFor(pid_t pid);

// Exit status 0: the child ran its body without a failure.
bool succeeded(int status);

} // namespace tamberlyn::testing
