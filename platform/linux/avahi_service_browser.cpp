/*
 * Finds hosts over DNS-SD and turns a service instance into an address to connect to, using one
 * Avahi client on its own poll thread. A browse starts a resolver for each announced instance and
 * posts each new result to the caller's queue until its handle is destroyed. A resolve asks over
 * IPv4 and IPv6 together and posts a single answer: the first address found, or nothing on failure
 * or timeout. Both kinds of request live in maps keyed by id and guarded by the poll lock, and the
 * client is made only when a request first needs it.
 */
#include "platform/linux/avahi_service_browser.h"

#include "kit/runtime/log.h"
#include "kit/security/host_tag.h"
#include "platform/linux/avahi_poll_lock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <map>
#include <net/if.h>
#include <set>
#include <tuple>
#include <utility>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("browsing");
  return instance;
}

// Changes only A to Z, whatever the locale, as TXT keys are ASCII and compare without case.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The entries in record order: Avahi keeps a string list last entry first.
std::vector<std::string> txtEntries(AvahiStringList* list) {
  std::vector<std::string> entries;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    const auto* text = avahi_string_list_get_text(item);
    // Built from pointer and length, so an entry with a zero byte inside is kept whole.
    entries.emplace_back(reinterpret_cast<const char*>(text), avahi_string_list_get_size(item));
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// Gives an empty string when there is no address or it cannot be printed, which callers take as no
// host.
std::string addressText(const AvahiAddress* address, AvahiIfIndex interface) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  if (!address || !avahi_address_snprint(text, sizeof text, address))
    return {};
  char name[IF_NAMESIZE] = {};
  // An unspecified interface is negative and must not reach the unsigned cast. When the interface
  // has no name, the address is returned without a scope.
  const bool named = interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name);
  return connectableAddress(text, named ? name : "");
}

} // namespace

// Reads the three known keys and ignores the rest. "T=abc" sets the tag to "abc", "t=" sets it to
// an empty string, and a bare "t" leaves it unset. Only the first equals sign splits, so "m=a=b"
// gives the model "a=b".
HostTxtRecord decodeHostTxtRecord(const std::vector<std::string>& entries) {
  HostTxtRecord record;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const auto equals = entry.find('=');
    // Without an equals sign find returns npos, and substr then takes the whole entry as the key.
    std::string key = entry.substr(0, equals);
    if (key.empty())
      continue;
    for (char& c : key)
      c = asciiLower(c);
    // The first occurrence of a key wins, even one without a value: after a bare "t", a later
    // "t=abc" is ignored.
    if (!seen.insert(key).second)
      continue;
    std::optional<std::string> value;
    if (equals != std::string::npos)
      value = entry.substr(equals + 1);
    if (key == "t")
      record.tag = std::move(value);
    else if (key == "v")
      record.version = std::move(value);
    else if (key == "m")
      record.model = std::move(value);
  }
  return record;
}

// Keeps the order of the input. A host that announced no tag can never match, and the time is
// passed on because the comparison of a tag with an ID depends on it.
std::vector<FoundHost> hostsMatching(const std::vector<FoundHost>& hosts, std::string_view hostID,
                                     WallTime now) {
  std::vector<FoundHost> matching;
  for (const auto& host : hosts)
    if (host.txt.tag && HostTag::matches(*host.txt.tag, hostID, now))
      matching.push_back(host);
  return matching;
}

// A link-local IPv6 address is ambiguous without its interface, so "fe80::1" seen on eth0 becomes
// "fe80::1%eth0". IPv4 and other IPv6 addresses come back unchanged, and so does text that already
// carries a scope, since inet_pton rejects it.
std::string connectableAddress(std::string_view address, std::string_view interfaceName) {
  std::string text(address);
  unsigned char bytes[16] = {};
  // Tests for fe80::/10, that is, the first ten bits. In febf:: the second byte masks to 0x80 and
  // passes; in fec0:: it masks to 0xc0 and does not.
  const bool linkLocal = inet_pton(AF_INET6, text.c_str(), bytes) == 1 && bytes[0] == 0xfe &&
                         (bytes[1] & 0xc0) == 0x80;
  if (linkLocal && !interfaceName.empty())
    text.append("%").append(interfaceName);
  return text;
}

struct AvahiBrowser::Impl {
  // What a browse's queued reports share with its handle: once `live` is false (set on the
  // caller's queue) a report still in the queue does nothing.
  struct Delivery {
    std::atomic<bool> live{true};
    FoundCallback onFound;
  };

  // One running browse. Its address is the userdata of its Avahi callbacks, so it is held by
  // unique_ptr and must not move while they can run. The queue is kept as a plain pointer and has
  // to outlive the browse.
  struct Browse {
    Impl* impl = nullptr;
    ::AvahiServiceBrowser* browser = nullptr;
    // Lookups still in flight. Each leaves the set when it answers; those left are freed when the
    // browse ends.
    std::set<AvahiServiceResolver*> resolvers;
    Executor* queue = nullptr;
    std::shared_ptr<Delivery> delivery;
    // Instance name, address and port already passed on. The same host seen through two interfaces
    // at one address is reported once, while its IPv4 and IPv6 addresses count as two results.
    std::set<std::tuple<std::string, std::string, std::uint16_t>> reported;
  };

  // One open resolve, also used as callback userdata. Being in the resolves map means it is still
  // unanswered.
  struct Resolve {
    Impl* impl = nullptr;
    std::size_t id = 0;
    std::vector<AvahiServiceResolver*> resolvers;
    AvahiTimeout* deadline = nullptr;
    Executor* queue = nullptr;
    Completion completion;
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool reportedUnavailable = false;
  // True only while avahi_client_new runs, so clientCallback can tell a failed creation from the
  // loss of a working client.
  bool creatingClient = false;
  Duration resolveTimeout{};
  std::size_t nextID = 0;
  std::map<std::size_t, std::unique_ptr<Browse>> browses;
  std::map<std::size_t, std::unique_ptr<Resolve>> resolves;

  // Everything below runs with the poll's lock held: on the poll thread inside a callback, or
  // from another thread between avahi_threaded_poll_lock and _unlock.
  struct Locked : AvahiPollLock {
    explicit Locked(Impl& impl) : AvahiPollLock(impl.poll) {}
  };

  // A client for this request, made on first need and again after the daemon went away.
  bool ensureClient() {
    if (client)
      return true;
    if (!poll)
      return false;
    int error = 0;
    creatingClient = true;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0),
                              &Impl::clientCallback, this, &error);
    creatingClient = false;
    if (client)
      return true;
    if (!reportedUnavailable) {
      reportedUnavailable = true;
      log().notice("DNS-SD unavailable, no host can be found: {}",
                   logPublic(std::string(avahi_strerror(error))));
    }
    return false;
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto& impl = *static_cast<Impl*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE) {
      impl.client = c; // the first callback may come from inside avahi_client_new
      return;
    }
    // Cleaning up here as well would free the client twice.
    if (impl.creatingClient)
      return; // avahi_client_new fails and frees the client itself
    log().notice("DNS-SD daemon lost: {}",
                 logPublic(std::string(avahi_strerror(avahi_client_errno(c)))));
    // Browsers and resolvers belong to the client and go with it; open resolves answer nothing.
    for (auto& [id, browse] : impl.browses) {
      browse->browser = nullptr;
      browse->resolvers.clear();
    }
    // finishResolve erases from the map, which would invalidate the iterator of a loop over it, so
    // the ids are gathered first. The resolver lists are emptied so that freeing the client is
    // what releases them.
    std::vector<std::size_t> open;
    for (auto& [id, resolve] : impl.resolves) {
      resolve->resolvers.clear();
      open.push_back(id);
    }
    for (std::size_t id : open)
      impl.finishResolve(id, std::nullopt);
    avahi_client_free(c);
    impl.client = nullptr;
  }

  // Browsing.

  std::size_t startBrowse(const std::string& type, Executor& queue,
                          std::shared_ptr<Delivery> delivery) {
    const std::size_t id = nextID++;
    // The browse is recorded even when no client or browser could be made. The caller gets a
    // handle all the same, and ending it finds an entry with nothing to free.
    auto browse = std::make_unique<Browse>();
    browse->impl = this;
    browse->queue = &queue;
    browse->delivery = std::move(delivery);
    if (ensureClient()) {
      browse->browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  type.c_str(), nullptr, AvahiLookupFlags(0),
                                                  &Impl::browseCallback, browse.get());
      if (!browse->browser)
        log().error("cannot browse for hosts: {}",
                    logPublic(std::string(avahi_strerror(avahi_client_errno(client)))));
    }
    browses.emplace(id, std::move(browse));
    return id;
  }

  // Resolvers go before the browse is erased, because their callbacks point at it. An unknown id
  // is ignored.
  void endBrowse(std::size_t id) {
    auto found = browses.find(id);
    if (found == browses.end())
      return;
    Browse& browse = *found->second;
    for (auto* resolver : browse.resolvers)
      avahi_service_resolver_free(resolver);
    if (browse.browser)
      avahi_service_browser_free(browse.browser);
    browses.erase(found);
  }

  static void browseCallback(::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type,
                             const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto& browse = *static_cast<Browse*>(userdata);
    Impl& impl = *browse.impl;
    if (event == AVAHI_BROWSER_FAILURE) {
      if (impl.client)
        log().error("browsing for hosts failed: {}",
                    logPublic(std::string(avahi_strerror(avahi_client_errno(impl.client)))));
      return;
    }
    // Only new instances matter here; removals and the end-of-cache notices are passed over.
    if (event != AVAHI_BROWSER_NEW || !impl.client)
      return;
    // Each family is resolved over its own transport, so an IPv4-only network still answers.
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(impl.client, interface, protocol, name, type, domain, protocol,
                                   AvahiLookupFlags(0), &Impl::browseResolved, &browse);
    // The resolver is remembered so that ending the browse early can cancel it.
    if (resolver)
      browse.resolvers.insert(resolver);
  }

  static void browseResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                             AvahiResolverEvent event, const char* name, const char* type,
                             const char* domain, const char*, const AvahiAddress* address,
                             std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                             void* userdata) {
    auto& browse = *static_cast<Browse*>(userdata);
    // Each resolver is used for one event and then freed, so later changes to the record are not
    // followed. What is needed from it has been copied into the host by then.
    browse.resolvers.erase(resolver);
    std::optional<FoundHost> host;
    if (event == AVAHI_RESOLVER_FOUND)
      host = found(interface, name, type, domain, address, port, txt);
    avahi_service_resolver_free(resolver);
    if (!host)
      return;
    // The set lasts as long as the browse, so a repeated announcement of the same name, address
    // and port stays silent.
    if (!browse.reported.emplace(host->instance.name, host->endpoint.host, host->endpoint.port)
             .second)
      return;
    // The callback runs on the caller's queue and not under the poll lock, so it may start or end
    // browses. The task holds its own share of the delivery, which keeps the callback alive even
    // if the handle is destroyed from within it.
    browse.queue->post([delivery = browse.delivery, host = std::move(*host)]() mutable {
      if (delivery->live.load())
        delivery->onFound(std::move(host));
    });
  }

  // Shared by browsing and resolving. Copies all it needs out of Avahi's arguments, and gives
  // nothing without a usable address, a name and a type. A missing domain becomes "local".
  static std::optional<FoundHost> found(AvahiIfIndex interface, const char* name, const char* type,
                                        const char* domain, const AvahiAddress* address,
                                        std::uint16_t port, AvahiStringList* txt) {
    std::string host = addressText(address, interface);
    if (host.empty() || !name || !type)
      return std::nullopt;
    return FoundHost{ServiceInstance{name, type, domain ? domain : "local"},
                     HostPort{std::move(host), port}, decodeHostTxtRecord(txtEntries(txt))};
  }

  // Resolving one instance.

  void startResolve(const ServiceInstance& instance, Executor& queue, Completion completion) {
    // The request enters the map before anything can fail, so every way out goes through
    // finishResolve and the completion is posted to the queue, never called from here.
    const std::size_t id = nextID++;
    auto resolve = std::make_unique<Resolve>();
    resolve->impl = this;
    resolve->id = id;
    resolve->queue = &queue;
    resolve->completion = std::move(completion);
    Resolve& request = *resolve;
    resolves.emplace(id, std::move(resolve));
    if (!ensureClient()) {
      finishResolve(id, std::nullopt);
      return;
    }
    // A null domain asks Avahi for its default one.
    const char* domain = instance.domain.empty() ? nullptr : instance.domain.c_str();
    for (AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
      AvahiServiceResolver* resolver = avahi_service_resolver_new(
          client, AVAHI_IF_UNSPEC, family, instance.name.c_str(), instance.type.c_str(), domain,
          family, AvahiLookupFlags(0), &Impl::resolved, &request);
      // One family may fail to start; the request goes on with the other and gives up only if
      // neither did.
      if (resolver)
        request.resolvers.push_back(resolver);
    }
    if (request.resolvers.empty()) {
      log().error("cannot resolve a host: {}",
                  logPublic(std::string(avahi_strerror(avahi_client_errno(client)))));
      finishResolve(id, std::nullopt);
      return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    struct timeval when {};
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(resolveTimeout).count();
    // Part milliseconds are dropped and a negative timeout counts as zero, so 2500 microseconds
    // wait 2 ms and -1 ms expires at once.
    avahi_elapse_time(&when, static_cast<unsigned>(std::max<std::int64_t>(milliseconds, 0)), 0);
    request.deadline = api->timeout_new(api, &when, &Impl::resolveDeadline, &request);
  }

  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                       AvahiResolverEvent event, const char* name, const char* type,
                       const char* domain, const char*, const AvahiAddress* address,
                       std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                       void* userdata) {
    auto& request = *static_cast<Resolve*>(userdata);
    std::optional<FoundHost> host;
    if (event == AVAHI_RESOLVER_FOUND)
      host = found(interface, name, type, domain, address, port, txt);
    // The resolver leaves the list before it is freed, or finishResolve would free it again. The
    // list then tells whether anyone can still answer: if IPv6 fails first, the IPv4 lookup
    // remains and the request waits; if that fails too, the list is empty and the answer is
    // nothing.
    std::erase(request.resolvers, resolver);
    avahi_service_resolver_free(resolver);
    // One family failing leaves the other to answer.
    if (host)
      request.impl->finishResolve(request.id, host->endpoint);
    else if (request.resolvers.empty())
      request.impl->finishResolve(request.id, std::nullopt);
  }

  static void resolveDeadline(AvahiTimeout*, void* userdata) {
    // finishResolve destroys the request, so nothing may touch it afterwards. The same holds in
    // the resolved callback.
    auto& request = *static_cast<Resolve*>(userdata);
    request.impl->finishResolve(request.id, std::nullopt);
  }

  // The one answer of a resolve: its lookups end and the completion goes to the caller's queue.
  void finishResolve(std::size_t id, std::optional<HostPort> answer) {
    auto found = resolves.find(id);
    if (found == resolves.end())
      return;
    // Taking the request out of the map first makes the answer happen once: a later call with this
    // id finds nothing and returns. Freeing the other resolver and the deadline stops callbacks
    // that would point at the destroyed request.
    std::unique_ptr<Resolve> request = std::move(found->second);
    resolves.erase(found);
    for (auto* resolver : request->resolvers)
      avahi_service_resolver_free(resolver);
    if (request->deadline && poll)
      avahi_threaded_poll_get(poll)->timeout_free(request->deadline);
    request->queue->post([completion = std::move(request->completion),
                          answer = std::move(answer)]() mutable { completion(std::move(answer)); });
  }
};

namespace {
class AvahiBrowse final : public ServiceBrowse {
public:
  AvahiBrowse(std::weak_ptr<AvahiBrowser::Impl> impl, std::size_t id,
              std::shared_ptr<AvahiBrowser::Impl::Delivery> delivery)
      : impl_(std::move(impl)), id_(id), delivery_(std::move(delivery)) {}
  ~AvahiBrowse() override {
    // Set before the lock is taken and even when the browser is already gone, so reports still
    // waiting in the queue are dropped either way. Destroying the handle on that same queue
    // guarantees no report after it.
    delivery_->live.store(false);
    if (auto impl = impl_.lock()) {
      // Taking the lock here means the handle must not be destroyed on the poll thread.
      AvahiBrowser::Impl::Locked guard(*impl);
      impl->endBrowse(id_);
    }
  }
  AvahiBrowse(const AvahiBrowse&) = delete;
  AvahiBrowse& operator=(const AvahiBrowse&) = delete;

private:
  std::weak_ptr<AvahiBrowser::Impl> impl_;
  std::size_t id_;
  std::shared_ptr<AvahiBrowser::Impl::Delivery> delivery_;
};
} // namespace

AvahiBrowser::AvahiBrowser() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<AvahiBrowser> AvahiBrowser::create(Duration resolveTimeout) {
  std::shared_ptr<AvahiBrowser> browser(new AvahiBrowser());
  Impl& impl = *browser->impl_;
  impl.resolveTimeout = resolveTimeout;
  impl.poll = avahi_threaded_poll_new();
  // A poll whose thread did not start is freed and set to null, so that case and a failed
  // allocation look alike from then on. Requests are still accepted: a browse finds nothing and a
  // resolve answers nothing.
  if (impl.poll && avahi_threaded_poll_start(impl.poll) < 0) {
    avahi_threaded_poll_free(impl.poll);
    impl.poll = nullptr;
  }
  if (!impl.poll) {
    impl.reportedUnavailable = true;
    log().error("DNS-SD poll thread unavailable, no host can be found");
  }
  return browser;
}

AvahiBrowser::~AvahiBrowser() {
  Impl& impl = *impl_;
  if (!impl.poll)
    return;
  // Stopping waits for the poll thread, so it must be called from another thread without the lock.
  // The client goes before the poll it is attached to, and the maps are cleared last because
  // Avahi's objects point into them until they are freed.
  avahi_threaded_poll_stop(impl.poll);
  // The client frees its browsers and resolvers; the deadlines go with the poll.
  if (impl.client)
    avahi_client_free(impl.client);
  impl.client = nullptr;
  avahi_threaded_poll_free(impl.poll);
  impl.poll = nullptr;
  impl.browses.clear();
  impl.resolves.clear();
}

std::unique_ptr<ServiceBrowse> AvahiBrowser::browse(const std::string& type, Executor& queue,
                                                    FoundCallback onFound) {
  auto delivery = std::make_shared<Impl::Delivery>();
  delivery->onFound = std::move(onFound);
  // The lock is held until the browse is in the map, so its first callback cannot run before then.
  Impl::Locked guard(*impl_);
  const std::size_t id = impl_->startBrowse(type, queue, delivery);
  return std::make_unique<AvahiBrowse>(impl_, id, std::move(delivery));
}

void AvahiBrowser::resolve(const ServiceInstance& instance, Executor& queue,
                           Completion completion) {
  // The instance is needed only during this call; Avahi gets its strings before it returns.
  Impl::Locked guard(*impl_);
  impl_->startResolve(instance, queue, std::move(completion));
}

} // namespace tamberlyn
