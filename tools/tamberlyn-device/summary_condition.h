#pragma once
// `connect --until "LABEL: VALUE"`: the device stays until its summary shows a fact, so a test
// waits for an event instead of for a number of seconds.
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// A condition on the summary's text: LABEL is any label the summary prints before ": ". A whole
// number VALUE holds once the number printed after that label reaches it ("decoded frames: 5",
// "clipboard items: 1"); any other VALUE holds once it appears after the label on the same line
// ("meeting on the computer: yes").
struct SummaryCondition {
  std::string label;
  std::string value;
  std::optional<unsigned long long> atLeast;

  // Nothing when `text` is not "LABEL: VALUE" with both parts non-empty.
  static std::optional<SummaryCondition> parse(std::string_view text);
  bool heldBy(std::string_view summary) const;
};

} // namespace tamberlyn
