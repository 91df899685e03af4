/*
 * Picks the text a failed sign-in shows: the service's own reason for a refusal when there is one,
 * otherwise a fixed message for the kind.
 */
#include "kit/screensharing/screen_sharing_client.h"

namespace tamberlyn {

ScreenSharingClient::Failure::Failure(Kind kind, std::string reason)
    : kind_(kind), reason_(std::move(reason)) {
  // Needs kind_ and reason_ already set; what() later hands out a pointer into this stored copy.
  description_ = std::string(description());
}

std::string_view ScreenSharingClient::Failure::description() const {
  switch (kind_) {
  case Kind::refused:
    return reason_.empty() ? wrongCredentialsMessage : std::string_view(reason_);
  case Kind::notAvailable:
    return sharingOffMessage;
  case Kind::unsupported:
    return noPasswordSignInMessage;
  case Kind::closed:
    return closedMessage;
  }
  return closedMessage;
}

} // namespace tamberlyn
