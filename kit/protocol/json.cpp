/*
 * Parses and writes JSON and converts its values to C++ types with strict checks. Bytes pass
 * through a depth-limited builder into a tree; the `JsonCoding` functions and the member and case
 * helpers then take typed values from that tree, and bad input ends in a `JsonDecodeError`. Whole
 * numbers share two range-checked decoders, and dates travel as seconds from the start of 2001.
 * Random identifiers come from libsodium, which is initialized on their first use.
 */
#include "kit/protocol/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sodium.h>

namespace tamberlyn {

namespace {

constexpr std::size_t maxErrorLength = 160;

// Builds the value through nlohmann's own DOM builder while counting depth, so that a deeply
// nested input is refused when it goes too deep, not after millions of nodes exist.
class DepthLimitedBuilder {
public:
  // The `false` turns off exceptions in the library's builder, so a syntax error makes the parse
  // return false and its text is kept in `error_`.
  DepthLimitedBuilder(Json& root, std::size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  // Depth is counted before the node is created. If `descend` returns false, the builder is not
  // called and the parser stops.
  bool start_object(std::size_t size) { return descend() && dom_.start_object(size); }
  bool key(Json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return descend() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    // The parser quotes the offending token, which comes from the peer: keep the description
    // short, since it may be logged.
    error_ = std::string(error.what()).substr(0, maxErrorLength);
    return dom_.parse_error(0, std::string(), error);
  }

  const std::string& error() const { return error_; }

private:
  // With a limit of 2, `[[1]]` passes and `[[[1]]]` stops at the third bracket. Siblings do not
  // add up, because the end of an object or array takes its level off again.
  bool descend() {
    if (++depth_ > maxDepth_) {
      error_ = "JSON nesting deeper than " + std::to_string(maxDepth_) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  std::string error_;
};

constexpr std::string_view wholeNumberExpected = "Expected a whole number within range";

// 2001-01-01T00:00:00Z.
constexpr SystemTime referenceDate{std::chrono::seconds(978307200)};

} // namespace

Json parseJson(ByteView bytes, std::size_t maxDepth) {
  // The parser takes a NUL byte for the end of the input and would ignore whatever follows it. A
  // raw NUL is never valid JSON (inside strings it must be escaped), so refuse it outright.
  if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
    throw JsonDecodeError("The data is not valid JSON");
  }
  Json root;
  DepthLimitedBuilder builder(root, maxDepth);
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder);
  } catch (const Json::exception& error) {
    // Exceptions thrown by the library itself become the same error type, with the same length
    // limit, so callers have one type to catch.
    throw JsonDecodeError(std::string(error.what()).substr(0, maxErrorLength));
  }
  if (!ok) {
    throw JsonDecodeError(builder.error().empty() ? "The data is not valid JSON" : builder.error());
  }
  return root;
}

Bytes writeJson(const Json& value) {
  // Writes compact JSON with non-ASCII text left unescaped. Invalid UTF-8 in a string is replaced
  // by U+FFFD, where the library's default would throw.
  return toBytes(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool JsonCoding<bool>::decode(const Json& value) {
  if (!value.is_boolean()) {
    throw JsonDecodeError("Expected a Boolean");
  }
  return value.get<bool>();
}

double JsonCoding<double>::decode(const Json& value) {
  double result = 0;
  // The library also reports unsigned numbers as integers, hence the second test. Reading 2^63 or
  // more as signed would give a negative number. Integers beyond 2^53 may be rounded to the
  // nearest double.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    result = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    result = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_float()) {
    result = value.get<double>();
  } else {
    throw JsonDecodeError("Expected a number");
  }
  if (!std::isfinite(result)) {
    throw JsonDecodeError("Expected a finite number");
  }
  return result;
}

Json JsonCoding<double>::encode(double value) {
  // The library would write NaN or infinity as `null`, which the decoder above refuses, so
  // encoding fails here instead.
  if (!std::isfinite(value)) {
    throw JsonEncodeError("A non-finite number has no JSON form");
  }
  return value;
}

std::string JsonCoding<std::string>::decode(const Json& value) {
  if (!value.is_string()) {
    throw JsonDecodeError("Expected a string");
  }
  return value.get<std::string>();
}

Bytes JsonCoding<Bytes>::decode(const Json& value) {
  if (!value.is_string()) {
    throw JsonDecodeError("Expected a Base64 string");
  }
  const auto& text = value.get_ref<const std::string&>();
  // Three bytes for every four characters, plus three to spare: eight characters reserve 9 bytes
  // and decode to at most 6. The vector is cut to the real length afterwards.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No ignored characters and no end pointer: anything but canonical padded Base64 fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw JsonDecodeError("Expected a Base64 string");
  }
  out.resize(length);
  return out;
}

Json JsonCoding<Bytes>::encode(const Bytes& value) {
  // The library's length includes the terminating NUL: three bytes need four characters and the
  // NUL, so five here and four after the `pop_back`.
  std::string text(sodium_base64_ENCODED_LEN(value.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), value.data(), value.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back(); // the terminator
  return text;
}

namespace detail {

std::int64_t decodeSigned(const Json& value, std::int64_t min, std::int64_t max) {
  std::int64_t result = 0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The comparison is made unsigned, before the cast: 2^63 converted to a signed value would
    // turn negative and could pass the lower bound.
    if (number > static_cast<std::uint64_t>(max)) {
      throw JsonDecodeError(std::string(wholeNumberExpected));
    }
    result = static_cast<std::int64_t>(number);
  } else if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // A whole number written with a fraction or an exponent (34.0, 1e2) is still whole.
    const double number = value.get<double>();
    // The upper bound is exclusive because 2^63 is a double while the largest 64-bit signed
    // integer is not. Casting a double outside the range is undefined, so this must come before
    // the cast. 34.5 fails the `trunc` test.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 ||
        number >= 0x1p63) {
      throw JsonDecodeError(std::string(wholeNumberExpected));
    }
    result = static_cast<std::int64_t>(number);
  } else {
    throw JsonDecodeError("Expected a number");
  }
  // The caller's own range is applied last, whichever way the number was stored. With a range of
  // -128 to 127, 200 and 200.0 both fail here.
  if (result < min || result > max) {
    throw JsonDecodeError(std::string(wholeNumberExpected));
  }
  return result;
}

std::uint64_t decodeUnsigned(const Json& value, std::uint64_t max) {
  std::uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) {
      throw JsonDecodeError(std::string(wholeNumberExpected));
    }
    result = static_cast<std::uint64_t>(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // -0.0 is not below zero and is accepted as 0; -1.0 and 0.5 are refused. As in the signed
    // decoder, the exclusive bound keeps the cast defined.
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number >= 0x1p64) {
      throw JsonDecodeError(std::string(wholeNumberExpected));
    }
    result = static_cast<std::uint64_t>(number);
  } else {
    throw JsonDecodeError("Expected a number");
  }
  if (result > max) {
    throw JsonDecodeError(std::string(wholeNumberExpected));
  }
  return result;
}

} // namespace detail

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    throw JsonDecodeError("Expected an object for " + std::string(what));
  }
  return value;
}

// An absent member and an explicit `null` both give a null pointer, so callers cannot tell them
// apart. The pointer refers into `object` and must not outlive it.
const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    throw JsonDecodeError("Expected an object");
  }
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

// Counts how many of the given names are present. Two known names fail, and so does none, but a
// member with an unlisted name is not counted: `{"text":{},"other":1}` still selects `text`.
SelectedCase selectCase(const Json& value, std::span<const std::string_view> caseNames) {
  if (!value.is_object()) {
    throw JsonDecodeError("Expected an object");
  }
  std::optional<std::size_t> found;
  const Json* payload = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; i < caseNames.size(); ++i) {
    const auto it = value.find(caseNames[i]);
    if (it != value.end()) {
      ++count;
      found = i;
      payload = &*it;
    }
  }
  if (count != 1) {
    throw JsonDecodeError(std::string(invalidCaseCountDescription));
  }
  // `payload` and `found` are set once the count is 1. A case whose value is `null` was counted as
  // present and is refused here.
  if (!payload->is_object()) {
    throw JsonDecodeError("Expected an object for case \"" + std::string(caseNames[*found]) + "\"");
  }
  return {*found, *payload};
}

Json makeCase(std::string_view caseName, Json payload) {
  Json object = Json::object();
  object[std::string(caseName)] = std::move(payload);
  return object;
}

double secondsSinceReferenceDate(SystemTime time) {
  const auto since = time.time_since_epoch();
  const auto reference = referenceDate.time_since_epoch();
  // Subtracting in clock ticks before converting to double keeps fractions that a difference of
  // two large doubles would lose. The start of 1970 gives -978307200.
  if (since >= SystemTime::duration::min() + reference)
    return std::chrono::duration<double>(since - reference).count();
  // So early that the exact difference would not fit the clock's count.
  return std::chrono::duration<double>(since).count() -
         std::chrono::duration<double>(reference).count();
}

SystemTime fromSecondsSinceReferenceDate(double seconds) {
  // The clock counts nanoseconds since 1970 in 64 bits (about 1677 to 2262); the reference date
  // is 31 years into that range, so the bounds are not symmetric. A second of margin keeps the
  // rounding below from reaching the edge.
  static const double earliest =
      std::chrono::duration<double>(SystemTime::min().time_since_epoch()).count() -
      std::chrono::duration<double>(referenceDate.time_since_epoch()).count() + 1.0;
  static const double latest =
      std::chrono::duration<double>(SystemTime::max().time_since_epoch()).count() -
      std::chrono::duration<double>(referenceDate.time_since_epoch()).count() - 1.0;
  // With a nanosecond clock the accepted range is about -10.2e9 to 8.2e9 seconds. This check must
  // come before the conversions below, where a larger value or NaN would not fit the clock's
  // integer.
  if (!std::isfinite(seconds) || seconds < earliest || seconds > latest) {
    throw JsonDecodeError("Expected a date within range");
  }
  // Exact from the reference date while that distance fits the clock's count; the earliest dates
  // are counted from 1970 instead.
  constexpr double offsetLimit = 9.0e9;
  // 9.0e9 seconds are 9.0e18 nanoseconds, just inside the 64-bit limit of about 9.22e18. A value
  // of -9.5e9 would overflow as an offset from 2001, but counted from 1970 it is about -8.5e9 and
  // fits.
  if (seconds >= -offsetLimit)
    return referenceDate +
           std::chrono::round<SystemTime::duration>(std::chrono::duration<double>(seconds));
  const double sinceEpoch =
      seconds + std::chrono::duration<double>(referenceDate.time_since_epoch()).count();
  return SystemTime(
      std::chrono::round<SystemTime::duration>(std::chrono::duration<double>(sinceEpoch)));
}

SystemTime JsonCoding<SystemTime>::decode(const Json& value) {
  return fromSecondsSinceReferenceDate(JsonCoding<double>::decode(value));
}

Json JsonCoding<SystemTime>::encode(SystemTime value) {
  return JsonCoding<double>::encode(secondsSinceReferenceDate(value));
}

Uuid Uuid::random() {
  // The static makes initialization run once, even with several threads calling. `sodium_init`
  // returns 1 when the library was already initialized, so any result from 0 up counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::abort(); // no usable random source
  }
  Uuid uuid;
  randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
  // Marks the value as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10. For example, 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits
  // stay random.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The fixed length also protects the `text[i + 1]` read below: the groups between hyphens have
  // 8, 4, 4, 4 and 12 digits, all even, so a pair never crosses a hyphen or the end.
  if (text.size() != 36) {
    return std::nullopt;
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  Uuid uuid;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // The digits `7` and `f` give 7 << 4 | 15, which is 0x7F. The 32 digits fill exactly the 16
    // bytes.
    uuid.bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

// Writes uppercase digits, while `parse` takes either case, so lowercase text that is parsed and
// written again comes back in uppercase.
std::string Uuid::text() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where `parse`
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

} // namespace tamberlyn
