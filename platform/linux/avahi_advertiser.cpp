/*
 * Publishes services over DNS-SD and keeps them published while the Avahi daemon comes and goes.
 * Publishing stores an entry in a map and tries to register it at once; if the client is not
 * running yet, the entry waits there until the client callback reports a running daemon and
 * registers the whole map. The handle given back withdraws its entry when destroyed. The client,
 * its entry groups and the map are shared between Avahi's poll thread and the callers' threads, so
 * outside callers take the poll lock first, and teardown stops the thread before freeing what its
 * callbacks use.
 */
#include "platform/linux/avahi_advertiser.h"

#include "kit/runtime/log.h"
#include "platform/linux/avahi_poll_lock.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <map>
#include <mutex>
#include <string>

namespace tamberlyn {

namespace {
const Log& log() {
  static const Log instance("advertising");
  return instance;
}
} // namespace

struct AvahiAdvertiser::Impl {
  // One live advertisement. A null group means nothing has been created for it on the current
  // client, either because no client has run yet or because the last one failed and took its
  // groups along.
  struct Entry {
    ServiceAdvertisement advertisement;
    std::string name; // changes when the name collides with another host's
    AvahiEntryGroup* group = nullptr;
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool running = false;
  // Cleared again once the daemon is reached, so each wait for a daemon is logged once.
  // reportedUnavailable is not cleared, so that error appears once in the advertiser's lifetime.
  bool reportedWaiting = false;
  bool reportedUnavailable = false;
  // A single timer, created at the first failure and re-armed for later ones. It belongs to the
  // poll, so it outlives any one client.
  AvahiTimeout* retry = nullptr;
  static constexpr unsigned clientRetryMilliseconds = 5000;
  std::map<std::size_t, Entry> entries;
  std::size_t nextID = 0;

  // Everything below runs with the poll's lock held: either on the poll thread inside a
  // callback, or from another thread between avahi_threaded_poll_lock and _unlock.
  struct Locked : AvahiPollLock {
    explicit Locked(Impl& impl) : AvahiPollLock(impl.poll) {}
  };

  // With AVAHI_CLIENT_NO_FAIL a missing daemon still yields a client, which then reports
  // AVAHI_CLIENT_CONNECTING. A null result therefore means a deeper failure, and the retry timer
  // is armed for 5000 ms from now.
  void makeClient() {
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &Impl::clientCallback, this, &error);
    if (client)
      return;
    // Without even a system bus the client cannot wait for a daemon by itself: try again later.
    if (!reportedUnavailable) {
      reportedUnavailable = true;
      log().error("DNS-SD client unavailable, not advertising for now: {}",
                  logPublic(std::string(avahi_strerror(error))));
    }
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    struct timeval when {};
    avahi_elapse_time(&when, clientRetryMilliseconds, 0);
    if (retry)
      api->timeout_update(retry, &when);
    else
      retry = api->timeout_new(api, &when, &Impl::retryClient, this);
  }

  static void retryClient(AvahiTimeout*, void* userdata) {
    auto& impl = *static_cast<Impl*>(userdata);
    // Leaves an existing client alone, since replacing it would orphan the groups that hang on it.
    if (!impl.client)
      impl.makeClient();
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto& impl = *static_cast<Impl*>(userdata);
    impl.client = c; // the first callback may come from inside avahi_client_new
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      impl.running = true;
      impl.reportedWaiting = false;
      log().info("DNS-SD daemon reached");
      for (auto& [id, entry] : impl.entries)
        impl.registerEntry(entry);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      impl.running = false;
      // The daemon's own host name is unsettled in these states. Resetting empties the groups but
      // keeps them, so registerEntry finds them empty and fills them again when the running state
      // returns.
      for (auto& [id, entry] : impl.entries)
        if (entry.group)
          avahi_entry_group_reset(entry.group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      impl.running = false;
      if (!impl.reportedWaiting) {
        impl.reportedWaiting = true;
        log().notice("no DNS-SD daemon is running; the host is not advertised until one starts");
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      impl.running = false;
      log().error("DNS-SD client failed: {}",
                  logPublic(std::string(avahi_strerror(avahi_client_errno(c)))));
      // Groups belong to the client; a new client registers everything again once it runs.
      for (auto& [id, entry] : impl.entries)
        entry.group = nullptr;
      avahi_client_free(c);
      impl.client = nullptr;
      impl.makeClient();
      break;
    }
  }

  // Finds the entry by its group pointer, because userdata carries only the Impl. A group that no
  // entry holds is ignored.
  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto& impl = *static_cast<Impl*>(userdata);
    Entry* entry = nullptr;
    for (auto& [id, candidate] : impl.entries)
      if (candidate.group == group)
        entry = &candidate;
    if (!entry)
      return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // The order matters: registerEntry returns early for a group that still has services, so the
      // group is emptied before the entry goes back in under its new name.
      impl.renameAfterCollision(*entry);
      avahi_entry_group_reset(group);
      impl.registerEntry(*entry);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log().error("advertising failed: {}", logPublic(std::string(avahi_strerror(avahi_client_errno(
                                                avahi_entry_group_get_client(group))))));
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      log().info("advertised as {} on port {}", entry->name, entry->advertisement.port);
    }
  }

  // Derives the next name from the current one, so repeated collisions count upwards: "Desk"
  // becomes "Desk #2", then "Desk #3". The advertisement keeps the name it was published with.
  void renameAfterCollision(Entry& entry) {
    char* alternative = avahi_alternative_service_name(entry.name.c_str());
    if (alternative) {
      entry.name = alternative;
      avahi_free(alternative);
    }
  }

  // Puts one entry on the network if the daemon is running, and otherwise leaves it for the next
  // running state. Calling it again for an entry already registered changes nothing.
  void registerEntry(Entry& entry) {
    if (!client || !running)
      return;
    if (!entry.group) {
      entry.group = avahi_entry_group_new(client, &Impl::groupCallback, this);
      if (!entry.group) {
        log().error("advertising failed: {}",
                    logPublic(std::string(avahi_strerror(avahi_client_errno(client)))));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(entry.group))
      return;
    AvahiStringList* txt = nullptr;
    // Each pair is prepended, so add them backwards to keep the record's order.
    const auto& pairs = entry.advertisement.txt;
    // For the pairs a, b, c this adds c, then b, then a, which leaves the list reading a, b, c.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    // A collision reported here is immediate, with a name this daemon already knows; one with
    // another host arrives later through groupCallback. Only a collision takes another turn, up to
    // ten in all; success and other errors leave the loop.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int result = avahi_entry_group_add_service_strlst(
          entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
          entry.name.c_str(), entry.advertisement.type.c_str(), nullptr, nullptr,
          entry.advertisement.port, txt);
      if (result == AVAHI_ERR_COLLISION) {
        renameAfterCollision(entry);
        continue;
      }
      if (result < 0) {
        log().error("advertising failed: {}", logPublic(std::string(avahi_strerror(result))));
      } else if (const int committed = avahi_entry_group_commit(entry.group); committed < 0) {
        log().error("advertising failed: {}", logPublic(std::string(avahi_strerror(committed))));
      }
      break;
    }
    // Adding the service does not take ownership of the list, so it is released here whatever the
    // outcome.
    avahi_string_list_free(txt);
  }

  // Takes the poll lock itself, so it must not be called from a callback on the poll thread.
  // Freeing the group is what removes the service from the network.
  void withdraw(std::size_t id) {
    Locked guard(*this);
    auto found = entries.find(id);
    if (found == entries.end())
      return;
    if (found->second.group)
      avahi_entry_group_free(found->second.group);
    entries.erase(found);
  }
};

namespace {
class AvahiHandle final : public AdvertisementHandle {
public:
  // The weak pointer lets a handle outlive its advertiser; destroying it then does nothing.
  AvahiHandle(std::weak_ptr<AvahiAdvertiser::Impl> impl, std::size_t id)
      : impl_(std::move(impl)), id_(id) {}
  ~AvahiHandle() override {
    if (auto impl = impl_.lock())
      impl->withdraw(id_);
  }

private:
  std::weak_ptr<AvahiAdvertiser::Impl> impl_;
  std::size_t id_;
};
} // namespace

AvahiAdvertiser::AvahiAdvertiser() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<AvahiAdvertiser> AvahiAdvertiser::create() {
  std::shared_ptr<AvahiAdvertiser> advertiser(new AvahiAdvertiser());
  Impl& impl = *advertiser->impl_;
  impl.poll = avahi_threaded_poll_new();
  if (!impl.poll) {
    log().error("DNS-SD poll thread unavailable, not advertising");
    return advertiser;
  }
  {
    Impl::Locked guard(impl); // not yet needed, but keeps every client call under the lock
    impl.makeClient();
  }
  // The first client is made before the thread starts, so its later events are dispatched only
  // once everything is in place.
  if (avahi_threaded_poll_start(impl.poll) < 0)
    log().error("DNS-SD poll thread did not start, not advertising");
  return advertiser;
}

AvahiAdvertiser::~AvahiAdvertiser() {
  Impl& impl = *impl_;
  if (!impl.poll)
    return;
  // Stopping joins the poll thread, so it must happen on another thread and without the lock held.
  // After it no callback can run, and the rest needs no lock. The timer and the client both use
  // the poll, so they are freed before it.
  avahi_threaded_poll_stop(impl.poll);
  if (impl.retry)
    avahi_threaded_poll_get(impl.poll)->timeout_free(impl.retry);
  impl.retry = nullptr;
  for (auto& [id, entry] : impl.entries)
    entry.group = nullptr; // freed with the client
  if (impl.client)
    avahi_client_free(impl.client);
  impl.client = nullptr;
  avahi_threaded_poll_free(impl.poll);
  impl.poll = nullptr;
  impl.entries.clear();
}

std::unique_ptr<AdvertisementHandle> AvahiAdvertiser::publish(ServiceAdvertisement advertisement) {
  Impl& impl = *impl_;
  Impl::Locked guard(impl);
  const std::size_t id = impl.nextID++;
  auto& entry = impl.entries[id];
  // The name is copied before the advertisement is moved from. Without a running daemon
  // registerEntry does nothing, yet the caller still gets a handle, and the entry is registered
  // later if a daemon appears.
  entry.name = advertisement.name;
  entry.advertisement = std::move(advertisement);
  impl.registerEntry(entry);
  return std::make_unique<AvahiHandle>(impl_, id);
}

bool AvahiAdvertiser::isConnected() const {
  // The poll thread writes this flag, so even a plain read takes the lock.
  Impl::Locked guard(*impl_);
  return impl_->running;
}

} // namespace tamberlyn
