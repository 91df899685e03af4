// Decodes arbitrary bytes as the journal key's keychain record. Only the decoder's error or the
// store's `corruptKey` may escape; a record that validates is a 32-byte key and survives a round
// trip unchanged.
#include "kit/journal/diagnostic_key_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Record = DiagnosticKeyStore::Record;
  std::optional<Record> record;
  try {
    record = decodeStoredValue<Record>(ByteView(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const Record again = decodeStoredValue<Record>(encodeStoredValue(*record));
  if (again.schema != record->schema || !(again.generation == record->generation) ||
      !(again.bytes == record->bytes))
    std::abort();
  try {
    const auto key = DiagnosticKeyStore::validate(*record);
    if (key.bytes().size() != DiagnosticJournalKey::byteCount || record->schema != 1)
      std::abort();
  } catch (const DiagnosticKeyStoreException& error) {
    if (error.error() != DiagnosticKeyStoreError::corruptKey)
      std::abort();
  }
  return 0;
}
