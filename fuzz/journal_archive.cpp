// Opens arbitrary bytes as a journal archive under one fixed key. Only the archive's own error may
// escape; whatever opens is a complete list within the limits, and seals and opens again to the
// same list.
#include "kit/journal/diagnostic_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {
// The key the seeds were sealed with: bytes 1..32 under this generation.
DiagnosticJournalKey fixedKey() {
  SecretBytes bytes(DiagnosticJournalKey::byteCount);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes.data()[i] = static_cast<std::uint8_t>(i + 1);
  return DiagnosticJournalKey(*Uuid::parse("6A3B1C2D-4E5F-4071-8293-A4B5C6D7E8F9"), bytes);
}
// 2026-12-16 12:00:00 UTC in seconds since 2001.
constexpr double now = 819'115'200.0;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DiagnosticJournalKey key = fixedKey();
  DiagnosticEntries entries;
  try {
    entries = DiagnosticArchive::open(ByteView(data, size), key, now);
  } catch (const DiagnosticArchiveException&) {
    return 0;
  }
  if (entries.size() > diagnostic_limits::maxEntries)
    std::abort();
  for (const auto& entry : entries) {
    if (!isValidDiagnosticDate(entry.date) ||
        entry.date - now > diagnostic_limits::maxFutureSeconds)
      std::abort();
  }
  if (DiagnosticArchive::open(DiagnosticArchive::seal(entries, key, now), key, now) != entries)
    std::abort();
  return 0;
}
