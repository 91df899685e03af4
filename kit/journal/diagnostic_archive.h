#pragma once
// The sealed form of the journal at rest: a compact JSON envelope
//   {"schema":1,"generation":"<key generation, upper case>","sealed":"<Base64>"}
// whose "sealed" is a ChaCha20-Poly1305 box (nonce, ciphertext, tag) over the compact JSON array of
// entries, oldest first. The associated data binds the box to the format version and the key's
// generation, so a box never opens under another generation even with the same key bytes.
//
// Both operations return a complete result or throw; they never give part of a list.
#include "kit/journal/diagnostic_event.h"
#include "kit/protocol/json.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <exception>

namespace tamberlyn {

enum class DiagnosticArchiveError { invalidKey, invalidTime, tooLarge, corruptData };

class DiagnosticArchiveException : public std::exception {
public:
  explicit DiagnosticArchiveException(DiagnosticArchiveError error) : error_(error) {}
  DiagnosticArchiveError error() const { return error_; }
  const char* what() const noexcept override;

private:
  DiagnosticArchiveError error_;
};

// The journal's key: a generation that names it and 32 secret bytes.
class DiagnosticJournalKey {
public:
  static constexpr std::size_t byteCount = 32;

  // Throws DiagnosticArchiveException(invalidKey) unless `bytes` holds exactly 32 bytes.
  DiagnosticJournalKey(Uuid generation, SecretBytes bytes);

  const Uuid& generation() const { return generation_; }
  const SecretBytes& bytes() const { return bytes_; }

private:
  Uuid generation_;
  SecretBytes bytes_;
};

// Limits of the journal format, the same on both ways.
namespace diagnostic_limits {
inline constexpr std::size_t maxEntries = 8192;
inline constexpr std::size_t maxArchiveBytes = 2'097'152;
// Valid times, in seconds since 2001-01-01: 1970-01-01 and 2100-01-01 00:00:00 UTC, inclusive.
inline constexpr double earliestDate = -978'307'200.0;
inline constexpr double latestDate = 3'124'137'600.0;
// How far an entry may lie after the current time, inclusive.
inline constexpr double maxFutureSeconds = 300.0;
} // namespace diagnostic_limits

// A finite time within the format's bounds.
bool isValidDiagnosticDate(double secondsSince2001);

struct DiagnosticArchive {
  static constexpr std::uint8_t schema = 1;

  // `now` in seconds since 2001-01-01. Throws DiagnosticArchiveException.
  static Bytes seal(const DiagnosticEntries& entries, const DiagnosticJournalKey& key, double now);
  static DiagnosticEntries open(ByteView archive, const DiagnosticJournalKey& key, double now);

  // The associated data of a box sealed under `generation`: 65 bytes.
  static Bytes associatedData(const Uuid& generation);
};

} // namespace tamberlyn
