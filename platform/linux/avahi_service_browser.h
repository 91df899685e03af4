#pragma once
// Finding hosts on the local network by DNS-SD through the Avahi client library, for the device
// side: browsing a service type, with every instance resolved to an address, a port and its TXT
// record, and resolving one known instance to a host and port. The client runs on Avahi's own
// poll thread; every result is delivered on the caller's queue. Without a system bus or a daemon
// nothing is found: one log line, then browsing stays empty and resolving answers nothing at once.
#include "kit/runtime/clock.h"
#include "kit/runtime/executor.h"
#include "kit/transport/endpoint_resolver.h"
#include "kit/transport/endpoint_value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// What a host's TXT record says: its daily tag ("t"), protocol version ("v") and model ("m").
// A key that is missing, or present without "=", reads as absent.
struct HostTxtRecord {
  std::optional<std::string> tag;
  std::optional<std::string> version;
  std::optional<std::string> model;
  friend bool operator==(const HostTxtRecord&, const HostTxtRecord&) = default;
};

// Reads TXT entries (each "key=value", bytes as received, in record order) as DNS-SD defines
// them: the key ends at the first "=", keys compare without regard to case, only the first
// entry of a key counts, and an entry with an empty key is ignored.
HostTxtRecord decodeHostTxtRecord(const std::vector<std::string>& entries);

// One advertisement of a host as resolved on one interface and address family.
struct FoundHost {
  ServiceInstance instance;
  HostPort endpoint; // a numeric address one can connect to, and the port
  HostTxtRecord txt;
  friend bool operator==(const FoundHost&, const FoundHost&) = default;
};

// The hosts, in the given order, whose tag is the daily tag of `hostID` (the host id a device
// keeps from pairing) for the day of `now` or the day before or after.
std::vector<FoundHost> hostsMatching(const std::vector<FoundHost>& hosts, std::string_view hostID,
                                     WallTime now);

// `address` as a connection needs it: a link-local IPv6 address carries its interface as scope
// ("fe80::1%eth0"); every other address stays as it is.
std::string connectableAddress(std::string_view address, std::string_view interfaceName);

// Ends a browse when destroyed.
class ServiceBrowse {
public:
  virtual ~ServiceBrowse() = default;
};

class AvahiBrowser final : public ServiceResolver {
public:
  static constexpr Duration defaultResolveTimeout = std::chrono::seconds(5);

  // Never fails: without a poll thread the browser logs once and finds nothing.
  static std::shared_ptr<AvahiBrowser> create(Duration resolveTimeout = defaultResolveTimeout);
  // Stops the poll thread; browses and resolves still under way end without another report.
  ~AvahiBrowser() override;
  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;

  using FoundCallback = std::function<void(FoundHost)>;
  // Browses `type` (such as "_tamberlyn._tcp") in the default domain until the returned handle
  // is destroyed, reporting on `queue` each instance once per address it resolves to. Destroy
  // the handle on `queue` (and before the browser): nothing is reported after that.
  std::unique_ptr<ServiceBrowse> browse(const std::string& type, Executor& queue,
                                        FoundCallback onFound);

  // Resolves over IPv4 and IPv6 at once; the first address found wins. Answers nothing when
  // neither resolves within the resolve timeout. `queue` must outlive the answer.
  void resolve(const ServiceInstance& instance, Executor& queue, Completion completion) override;

  struct Impl;

private:
  AvahiBrowser();
  std::shared_ptr<Impl> impl_;
};

} // namespace tamberlyn
