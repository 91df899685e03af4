#pragma once
// A system that records each extension request and answers only when the test says so, through
// the delegate of the latest request (answers come on the caller's thread, standing in for the
// main queue).
#include "platform/system_extension_requests.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class SimSystemExtensionRequests final : public SystemExtensionRequests {
public:
  struct Request {
    std::string identifier;
    bool activation = true;
  };
  std::vector<Request> requests;

  void activate(std::string_view identifier, Delegate delegate) override {
    requests.push_back({std::string(identifier), true});
    delegate_ = std::move(delegate);
  }
  void deactivate(std::string_view identifier, Delegate delegate) override {
    requests.push_back({std::string(identifier), false});
    delegate_ = std::move(delegate);
  }

  // The system's answers to the latest request.
  std::optional<ReplacementAction> askReplacement(const SystemExtensionVersions& active,
                                                  const SystemExtensionVersions& replacement) {
    if (!delegate_.actionForReplacing)
      return std::nullopt;
    return delegate_.actionForReplacing(active, replacement);
  }
  void needApproval() {
    if (delegate_.needsUserApproval)
      delegate_.needsUserApproval();
  }
  void finish(Result result) {
    if (delegate_.finished)
      delegate_.finished(result);
  }
  void fail(const SystemExtensionError& error) {
    if (delegate_.failed)
      delegate_.failed(error);
  }
  // The system's own answer to a replacement it was told to cancel.
  static SystemExtensionError requestCanceled() {
    return {std::string(SystemExtensionError::systemExtensionDomain), 11, "Request canceled"};
  }

private:
  Delegate delegate_;
};

} // namespace tamberlyn
