/*
 * Turns a list of journal entries into an encrypted envelope and back. Sealing runs from count and
 * date checks through JSON encoding and the cipher to a size check; opening goes the other way,
 * with the size checked before anything is parsed. The unchecked helpers do the conversion, while
 * the two public operations around them enforce the limits and turn other exceptions into
 * corruptData. Both directions build the associated data with the same function, so a change there
 * makes existing archives unreadable.
 */
#include "kit/journal/diagnostic_archive.h"

#include "kit/crypto/chacha_poly.h"

#include <cmath>
#include <string>
#include <string_view>

namespace tamberlyn {

namespace {

constexpr std::string_view associatedDataPrefix = "TamberlynDiagnosticArchive|";

using Error = DiagnosticArchiveError;

[[noreturn]] void fail(Error error) {
  throw DiagnosticArchiveException(error);
}

void checkDates(const DiagnosticEntries& entries, double now) {
  for (const auto& entry : entries) {
    if (!isValidDiagnosticDate(entry.date) ||
        !(entry.date - now <= diagnostic_limits::maxFutureSeconds)) {
      fail(Error::invalidTime);
    }
  }
}

Bytes sealUnchecked(const DiagnosticEntries& entries, const DiagnosticJournalKey& key) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    list.push_back(JsonCoding<DiagnosticEntry>::encode(entry));
  }
  const Bytes plaintext = writeJson(list);
  const Bytes box = ChaChaPoly::seal(key.bytes().view(), plaintext,
                                     DiagnosticArchive::associatedData(key.generation()));
  Json envelope = Json::object();
  writeMember(envelope, "schema", DiagnosticArchive::schema);
  writeMember(envelope, "generation", key.generation().text());
  writeMember(envelope, "sealed", box);
  return writeJson(envelope);
}

DiagnosticEntries openUnchecked(ByteView archive, const DiagnosticJournalKey& key) {
  Json envelope;
  std::uint8_t schema = 0;
  std::optional<Uuid> generation;
  Bytes box;
  try {
    envelope = parseJson(archive);
    requireObject(envelope, "archive");
    schema = readMember<std::uint8_t>(envelope, "schema");
    generation = Uuid::parse(readMember<std::string>(envelope, "generation"));
    box = readMember<Bytes>(envelope, "sealed");
  } catch (const JsonDecodeError&) {
    fail(Error::corruptData);
  }
  // The envelope's own fields are compared before the cipher runs, and a box shorter than the
  // cipher's overhead has no room for a nonce and a tag.
  if (!generation || schema != DiagnosticArchive::schema || *generation != key.generation() ||
      box.size() < ChaChaPoly::overhead) {
    fail(Error::corruptData);
  }
  const auto plaintext =
      ChaChaPoly::open(key.bytes().view(), box, DiagnosticArchive::associatedData(*generation));
  // A wrong key and an altered box end alike here, since authentication cannot tell them apart.
  if (!plaintext) {
    fail(Error::corruptData);
  }
  DiagnosticEntries entries;
  try {
    const Json list = parseJson(*plaintext);
    if (!list.is_array()) {
      fail(Error::corruptData);
    }
    // Reserves at most 8193 places, whatever the list's length. A longer list is still decoded in
    // full and then refused as tooLarge by open.
    entries.reserve(std::min(list.size(), diagnostic_limits::maxEntries + 1));
    for (const auto& item : list) {
      entries.push_back(JsonCoding<DiagnosticEntry>::decode(item));
    }
  } catch (const JsonDecodeError&) {
    fail(Error::corruptData);
  }
  return entries;
}

} // namespace

const char* DiagnosticArchiveException::what() const noexcept {
  switch (error_) {
  case Error::invalidKey:
    return "The journal key is not valid.";
  case Error::invalidTime:
    return "A journal time is out of range.";
  case Error::tooLarge:
    return "The journal is too large.";
  case Error::corruptData:
    // Leaves the switch so that the last return covers this case and a value outside the
    // enumeration.
    break;
  }
  return "The journal data is damaged.";
}

DiagnosticJournalKey::DiagnosticJournalKey(Uuid generation, SecretBytes bytes)
    : generation_(generation), bytes_(std::move(bytes)) {
  // Tests the member, because the parameter has already been moved from.
  if (bytes_.size() != byteCount) {
    fail(Error::invalidKey);
  }
}

bool isValidDiagnosticDate(double secondsSince2001) {
  return std::isfinite(secondsSince2001) && secondsSince2001 >= diagnostic_limits::earliestDate &&
         secondsSince2001 <= diagnostic_limits::latestDate;
}

Bytes DiagnosticArchive::associatedData(const Uuid& generation) {
  std::string text(associatedDataPrefix);
  text += std::to_string(schema);
  text += '|';
  text += generation.text();
  return toBytes(text);
}

Bytes DiagnosticArchive::seal(const DiagnosticEntries& entries, const DiagnosticJournalKey& key,
                              double now) {
  if (entries.size() > diagnostic_limits::maxEntries) {
    fail(Error::tooLarge);
  }
  if (!isValidDiagnosticDate(now)) {
    fail(Error::invalidTime);
  }
  checkDates(entries, now);
  Bytes archive;
  try {
    archive = sealUnchecked(entries, key);
  } catch (const DiagnosticArchiveException&) {
    throw;
  } catch (const std::exception&) {
    // The encoder or the cipher: nothing the caller can mend, reported as damaged data.
    fail(Error::corruptData);
  }
  // The final size is known only now, after JSON and Base64 have enlarged the content.
  if (archive.size() > diagnostic_limits::maxArchiveBytes) {
    fail(Error::tooLarge);
  }
  return archive;
}

DiagnosticEntries DiagnosticArchive::open(ByteView archive, const DiagnosticJournalKey& key,
                                          double now) {
  if (archive.size() > diagnostic_limits::maxArchiveBytes) {
    fail(Error::tooLarge);
  }
  if (!isValidDiagnosticDate(now)) {
    fail(Error::invalidTime);
  }
  DiagnosticEntries entries;
  try {
    entries = openUnchecked(archive, key);
  } catch (const DiagnosticArchiveException&) {
    throw;
  } catch (const std::exception&) {
    fail(Error::corruptData);
  }
  // Counted after decryption, since the envelope does not tell how many entries it holds.
  if (entries.size() > diagnostic_limits::maxEntries) {
    fail(Error::tooLarge);
  }
  checkDates(entries, now);
  return entries;
}

} // namespace tamberlyn
