#pragma once
// The system's requests to activate or deactivate a system extension (the virtual camera), and
// how it answers them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Two versions of a system extension, as its bundle names them.
struct SystemExtensionVersions {
  std::string bundleVersion;
  std::string bundleShortVersion;
  friend bool operator==(const SystemExtensionVersions&, const SystemExtensionVersions&) = default;
};

// A system extension request's failure: the error's domain, code and localized description.
struct SystemExtensionError {
  static constexpr std::string_view systemExtensionDomain = "OSSystemExtensionErrorDomain";
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  friend bool operator==(const SystemExtensionError&, const SystemExtensionError&) = default;
};

// Submits activation and deactivation requests for a system extension; the system answers
// through the delegate, always on the main queue. One request may answer more than once
// (approval needed, then finished).
class SystemExtensionRequests {
public:
  enum class Result { completed, willCompleteAfterReboot };
  enum class ReplacementAction { cancel, replace };
  struct Delegate {
    // An extension is active: keep it (cancel) or replace it with the app's.
    std::function<ReplacementAction(const SystemExtensionVersions& active,
                                    const SystemExtensionVersions& replacement)>
        actionForReplacing;
    std::function<void()> needsUserApproval;
    std::function<void(Result)> finished;
    std::function<void(const SystemExtensionError&)> failed;
  };
  virtual ~SystemExtensionRequests() = default;
  virtual void activate(std::string_view identifier, Delegate delegate) = 0;
  virtual void deactivate(std::string_view identifier, Delegate delegate) = 0;
};

} // namespace tamberlyn
