#pragma once
// How a store turns its value into one JSON document and back: through the strict JSON layer's
// `JsonCoding<T>`, with ordered lists of records as JSON arrays in list order.
#include "kit/protocol/json.h"
#include "kit/runtime/secret_bytes.h"

#include <vector>

namespace tamberlyn {

template <typename T> struct StoredValueCoding {
  static T decode(const Json& value) { return JsonCoding<T>::decode(value); }
  static Json encode(const T& value) { return JsonCoding<T>::encode(value); }
};

template <typename T> struct StoredValueCoding<std::vector<T>> {
  static std::vector<T> decode(const Json& value) {
    if (!value.is_array())
      throw JsonDecodeError("Expected an array");
    std::vector<T> list;
    list.reserve(value.size());
    for (const auto& element : value)
      list.push_back(StoredValueCoding<T>::decode(element));
    return list;
  }
  static Json encode(const std::vector<T>& list) {
    Json array = Json::array();
    for (const auto& element : list)
      array.push_back(StoredValueCoding<T>::encode(element));
    return array;
  }
};

// A stored document's bytes, as the stores write them: compact JSON.
template <typename T> Bytes encodeStoredValue(const T& value) {
  return writeJson(StoredValueCoding<T>::encode(value));
}

// Decodes a stored document. Throws JsonDecodeError for bad JSON or a wrong shape.
template <typename T> T decodeStoredValue(ByteView bytes) {
  return StoredValueCoding<T>::decode(parseJson(bytes));
}

// Secrets in records travel as Base64 like any byte string; the decoded copy is wiped.
inline SecretBytes readSecretMember(const Json& object, std::string_view key) {
  Bytes bytes = readMember<Bytes>(object, key);
  return SecretBytes::adopt(bytes);
}
inline void writeSecretMember(Json& object, std::string_view key, const SecretBytes& secret) {
  Bytes bytes = secret.exposeCopy();
  writeMember(object, key, bytes);
  secureWipe(bytes.data(), bytes.size());
}

} // namespace tamberlyn
