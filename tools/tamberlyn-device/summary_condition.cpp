/*
 * Splits "LABEL: VALUE" text into a condition, then tests summaries against it. Parsing settles
 * whether the value is compared as a number or searched for as text.
 */
#include "tools/tamberlyn-device/summary_condition.h"

#include <charconv>

namespace tamberlyn {

std::optional<SummaryCondition> SummaryCondition::parse(std::string_view text) {
  // The last ": " splits, so "a: b: 3" gives label "a: b" and value "3".
  const auto colon = text.rfind(": ");
  if (colon == std::string_view::npos || colon == 0 || colon + 2 >= text.size())
    return std::nullopt;
  SummaryCondition condition{std::string(text.substr(0, colon)),
                             std::string(text.substr(colon + 2)), std::nullopt};
  unsigned long long number = 0;
  const auto& value = condition.value;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits must fill the whole value: "5 frames", or a number too large for the type, stays a text
  // condition.
  if (error == std::errc() && end == value.data() + value.size())
    condition.atLeast = number;
  return condition;
}

bool SummaryCondition::heldBy(std::string_view summary) const {
  const std::string key = label + ": ";
  for (std::size_t at = summary.find(key); at != std::string_view::npos;
       at = summary.find(key, at + 1)) {
    // The label starts a line or follows ", ", so "items: 1" never matches "clipboard items: 1".
    if (at != 0 && summary[at - 1] != '\n' && !(at >= 2 && summary.substr(at - 2, 2) == ", "))
      continue;
    const auto start = at + key.size();
    const auto lineEnd = summary.find('\n', start);
    const auto rest = summary.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (atLeast) {
      unsigned long long shown = 0;
      // Only leading digits count, so "5/10" reads as 5.
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), shown);
      if (error == std::errc() && end != rest.data() && shown >= *atLeast)
        return true;
      // Skips the text search, where "0 of 1" would satisfy a wanted 1.
      continue;
    }
    if (rest.find(value) != std::string_view::npos)
      return true;
  }
  return false;
}

} // namespace tamberlyn
