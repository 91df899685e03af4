/*
 * Checks that DiagnosticArchive seals a list of entries into a JSON envelope and opens it again,
 * and that both directions keep their limits on count, size and time. Tables of cases run through
 * errorOf, which turns a thrown error into a value to compare. Bad input is made in two ways: by
 * editing members of a properly sealed envelope, which must count as corrupt data, and by sealRaw,
 * which encrypts chosen text under the right key so that the checks behind decryption are reached.
 * The closing tests open archives read from files and one whose generation is spelled in lower
 * case.
 */
#include "kit/crypto/chacha_poly.h"
#include "kit/journal/diagnostic_archive.h"
#include "tests/kit/journal/support/journal_fixtures.h"
#include "tests/support/temp_folder.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace tamberlyn {
namespace {

using testing::journalEntries;
using testing::journalKey;
using testing::testNow;
using Error = DiagnosticArchiveError;

// The error an operation throws, or nothing when it succeeds.
std::optional<Error> errorOf(const std::function<void()>& operation) {
  // Only DiagnosticArchiveException is caught. Another exception type leaves this function and
  // fails the test, so it cannot pass for an expected error.
  try {
    operation();
  } catch (const DiagnosticArchiveException& error) {
    return error.error();
  }
  return std::nullopt;
}

const DiagnosticEvent opened = DiagnosticEvent::pairing(DiagnosticEvent::PairingState::opened);

// 2100-01-01 00:00:00 UTC.
constexpr double year2100 = diagnostic_limits::latestDate;

TEST(DiagnosticArchiveTest, EmptyListSealsToEnvelopeOfEmptyArray) {
  const auto key = journalKey();
  const Bytes archive = DiagnosticArchive::seal({}, key, testNow);
  const Json envelope = parseJson(archive);
  ASSERT_TRUE(envelope.is_object());
  EXPECT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope.at("schema"), 1);
  EXPECT_EQ(envelope.at("generation"), key.generation().text());
  const Bytes box = JsonCoding<Bytes>::decode(envelope.at("sealed"));
  // The cipher adds 28 bytes, a 12-byte nonce and a 16-byte tag; the other 2 are the text []
  // itself.
  ASSERT_EQ(box.size(), 28u + 2u);
  // The box opens with the key and the 65-byte associated data, to the text [].
  const Bytes associated = DiagnosticArchive::associatedData(key.generation());
  // The prefix with its two bars has 29 characters and the text of a UUID has 36, which makes 65.
  EXPECT_EQ(associated.size(), 65u);
  EXPECT_EQ(toString(associated), "TamberlynDiagnosticArchive|1|" + key.generation().text());
  const auto plaintext = ChaChaPoly::open(key.bytes().view(), box, associated);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(toString(*plaintext), "[]");
  EXPECT_TRUE(DiagnosticArchive::open(archive, key, testNow).empty());
}

TEST(DiagnosticArchiveTest, TwoSealsOfOneListDifferAndBothOpen) {
  const auto key = journalKey();
  const auto entries = journalEntries(20, testNow);
  const Bytes first = DiagnosticArchive::seal(entries, key, testNow);
  const Bytes second = DiagnosticArchive::seal(entries, key, testNow);
  // Equal input must not give equal output: ChaCha20-Poly1305 needs a fresh nonce for each message
  // under one key, since a repeated one reveals how two plaintexts differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(DiagnosticArchive::open(first, key, testNow), entries);
  EXPECT_EQ(DiagnosticArchive::open(second, key, testNow), entries);
}

TEST(DiagnosticArchiveTest, Boundaries) {
  const auto key = journalKey();
  // The returned operation runs later, from the loop below, so it copies the entries, which are
  // temporaries at the call. The key is held by reference and has to outlive the table.
  const auto sealAndOpen = [&key](const DiagnosticEntries& entries, double now) {
    return [&key, entries, now] {
      const auto back =
          DiagnosticArchive::open(DiagnosticArchive::seal(entries, key, now), key, now);
      EXPECT_EQ(back, entries);
    };
  };
  const auto atDate = [](double date) { return DiagnosticEntries{{date, opened}}; };
  struct Case {
    const char* name;
    std::function<void()> operation;
    std::optional<Error> expected;
  };
  // The limits are inclusive: 8192 entries pass and 8193 do not, and a date may lie 300 s after
  // now but not 300.001 s. The range of now is checked even when the list is empty. With too many
  // entries and a NaN now together, the count decides, so the error is tooLarge. For opening,
  // 2,097,152 bytes is 2 MiB: at that size the text is still parsed and fails as corrupt, while
  // one byte more is refused for its size.
  const Case cases[] = {
      {"8192 entries", sealAndOpen(journalEntries(8192, testNow), testNow), std::nullopt},
      {"8193 entries sealed",
       [&] { (void)DiagnosticArchive::seal(journalEntries(8193, testNow), key, testNow); },
       Error::tooLarge},
      {"+300 s", sealAndOpen(atDate(testNow + 300), testNow), std::nullopt},
      {"+300.001 s sealed",
       [&] { (void)DiagnosticArchive::seal(atDate(testNow + 300.001), key, testNow); },
       Error::invalidTime},
      {"now at 2100-01-01", sealAndOpen(atDate(year2100), year2100), std::nullopt},
      {"now at 2100-01-01, empty", sealAndOpen({}, year2100), std::nullopt},
      {"now a second after 2100",
       [&] { (void)DiagnosticArchive::seal(atDate(year2100), key, year2100 + 1); },
       Error::invalidTime},
      {"now a second after 2100, empty",
       [&] { (void)DiagnosticArchive::seal({}, key, year2100 + 1); }, Error::invalidTime},
      {"now at 1970",
       sealAndOpen(atDate(diagnostic_limits::earliestDate), diagnostic_limits::earliestDate),
       std::nullopt},
      {"date before 1970",
       [&] {
         (void)DiagnosticArchive::seal(atDate(diagnostic_limits::earliestDate - 0.001), key,
                                       testNow);
       },
       Error::invalidTime},
      {"non-finite date",
       [&] { (void)DiagnosticArchive::seal(atDate(std::nan("")), key, testNow); },
       Error::invalidTime},
      {"infinite now",
       [&] { (void)DiagnosticArchive::seal({}, key, std::numeric_limits<double>::infinity()); },
       Error::invalidTime},
      {"entries checked before now",
       [&] { (void)DiagnosticArchive::seal(journalEntries(8193, testNow), key, std::nan("")); },
       Error::tooLarge},
      {"2,097,153 bytes refused before parsing",
       [&] { (void)DiagnosticArchive::open(Bytes(2'097'153, 'x'), key, testNow); },
       Error::tooLarge},
      {"2,097,152 bytes are parsed",
       [&] { (void)DiagnosticArchive::open(Bytes(2'097'152, 'x'), key, testNow); },
       Error::corruptData},
      {"31-byte key", [] { DiagnosticJournalKey(Uuid::random(), SecretBytes(31)); },
       Error::invalidKey},
      {"33-byte key", [] { DiagnosticJournalKey(Uuid::random(), SecretBytes(33)); },
       Error::invalidKey},
      {"32-byte key", [] { DiagnosticJournalKey(Uuid::random(), SecretBytes(32)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round trip that returns other entries is reported by the check inside the operation,
    // because errorOf sees only what is thrown.
    EXPECT_EQ(errorOf(c.operation), c.expected);
  }
}

// An archive that was sealed with limits the reader enforces: made with the cipher directly.
Bytes sealRaw(const DiagnosticJournalKey& key, std::string_view plaintext, Json schema = 1) {
  // DiagnosticArchive::seal would refuse some of these texts, so the box is built here with the
  // real key and associated data. It authenticates, and a refusal must then come from a later
  // check or from the schema. The associated data takes only the generation, so another schema in
  // the envelope leaves the box itself valid.
  Json envelope = Json::object();
  envelope["schema"] = schema;
  envelope["generation"] = key.generation().text();
  envelope["sealed"] = JsonCoding<Bytes>::encode(ChaChaPoly::seal(
      key.bytes().view(), asBytes(plaintext), DiagnosticArchive::associatedData(key.generation())));
  return writeJson(envelope);
}

TEST(DiagnosticArchiveTest, OpenChecksWhatItDecrypted) {
  const auto key = journalKey();
  std::string list = "[";
  // One entry over the limit. An entry is 46 characters, so the list has 46 * 8193 + 8192 commas +
  // 2 brackets = 385,072, about half a million in Base64. That is well below 2 MiB, so tooLarge
  // can only come from the count.
  for (int i = 0; i < 8193; ++i) {
    list += (i ? "," : "");
    list += R"({"date":1,"event":{"pairing":{"_0":"opened"}}})";
  }
  list += "]";
  // Opened at testNow the entry is 301 s ahead and refused; opened at testNow + 1 it is 300 s
  // ahead, which is just allowed.
  const std::string late =
      R"([{"date":)" + std::to_string(testNow + 301) + R"(,"event":{"pairing":{"_0":"opened"}}}])";
  struct Case {
    const char* name;
    Bytes archive;
    double now;
    std::optional<Error> expected;
  };
  // Schema numbers are compared by value: 1.0 equals 1, but 1.5 must not be cut down to 1. The
  // time range of now holds for opening too, even when the archive is empty and was sealed at a
  // valid time.
  const Case cases[] = {
      {"8193 entries opened", sealRaw(key, list), testNow, Error::tooLarge},
      {"entry 301 s ahead", sealRaw(key, late), testNow, Error::invalidTime},
      {"the same entry 1 s later", sealRaw(key, late), testNow + 1, std::nullopt},
      {"now after 2100", DiagnosticArchive::seal({}, key, testNow), year2100 + 1,
       Error::invalidTime},
      {"plaintext not an array", sealRaw(key, R"({"date":1})"), testNow, Error::corruptData},
      {"unknown event", sealRaw(key, R"([{"date":1,"event":{"pairing":{"_0":"x"}}}])"), testNow,
       Error::corruptData},
      {"plaintext not JSON", sealRaw(key, "[{"), testNow, Error::corruptData},
      {"schema 2", sealRaw(key, "[]", 2), testNow, Error::corruptData},
      {"schema 1.5", sealRaw(key, "[]", 1.5), testNow, Error::corruptData},
      {"schema 1.0 is schema 1", sealRaw(key, "[]", 1.0), testNow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { (void)DiagnosticArchive::open(c.archive, key, c.now); }), c.expected);
  }
}

TEST(DiagnosticArchiveTest, TamperedOrForeignArchivesNeverOpen) {
  const auto key = journalKey();
  const Bytes archive = DiagnosticArchive::seal({{testNow, opened}}, key, testNow);
  const Json envelope = parseJson(archive);
  // Works on a copy, so each case differs from the good envelope in one member only.
  const auto withMember = [&envelope](const char* name, Json value) {
    Json changed = envelope;
    changed[name] = std::move(value);
    return writeJson(changed);
  };
  const Bytes box = JsonCoding<Bytes>::decode(envelope.at("sealed"));
  struct Case {
    const char* name;
    Bytes archive;
    DiagnosticJournalKey key;
  };
  // Each row must end in the same error, whichever layer notices it first. Schema 257 would pass
  // if it were narrowed to 8 bits, as 257 - 256 = 1. A box of 27 bytes is one short of nonce plus
  // tag, so it cannot even be split. The 100,000 open brackets would exhaust the stack of a parser
  // that recurses without a depth limit.
  const Case cases[] = {
      {"other generation, same key bytes", archive, testing::otherGenerationKey(key)},
      {"other key bytes, same generation", archive, journalKey(2, 7)},
      {"envelope names another generation",
       withMember("generation", testing::otherGenerationKey(key).generation().text()), key},
      {"schema 2", withMember("schema", 2), key},
      {"schema 257", withMember("schema", 257), key},
      {"schema missing",
       [&] {
         Json e = envelope;
         e.erase("schema");
         return writeJson(e);
       }(),
       key},
      {"sealed 27 bytes",
       withMember("sealed", JsonCoding<Bytes>::encode(Bytes(box.begin(), box.begin() + 27))), key},
      {"sealed empty", withMember("sealed", ""), key},
      {"sealed not Base64", withMember("sealed", "!!!!"), key},
      {"sealed without padding", withMember("sealed", "AAAAAA"), key},
      {"generation not a UUID", withMember("generation", "generation"), key},
      {"not JSON", toBytes("not json"), key},
      {"empty file", Bytes{}, key},
      {"array", toBytes("[]"), key},
      {"deeply nested", toBytes(std::string(100000, '[')), key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { (void)DiagnosticArchive::open(c.archive, c.key, testNow); }),
              Error::corruptData);
  }
  // Every single flipped bit of the box.
  for (std::size_t bit = 0; bit < box.size() * 8; ++bit) {
    Bytes flipped = box;
    // Bit 13, for example, is in byte 13 / 8 = 1 under the mask 1 << 5. The loop thereby covers
    // nonce, ciphertext and tag alike.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const Bytes changed = withMember("sealed", JsonCoding<Bytes>::encode(flipped));
    // Stops at the first bit that goes unnoticed, as the same defect would otherwise be reported
    // for many bits.
    ASSERT_EQ(errorOf([&] { (void)DiagnosticArchive::open(changed, key, testNow); }),
              Error::corruptData)
        << "bit " << bit;
  }
}

// Archives sealed by an independent ChaCha20-Poly1305 implementation (the fuzz seeds, made with
// Python's cryptography package): the format is the same on both sides.
TEST(DiagnosticArchiveTest, OpensArchivesSealedElsewhere) {
  // Without the variable the test fails rather than being skipped, and a path must not be built
  // from a null pointer.
  const char* source = std::getenv("TAMBERLYN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto seeds = std::filesystem::path(source) / "fuzz/corpus/fuzz_journal_archive";
  SecretBytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes.data()[i] = static_cast<std::uint8_t>(i + 1);
  // The seeds open only with this exact key, the bytes 1 to 32, and this generation, which is part
  // of the associated data. Changing either means sealing the seeds again.
  const DiagnosticJournalKey key(*Uuid::parse("6A3B1C2D-4E5F-4071-8293-A4B5C6D7E8F9"), bytes);
  EXPECT_TRUE(DiagnosticArchive::open(testing::TempFolder::readFile(seeds / "empty"), key, testNow)
                  .empty());
  // The half second shows that fractions survive between the two implementations.
  EXPECT_EQ(DiagnosticArchive::open(testing::TempFolder::readFile(seeds / "one"), key, testNow),
            (DiagnosticEntries{{819115200.5, opened}}));
  EXPECT_EQ(DiagnosticArchive::open(testing::TempFolder::readFile(seeds / "several"), key, testNow)
                .size(),
            5u);
  for (const char* name : {"flipped-tag", "flipped-text"}) {
    EXPECT_EQ(errorOf([&] {
                (void)DiagnosticArchive::open(testing::TempFolder::readFile(seeds / name), key,
                                              testNow);
              }),
              Error::corruptData)
        << name;
  }
}

TEST(DiagnosticArchiveTest, GenerationIsReadInEitherCase) {
  const auto key = journalKey();
  Json envelope = parseJson(DiagnosticArchive::seal({{testNow, opened}}, key, testNow));
  std::string lower = key.generation().text();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The box was sealed over the generation's own text, not this spelling. It opens only if the
  // envelope's value is read as a UUID and the associated data is built from the key's generation.
  envelope["generation"] = lower;
  EXPECT_EQ(DiagnosticArchive::open(writeJson(envelope), key, testNow).size(), 1u);
}

} // namespace
} // namespace tamberlyn
