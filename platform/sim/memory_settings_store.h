#pragma once
// Settings held in memory, with the same typed-read rules as the file store; for tests and for
// processes that must not touch the user's files.
#include "platform/settings_store.h"

#include <map>
#include <mutex>
#include <variant>

namespace tamberlyn {

class MemorySettingsStore final : public SettingsStore {
public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;

  std::optional<bool> boolean(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<std::int64_t> integer(std::string_view key) const override;
  std::optional<double> number(std::string_view key) const override;
  bool contains(std::string_view key) const override;

  void setBoolean(std::string_view key, bool value) override { put(key, value); }
  void setString(std::string_view key, std::string_view value) override {
    put(key, std::string(value));
  }
  void setInteger(std::string_view key, std::int64_t value) override { put(key, value); }
  void setNumber(std::string_view key, double value) override { put(key, value); }
  void remove(std::string_view key) override;

  // How many writes (sets and removals) the store has seen; tests check that a value was stored.
  std::size_t writeCount() const;

private:
  void put(std::string_view key, Value value);
  std::optional<Value> find(std::string_view key) const;

  mutable std::mutex mutex_;
  std::map<std::string, Value, std::less<>> values_;
  std::size_t writes_ = 0;
};

} // namespace tamberlyn
