#pragma once
// The strict JSON layer every wire record goes through. nlohmann/json parses and writes; this layer
// decides what a value may look like, so that what we read is exactly what the peer's default JSON
// coder writes and what we write is what it reads:
//   - integers: a whole JSON number within the field type's range; 34.0 and 1e2 are whole and
//     accepted, 0.5, true and "1" are refused;
//   - doubles: any finite JSON number; a non-finite double cannot be written;
//   - Booleans: only true and false;
//   - bytes: standard padded Base64 (strict on read: no whitespace, no missing padding);
//   - optionals: a missing key and null both read as absent; an absent value is left out on write;
//   - raw-value enumerations: exactly the raw text or number;
//   - enumerations with payloads: an object with exactly one member named after a known case;
//   - unknown keys are ignored at every level;
//   - nesting deeper than `maxJsonDepth` is refused while parsing, before the value is built.
// Every decoding failure is a `JsonDecodeError`; every encoding failure a `JsonEncodeError`.
// Callers that run on a queue catch them at that boundary and pass a value on.
#include "kit/runtime/bytes.h"

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

using Json = nlohmann::json;

// A value that is not what the reader expects: bad JSON, wrong shape, type or range.
class JsonDecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A value that has no JSON form (a non-finite double).
class JsonEncodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The peer's decoder refuses deeper nesting; none of our messages comes near it.
inline constexpr std::size_t maxJsonDepth = 512;

// The failure of an enumeration with payloads whose object names zero or several known cases.
inline constexpr std::string_view invalidCaseCountDescription =
    "Invalid number of keys found, expected one.";

// Parses untrusted bytes. Throws JsonDecodeError on bad syntax, trailing data, invalid UTF-8 or
// nesting deeper than `maxDepth` (checked as the parser descends, before anything deep is built).
Json parseJson(ByteView bytes, std::size_t maxDepth = maxJsonDepth);

// Writes compact JSON. Invalid UTF-8 in strings is replaced by U+FFFD rather than failing.
Bytes writeJson(const Json& value);

// ---- Value coding -------------------------------------------------------------------------
// JsonCoding<T> turns one value into JSON and back. Specialized below for the scalar types and by
// every record next to its declaration: `static T decode(const Json&)`, `static Json encode(const
// T&)`.
template <typename T> struct JsonCoding;

template <> struct JsonCoding<bool> {
  static bool decode(const Json& value);
  static Json encode(bool value) { return value; }
};

template <> struct JsonCoding<double> {
  static double decode(const Json& value);
  static Json encode(double value); // throws JsonEncodeError when not finite
};

template <> struct JsonCoding<std::string> {
  static std::string decode(const Json& value);
  static Json encode(const std::string& value) { return value; }
};

// Bytes as standard padded Base64.
template <> struct JsonCoding<Bytes> {
  static Bytes decode(const Json& value);
  static Json encode(const Bytes& value);
};

namespace detail {
std::int64_t decodeSigned(const Json& value, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(const Json& value, std::uint64_t max);
} // namespace detail

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct JsonCoding<T> {
  static T decode(const Json& value) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::decodeSigned(value, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(detail::decodeUnsigned(value, std::numeric_limits<T>::max()));
    }
  }
  static Json encode(T value) { return value; }
};

// Declares the JsonCoding of a record or enumeration whose coding lives in a .cpp file.
#define TAMBERLYN_JSON_CODING(Type)                                                                \
  template <> struct JsonCoding<Type> {                                                            \
    static Type decode(const Json& value);                                                         \
    static Json encode(const Type& value);                                                         \
  }

// ---- Objects --------------------------------------------------------------------------------
// Throws unless `value` is a JSON object; `what` names it in the description.
const Json& requireObject(const Json& value, std::string_view what);

// The member `key` of `object`, or nullptr when it is missing or null.
const Json* findMember(const Json& object, std::string_view key);

// Reads a required member; a missing key or null fails. Errors name the key.
template <typename T> T readMember(const Json& object, std::string_view key) {
  const Json* member = findMember(object, key);
  if (member == nullptr) {
    throw JsonDecodeError("Missing value for key \"" + std::string(key) + "\"");
  }
  try {
    return JsonCoding<T>::decode(*member);
  } catch (const JsonDecodeError& error) {
    throw JsonDecodeError(std::string(key) + ": " + error.what());
  }
}

// Reads a member that may be absent: missing and null both give nullopt.
template <typename T>
std::optional<T> readOptionalMember(const Json& object, std::string_view key) {
  if (findMember(object, key) == nullptr) {
    return std::nullopt;
  }
  return readMember<T>(object, key);
}

template <typename T> void writeMember(Json& object, std::string_view key, const T& value) {
  object[std::string(key)] = JsonCoding<T>::encode(value);
}

// Leaves the key out when the value is absent.
template <typename T>
void writeOptionalMember(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) {
    writeMember(object, key, *value);
  }
}

// ---- Enumerations ---------------------------------------------------------------------------
// A raw-text enumeration: `fromRaw` maps the exact text to a case or gives nullopt.
template <typename E>
E decodeRawText(const Json& value, std::optional<E> (*fromRaw)(std::string_view)) {
  if (auto result = fromRaw(JsonCoding<std::string>::decode(value))) {
    return *result;
  }
  // The peer's text stays out of the description: it may be long, and descriptions get logged.
  throw JsonDecodeError("Unknown raw value");
}

// The case of an enumeration with payloads: the index in `caseNames` of the one member of `value`
// whose name is a known case, and that member's value, which must itself be an object. Members
// with other names are ignored. Zero or several known cases fail with
// `invalidCaseCountDescription`.
struct SelectedCase {
  std::size_t index;
  const Json& payload;
};
SelectedCase selectCase(const Json& value, std::span<const std::string_view> caseNames);

// Builds {"<caseName>": payload}.
Json makeCase(std::string_view caseName, Json payload = Json::object());

// ---- Dates and identifiers ------------------------------------------------------------------
// Dates travel as a double of seconds since 2001-01-01T00:00:00Z (not the Unix epoch).
using SystemTime = std::chrono::system_clock::time_point;
double secondsSinceReferenceDate(SystemTime time);
SystemTime fromSecondsSinceReferenceDate(double seconds); // throws JsonDecodeError when unusable
template <> struct JsonCoding<SystemTime> {
  static SystemTime decode(const Json& value);
  static Json encode(SystemTime value);
};

// A UUID as 16 raw bytes. Its text form is the standard 36-character one, written upper-case;
// parsing accepts either case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random(); // version 4
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

} // namespace tamberlyn
