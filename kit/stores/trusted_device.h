#pragma once
// The host's record of one paired device, as kept in the paired-device stores and the access
// file: {"id", "name", "model", "secret" (Base64), "pairedAt" (seconds since 2001-01-01),
// "installID" (left out when unknown)}.
#include "kit/protocol/json.h"
#include "kit/runtime/secret_bytes.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

struct TrustedDevice {
  // The id the device names in its hellos; its pre-shared keys and proof key derive from it.
  std::string id;
  std::string name;
  std::string model;
  // The long-term secret shared with the device (32 bytes), made when it paired.
  SecretBytes secret;
  SystemTime pairedAt;
  // The device app's installation, when known.
  std::optional<std::string> installID;

  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// The paired devices, in the order they are kept.
using TrustedDeviceList = std::vector<TrustedDevice>;

template <> struct JsonCoding<TrustedDevice> {
  static TrustedDevice decode(const Json& value);
  static Json encode(const TrustedDevice& device);
};

// The instant a time reads back as once stored (dates are kept as a double of seconds), so a
// record made now compares equal to itself after a save and a load.
SystemTime storableTime(SystemTime time);

} // namespace tamberlyn
