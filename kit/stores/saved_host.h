#pragma once
// The device's record of one paired Mac, kept by the device app: {"id", "name", "deviceID",
// "secret" (Base64), "address"?, "pairedAt", "model"?, "removalRequestedAt"?}.
#include "kit/protocol/json.h"
#include "kit/runtime/secret_bytes.h"

#include <optional>
#include <string>

namespace tamberlyn {

struct SavedHost {
  std::string id; // the Mac's host id
  std::string name;
  std::string deviceID; // the paired-device id the Mac gave this device
  SecretBytes secret;   // 32 bytes
  std::optional<std::string> address;
  SystemTime pairedAt;
  std::optional<std::string> model;
  // When removal of this pairing was asked for; absent on a new record.
  std::optional<SystemTime> removalRequestedAt;

  friend bool operator==(const SavedHost&, const SavedHost&) = default;
};

template <> struct JsonCoding<SavedHost> {
  static SavedHost decode(const Json& value);
  static Json encode(const SavedHost& host);
};

} // namespace tamberlyn
