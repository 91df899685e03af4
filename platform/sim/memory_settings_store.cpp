/*
 * Keeps typed settings in a map behind one mutex. Reads go through find, which copies the value
 * out under the lock, so the typed getters inspect their copy after the lock is released; sets go
 * through put. A missing key and a value of an unsuitable type both read as nothing, and only
 * integer and number convert between types.
 */
#include "platform/sim/memory_settings_store.h"

#include <cmath>

namespace tamberlyn {

std::optional<MemorySettingsStore::Value> MemorySettingsStore::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

std::optional<bool> MemorySettingsStore::boolean(std::string_view key) const {
  const auto value = find(key);
  if (!value || !std::holds_alternative<bool>(*value))
    return std::nullopt;
  return std::get<bool>(*value);
}

std::optional<std::string> MemorySettingsStore::string(std::string_view key) const {
  const auto value = find(key);
  if (!value || !std::holds_alternative<std::string>(*value))
    return std::nullopt;
  return std::get<std::string>(*value);
}

std::optional<std::int64_t> MemorySettingsStore::integer(std::string_view key) const {
  const auto value = find(key);
  if (!value)
    return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(&*value))
    return *whole;
  if (const auto* real = std::get_if<double>(&*value)) {
    // Only a whole number that fits converts: 3.0 reads as 3, while 3.5, NaN and infinities read
    // as nothing. The lower bound, -2^63, is itself a valid int64; the upper bound, 2^63, is one
    // past the largest, so it is excluded.
    if (!std::isfinite(*real) || std::trunc(*real) != *real || *real < -9223372036854775808.0 ||
        *real >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

std::optional<double> MemorySettingsStore::number(std::string_view key) const {
  const auto value = find(key);
  if (!value)
    return std::nullopt;
  if (const auto* whole = std::get_if<std::int64_t>(&*value))
    return static_cast<double>(*whole);
  if (const auto* real = std::get_if<double>(&*value))
    return *real;
  return std::nullopt;
}

bool MemorySettingsStore::contains(std::string_view key) const {
  return find(key).has_value();
}

void MemorySettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it != values_.end())
    values_.erase(it);
  // Counts even when the key was absent.
  ++writes_;
}

std::size_t MemorySettingsStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void MemorySettingsStore::put(std::string_view key, Value value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
  ++writes_;
}

} // namespace tamberlyn
