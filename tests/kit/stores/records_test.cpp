/*
 * Checks how paired devices, saved hosts and Mac accounts turn into stored JSON bytes and back,
 * and how a consent binding is derived from a pairing. The record tests encode a value, compare
 * the parsed JSON with a literal, and decode it again expecting an equal value, while malformed
 * text must throw JsonDecodeError. The consent tests pass a host and an install ID to
 * MacCredentialConsent::make and compare the resulting digests. The helpers build fresh values on
 * each call, so the tests share no state and can run in any order.
 */
#include "kit/stores/mac_account.h"
#include "kit/stores/saved_host.h"
#include "kit/stores/stored_value_coding.h"
#include "kit/stores/trusted_device.h"

#include <functional>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

template <typename T> T decodeText(std::string_view text) {
  return decodeStoredValue<T>(asBytes(text));
}
// Parses the encoder's output again, so a test compares JSON values rather than exact text. Layout
// needs its own check on the raw bytes.
template <typename T> Json encodeToJson(const T& value) {
  return parseJson(encodeStoredValue(value));
}

// The bytes 0 to 31 in order. As they all differ, a swapped, repeated or lost byte changes the
// Base64 text that the tests spell out.
Bytes sequence32() {
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The baseline pairing for the host and consent tests. It leaves address, model and
// removalRequestedAt unset, so its encoding also shows that absent optionals produce no key.
SavedHost savedHost() {
  SavedHost host;
  host.id = "HOST-1";
  host.name = "Ada's Mac";
  host.deviceID = "DEV-1";
  host.secret = SecretBytes(sequence32());
  host.pairedAt = fromSecondsSinceReferenceDate(787654321.5);
  return host;
}

TEST(TrustedDeviceRecord, EncodesItsExactShapeWithBase64AndReferenceDates) {
  TrustedDevice device;
  device.id = "D1";
  device.name = "Ada's iPad";
  device.model = "iPad13,1";
  device.secret = SecretBytes(sequence32());
  device.pairedAt = fromSecondsSinceReferenceDate(787654321.5);
  const auto expected = Json::parse(R"({"id":"D1","name":"Ada's iPad","model":"iPad13,1",
      "secret":"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=","pairedAt":787654321.5})");
  EXPECT_EQ(encodeToJson(device), expected); // no "installID" key while absent
  const auto bytes = encodeStoredValue(device);
  // Parsing would hide whitespace, so this looks at the raw bytes. A space after a colon or comma
  // would raise the count above the single one in "Ada's iPad".
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), ' '), 1); // compact: only the name's space

  device.installID = "I1";
  auto withInstall = expected;
  withInstall["installID"] = "I1";
  EXPECT_EQ(encodeToJson(device), withInstall);
  EXPECT_EQ(decodeText<TrustedDevice>(withInstall.dump()), device);
}

TEST(TrustedDeviceRecord, DecodingRules) {
  // The JSON quotes are part of this constant, so it can be joined into the raw literals below as
  // a complete string value.
  const std::string secret = "\"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\"";
  // Null and missing optionals are absent, unknown keys are ignored, whole dates are fine.
  auto device = decodeText<TrustedDevice>(R"({"id":"D","name":"n","model":"m","secret":)" + secret +
                                          R"(,"pairedAt":0,"installID":null,"extra":[1]})");
  EXPECT_EQ(device.installID, std::nullopt);
  EXPECT_EQ(device.pairedAt, fromSecondsSinceReferenceDate(0));
  EXPECT_EQ(secondsSinceReferenceDate(device.pairedAt), 0.0);

  // Apart from the bare array at the end, each text is an otherwise acceptable record with one
  // defect, so a missing exception points to one rule. The wrong-typed installID matters most: an
  // optional field may be null or missing, but a number there is refused rather than read as
  // absent.
  const std::string refused[] = {
      R"({"id":"D","name":"n","model":"m","secret":)" + secret + "}", // no pairedAt
      R"({"id":"D","name":"n","model":"m","secret":)" + secret + R"(,"pairedAt":null})",
      R"({"id":"D","name":"n","model":"m","secret":)" + secret + R"(,"pairedAt":"0"})",
      R"({"id":"D","name":"n","model":"m","secret":"AAE","pairedAt":0})", // bad padding
      R"({"id":"D","name":"n","model":7,"secret":)" + secret + R"(,"pairedAt":0})",
      R"({"id":"D","name":"n","model":"m","secret":)" + secret + R"(,"pairedAt":0,"installID":1})",
      R"(["D"])",
  };
  for (const auto& text : refused) {
    EXPECT_THROW(decodeText<TrustedDevice>(text), JsonDecodeError) << text;
  }
}

TEST(TrustedDeviceRecord, StoredDatesReadBackExactly) {
  TrustedDevice device;
  device.secret = SecretBytes(sequence32());
  // Covers the reference date itself, a microsecond fraction, a moment before the reference date,
  // and a sum that binary floating point can't hold exactly.
  for (double seconds : {0.0, 787654321.123456, -31622400.75, 1e9 + 0.1}) {
    device.pairedAt = fromSecondsSinceReferenceDate(seconds);
    const auto once = decodeStoredValue<TrustedDevice>(encodeStoredValue(device));
    // The device already holds the converted time, so this compares two time points and not the
    // original double, which may have been rounded on the way in.
    EXPECT_EQ(once, device) << seconds;
    // Encoding the decoded record must give identical bytes, otherwise a load and save without
    // changes would alter the stored value.
    EXPECT_EQ(encodeStoredValue(once), encodeStoredValue(device));
  }
  // A time taken now reads back as itself once made storable.
  device.pairedAt = storableTime(std::chrono::system_clock::now());
  EXPECT_EQ(decodeStoredValue<TrustedDevice>(encodeStoredValue(device)), device);
}

TEST(TrustedDeviceRecord, EqualityCoversEveryField) {
  // Stores compare records to decide whether anything changed: a field left out of the
  // comparison would drop a real change, such as a new secret, on the floor.
  TrustedDevice a;
  a.id = "D";
  a.name = "Tablet";
  a.model = "Tablet7,1";
  a.secret = SecretBytes(sequence32());
  a.pairedAt = storableTime(std::chrono::system_clock::now());
  a.installID = "install-1";
  EXPECT_EQ(a, TrustedDevice(a));
  struct Case {
    const char* field;
    std::function<void(TrustedDevice&)> change;
  };
  // Each entry changes one field of a fully filled record. The time moves by a single microsecond,
  // so a comparison that rounds to milliseconds or seconds would be caught.
  for (const auto& c : std::vector<Case>{
           {"id", [](TrustedDevice& d) { d.id = "E"; }},
           {"name", [](TrustedDevice& d) { d.name = "Phone"; }},
           {"model", [](TrustedDevice& d) { d.model = "Phone1,1"; }},
           {"secret", [](TrustedDevice& d) { d.secret = SecretBytes(Bytes(32, 0)); }},
           {"pairedAt", [](TrustedDevice& d) { d.pairedAt += std::chrono::microseconds(1); }},
           // Absent is not the empty text.
           {"installID empty", [](TrustedDevice& d) { d.installID = ""; }},
           {"installID absent", [](TrustedDevice& d) { d.installID.reset(); }},
       }) {
    // Starts again from the unchanged record, so differences don't pile up and hide a field that
    // the comparison ignores.
    auto b = a;
    c.change(b);
    EXPECT_NE(a, b) << c.field;
  }
}

TEST(SavedHostRecord, ShapeWithOptionalFields) {
  auto host = savedHost();
  EXPECT_EQ(encodeToJson(host), Json::parse(R"({"id":"HOST-1","name":"Ada's Mac",
      "deviceID":"DEV-1","secret":"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=",
      "pairedAt":787654321.5})"));
  host.address = "192.168.1.20";
  host.model = "Mac14,2";
  host.removalRequestedAt = fromSecondsSinceReferenceDate(787654400.25);
  const auto json = encodeToJson(host);
  EXPECT_EQ(json["removalRequestedAt"], 787654400.25);
  EXPECT_EQ(json["address"], "192.168.1.20");
  EXPECT_EQ(decodeText<SavedHost>(json.dump()), host);
  EXPECT_THROW(decodeText<SavedHost>(R"({"id":"H","name":"n","secret":"","pairedAt":1})"),
               JsonDecodeError); // no deviceID
}

TEST(MacAccountRecord, ShapeAndConsent) {
  MacAccount account("ada", "pa55");
  EXPECT_EQ(encodeToJson(account), Json::parse(R"({"username":"ada","password":"pa55"})"));
  // Thirty-two 0xFF bytes encode to 42 slashes, then "8" for the last four set bits padded with
  // two zeros, then one "=".
  account.reuseConsent = MacCredentialConsent{1, Bytes(32, 0xFF)};
  const auto json = encodeToJson(account);
  EXPECT_EQ(
      json["reuseConsent"],
      Json::parse(R"({"version":1,"binding":"//////////////////////////////////////////8="})"));
  EXPECT_EQ(decodeText<MacAccount>(json.dump()), account);
  EXPECT_EQ(
      decodeText<MacAccount>(R"({"username":"a","password":"p","reuseConsent":null})").reuseConsent,
      std::nullopt);
  EXPECT_THROW(decodeText<MacAccount>(R"({"username":"a","reuseConsent":null})"), JsonDecodeError);
  // An empty object is a consent that is present but incomplete. It must be refused, not taken as
  // no consent like the null above.
  EXPECT_THROW(decodeText<MacAccount>(R"({"username":"a","password":"p","reuseConsent":{}})"),
               JsonDecodeError);
}

// Bindings computed independently with Python's hashlib and struct (">Q" lengths).
TEST(MacCredentialConsent, BindingIsSha256OverTheLabelAndLengthPrefixedFields) {
  // The second row shows that empty fields still hash to a defined value. The third has a two-byte
  // UTF-8 character, so its host ID has a length of 6 bytes, not 5 characters.
  const struct {
    const char* hostID;
    const char* deviceID;
    Bytes secret;
    const char* installID;
    const char* binding;
  } cases[] = {
      {"HOST-1", "DEV-1", sequence32(), "INSTALL-1",
       "bbf87578f361319c66650e25bfcb99cf3f608cafa7ebe900cab193583f0d602b"},
      {"", "", Bytes{}, "", "8bb2033a22561822cd684deb1e4c49c50f7be3764a3eec4db68c149d1ddd3775"},
      {"Mac \xC3\xA9", "DEV-1", Bytes(32, 0xFF), "INSTALL-1",
       "e80c63177b9e4eab47c6bdfc5e06c6c1dc3b007c8a829569e3db9f3c51d31d4e"},
  };
  for (const auto& c : cases) {
    SavedHost host = savedHost();
    host.id = c.hostID;
    host.deviceID = c.deviceID;
    host.secret = SecretBytes(c.secret);
    const auto consent = MacCredentialConsent::make(host, c.installID);
    EXPECT_EQ(consent.version, 1);
    EXPECT_EQ(hexString(consent.binding), c.binding) << c.hostID;
  }
}

TEST(MacCredentialConsent, ChangesWithEveryPartOfThePairing) {
  const auto host = savedHost();
  const auto consent = MacCredentialConsent::make(host, "INSTALL-1");
  EXPECT_EQ(MacCredentialConsent::make(host, "INSTALL-1"), consent);
  EXPECT_NE(MacCredentialConsent::make(host, "INSTALL-2"), consent);
  auto other = host;
  other.deviceID = "DEV-2";
  EXPECT_NE(MacCredentialConsent::make(other, "INSTALL-1"), consent);
  other = host;
  // Flips the lowest bit of the last secret byte, 31 to 30, so a binding that left out the end of
  // the secret would fail here.
  other.secret.data()[31] ^= 1;
  EXPECT_NE(MacCredentialConsent::make(other, "INSTALL-1"), consent);
  // Length prefixes keep field boundaries apart.
  other = host;
  // Both pairs join to "HOST-1DEV-1", so a hash over the plain concatenation would give the same
  // binding for two different pairings.
  other.id = "HOST-1D";
  other.deviceID = "EV-1";
  EXPECT_NE(MacCredentialConsent::make(other, "INSTALL-1"), consent);
  // The name and address are not part of the pairing.
  other = host;
  other.name = "Renamed";
  other.address = "10.0.0.1";
  EXPECT_EQ(MacCredentialConsent::make(other, "INSTALL-1"), consent);
}

} // namespace
} // namespace tamberlyn
