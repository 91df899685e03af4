#pragma once
// How a call to the privileged helper ended, as its callers learn it: surely not sent, sent but
// not confirmed (the helper may have acted), or acknowledged. Callers show `message()`; the
// helper's own failure sentence is never passed on.
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

enum class HelperCallFailure {
  unavailable,
  identity,
  interrupted,
  invalidated,
  invalidReply,
  incompatible,
  timedOut,
  reportedFailure,
  cancelled,
};

std::string_view helperCallFailureName(HelperCallFailure failure);

struct HelperCallResult {
  enum class Kind { notSent, unconfirmed, acknowledged };

  Kind kind = Kind::acknowledged;
  // Why, for notSent and unconfirmed.
  HelperCallFailure failure = HelperCallFailure::unavailable;

  static HelperCallResult notSent(HelperCallFailure why) { return {Kind::notSent, why}; }
  static HelperCallResult unconfirmed(HelperCallFailure why) { return {Kind::unconfirmed, why}; }
  static HelperCallResult acknowledged() { return {Kind::acknowledged, {}}; }

  // The sentence the callers show; nothing for acknowledged.
  std::optional<std::string> message() const;

  friend bool operator==(const HelperCallResult& a, const HelperCallResult& b) {
    return a.kind == b.kind && (a.kind == Kind::acknowledged || a.failure == b.failure);
  }

  static constexpr std::string_view unverifiedReplyMessage =
      "Tamberlyn couldn't verify a compatible reply from the system service. The request wasn't "
      "sent. Review Restart & Login on this computer.";
  static constexpr std::string_view identityMessage =
      "Tamberlyn and its system service couldn't verify each other. Review Restart & Login on "
      "this computer. The request wasn't sent.";
  static constexpr std::string_view cancelledMessage =
      "The request was cancelled before it was sent.";
  static constexpr std::string_view unavailableMessage =
      "The system service wasn't available. The request wasn't sent. Review Restart & Login on "
      "this computer.";
  static constexpr std::string_view unconfirmedMessage =
      "The system service didn't confirm the request. It may have run. Check this computer before "
      "trying again.";
};

// "notSent(timedOut)", "acknowledged": for logs and test names.
std::string describe(const HelperCallResult& result);

} // namespace tamberlyn
