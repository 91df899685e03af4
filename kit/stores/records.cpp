/*
 * Converts the device, host and Mac-account records to and from JSON objects, and derives the
 * consent value that ties a saved account to one pairing. Each decode first requires an object,
 * then reads the same keys its encode writes, so a renamed key has to change in both and leaves
 * documents already stored under the old one. The consent is a digest over the pairing's
 * identifying fields, stored inside the account record and rebuilt from the saved host when
 * needed.
 */
#include "kit/crypto/hash.h"
#include "kit/stores/mac_account.h"
#include "kit/stores/saved_host.h"
#include "kit/stores/stored_value_coding.h"
#include "kit/stores/trusted_device.h"

#include <cstdint>
#include <string>

namespace tamberlyn {

namespace {
constexpr std::string_view consentLabel = "tamberlyn.mac-credential-consent.v1";

// Writes the field's size as eight bytes, most significant first, then the field itself: "ab"
// becomes seven zero bytes, 02, 61, 62. The length keeps neighbouring fields apart; without it
// "ab" then "c" would hash the same as "a" then "bc".
void appendField(Bytes& out, ByteView field) {
  const auto length = static_cast<std::uint64_t>(field.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.insert(out.end(), field.begin(), field.end());
}
} // namespace

// Passes the time through the double that storage uses, so precision a double cannot hold is lost
// now and not at the first load.
SystemTime storableTime(SystemTime time) {
  return fromSecondsSinceReferenceDate(secondsSinceReferenceDate(time));
}

TrustedDevice JsonCoding<TrustedDevice>::decode(const Json& value) {
  const Json& object = requireObject(value, "TrustedDevice");
  TrustedDevice device;
  device.id = readMember<std::string>(object, "id");
  device.name = readMember<std::string>(object, "name");
  device.model = readMember<std::string>(object, "model");
  device.secret = readSecretMember(object, "secret");
  device.pairedAt = readMember<SystemTime>(object, "pairedAt");
  // Stays empty when the record has no such key; the other members are required.
  device.installID = readOptionalMember<std::string>(object, "installID");
  return device;
}

Json JsonCoding<TrustedDevice>::encode(const TrustedDevice& device) {
  Json object = Json::object();
  writeMember(object, "id", device.id);
  writeMember(object, "name", device.name);
  writeMember(object, "model", device.model);
  writeSecretMember(object, "secret", device.secret);
  writeMember(object, "pairedAt", device.pairedAt);
  writeOptionalMember(object, "installID", device.installID);
  return object;
}

SavedHost JsonCoding<SavedHost>::decode(const Json& value) {
  const Json& object = requireObject(value, "SavedHost");
  SavedHost host;
  host.id = readMember<std::string>(object, "id");
  host.name = readMember<std::string>(object, "name");
  host.deviceID = readMember<std::string>(object, "deviceID");
  host.secret = readSecretMember(object, "secret");
  // Address, model and removal time may be absent, so a record without them still loads.
  host.address = readOptionalMember<std::string>(object, "address");
  host.pairedAt = readMember<SystemTime>(object, "pairedAt");
  host.model = readOptionalMember<std::string>(object, "model");
  host.removalRequestedAt = readOptionalMember<SystemTime>(object, "removalRequestedAt");
  return host;
}

Json JsonCoding<SavedHost>::encode(const SavedHost& host) {
  Json object = Json::object();
  writeMember(object, "id", host.id);
  writeMember(object, "name", host.name);
  writeMember(object, "deviceID", host.deviceID);
  writeSecretMember(object, "secret", host.secret);
  writeOptionalMember(object, "address", host.address);
  writeMember(object, "pairedAt", host.pairedAt);
  writeOptionalMember(object, "model", host.model);
  writeOptionalMember(object, "removalRequestedAt", host.removalRequestedAt);
  return object;
}

// Hashes the label, host id, device id, pairing secret and install id with SHA-256. A change in
// one of these gives a different binding, while a new name or address for the Mac does not. The
// order and the encoding are part of the stored format: altering either makes consents saved
// earlier stop matching.
MacCredentialConsent MacCredentialConsent::make(const SavedHost& host, std::string_view installID) {
  // The label goes in without a length because it is a constant prefix; it sets this digest apart
  // from other hashes over the same fields.
  Bytes input(consentLabel.begin(), consentLabel.end());
  appendField(input, asBytes(host.id));
  appendField(input, asBytes(host.deviceID));
  appendField(input, host.secret.view());
  appendField(input, asBytes(installID));
  const auto digest = sha256(input);
  // Has to follow the hash, which reads this buffer with the pairing secret in it.
  secureWipe(input.data(), input.size());
  return MacCredentialConsent{1, Bytes(digest.begin(), digest.end())};
}

MacCredentialConsent JsonCoding<MacCredentialConsent>::decode(const Json& value) {
  const Json& object = requireObject(value, "MacCredentialConsent");
  return MacCredentialConsent{readMember<std::int64_t>(object, "version"),
                              readMember<Bytes>(object, "binding")};
}

Json JsonCoding<MacCredentialConsent>::encode(const MacCredentialConsent& consent) {
  Json object = Json::object();
  writeMember(object, "version", consent.version);
  writeMember(object, "binding", consent.binding);
  return object;
}

MacAccount::MacAccount(std::string accountName, std::string accountPassword,
                       std::optional<MacCredentialConsent> consent)
    : username(std::move(accountName)), password(std::move(accountPassword)),
      reuseConsent(std::move(consent)) {}

// The body runs before the members are destroyed, so the characters are overwritten while the
// string still owns them.
MacAccount::~MacAccount() {
  secureWipe(password.data(), password.size());
}

MacAccount JsonCoding<MacAccount>::decode(const Json& value) {
  const Json& object = requireObject(value, "MacAccount");
  return MacAccount(readMember<std::string>(object, "username"),
                    readMember<std::string>(object, "password"),
                    readOptionalMember<MacCredentialConsent>(object, "reuseConsent"));
}

Json JsonCoding<MacAccount>::encode(const MacAccount& account) {
  Json object = Json::object();
  writeMember(object, "username", account.username);
  writeMember(object, "password", account.password);
  // An account without consent is written without the key and decodes to an empty consent again,
  // so saving does not turn it into a consented one.
  writeOptionalMember(object, "reuseConsent", account.reuseConsent);
  return object;
}

} // namespace tamberlyn
