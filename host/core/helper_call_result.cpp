/*
 * Turns the outcome of a helper call into text: a fixed sentence for people, chosen by kind and
 * then by failure, and a compact form for logs that keeps the exact failure name.
 */
#include "host/core/helper_call_result.h"

namespace tamberlyn {

std::string_view helperCallFailureName(HelperCallFailure failure) {
  switch (failure) {
  case HelperCallFailure::unavailable:
    return "unavailable";
  case HelperCallFailure::identity:
    return "identity";
  case HelperCallFailure::interrupted:
    return "interrupted";
  case HelperCallFailure::invalidated:
    return "invalidated";
  case HelperCallFailure::invalidReply:
    return "invalidReply";
  case HelperCallFailure::incompatible:
    return "incompatible";
  case HelperCallFailure::timedOut:
    return "timedOut";
  case HelperCallFailure::reportedFailure:
    return "reportedFailure";
  case HelperCallFailure::cancelled:
    return "cancelled";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unavailable";
}

std::optional<std::string> HelperCallResult::message() const {
  switch (kind) {
  case Kind::acknowledged:
    return std::nullopt;
  // The failure is ignored here: whatever the cause, the request may have run, so no sentence
  // saying it wasn't sent may be used.
  case Kind::unconfirmed:
    return std::string(unconfirmedMessage);
  case Kind::notSent:
    switch (failure) {
    case HelperCallFailure::invalidReply:
    case HelperCallFailure::incompatible:
      return std::string(unverifiedReplyMessage);
    case HelperCallFailure::identity:
      return std::string(identityMessage);
    case HelperCallFailure::cancelled:
      return std::string(cancelledMessage);
    // Takes unavailable, interrupted, invalidated, timedOut and reportedFailure, so
    // notSent(timedOut) reads as the service not being available; only describe tells these apart.
    default:
      return std::string(unavailableMessage);
    }
  }
  return std::string(unavailableMessage);
}

std::string describe(const HelperCallResult& result) {
  switch (result.kind) {
  case HelperCallResult::Kind::acknowledged:
    return "acknowledged";
  case HelperCallResult::Kind::notSent:
    return "notSent(" + std::string(helperCallFailureName(result.failure)) + ")";
  case HelperCallResult::Kind::unconfirmed:
    return "unconfirmed(" + std::string(helperCallFailureName(result.failure)) + ")";
  }
  return "?";
}

} // namespace tamberlyn
