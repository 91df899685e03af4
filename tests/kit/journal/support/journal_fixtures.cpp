/*
 * Builds fixed keys and journal entries from plain arguments, with no clock or random source
 * involved, so equal arguments give equal results in every run and a test can compare them
 * exactly.
 */
#include "tests/kit/journal/support/journal_fixtures.h"

#include "tests/support/child_process.h"
#include "tests/support/ci.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace tamberlyn::testing {

// The casts wrap at 256: with seed 7 the generation starts 119, 148, 177, 206, 235, and then 264
// becomes 8.
DiagnosticJournalKey journalKey(std::uint8_t fill, std::uint8_t generationSeed) {
  SecretBytes bytes(DiagnosticJournalKey::byteCount);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes.data()[i] = static_cast<std::uint8_t>(fill + i);
  }
  Uuid generation;
  for (std::size_t i = 0; i < generation.bytes.size(); ++i) {
    generation.bytes[i] = static_cast<std::uint8_t>(generationSeed * 17 + i * 29);
  }
  return DiagnosticJournalKey(generation, std::move(bytes));
}

DiagnosticJournalKey otherGenerationKey(const DiagnosticJournalKey& key) {
  Uuid generation = key.generation();
  // Flipping a single bit guarantees a generation that differs from the given one, whatever it
  // was.
  generation.bytes[15] ^= 1;
  return DiagnosticJournalKey(generation, key.bytes());
}

DiagnosticEntries journalEntries(std::size_t count, double last) {
  using Event = DiagnosticEvent;
  const Event events[] = {
      Event::pairing(Event::PairingState::opened),
      Event::permission(Event::Permission::screen, Event::PermissionState::allowed),
      Event::failure(Event::Component::trustStore, Event::Stage::saving,
                     Event::Failure::unexpected),
      Event::media(Event::MediaComponent::audioOutput, Event::MediaState::running),
      Event::connection(Event::ConnectionState::ended),
  };
  DiagnosticEntries entries;
  entries.reserve(count);
  // Oldest first: count 3 and last 100 give about 98.12, 99.12 and 100.12. A count of 0 gives no
  // entries, and `count - 1 - i` cannot wrap because i stays below count.
  for (std::size_t i = 0; i < count; ++i) {
    // A fraction that needs every digit of a double, so the dates' text is long.
    const double date = last - static_cast<double>(count - 1 - i) + 0.123456789012;
    entries.push_back({date, events[i % std::size(events)]});
  }
  return entries;
}

} // namespace tamberlyn::testing
