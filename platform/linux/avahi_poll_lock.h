#pragma once
// Holds an Avahi threaded poll's lock for one scope. Every call into an Avahi client from outside
// the poll's own thread must hold it; callbacks on the poll thread hold it already. A missing
// poll locks nothing.
#include <avahi-common/thread-watch.h>

namespace tamberlyn {

class AvahiPollLock {
public:
  explicit AvahiPollLock(AvahiThreadedPoll* poll) : poll_(poll) {
    if (poll_)
      avahi_threaded_poll_lock(poll_);
  }
  ~AvahiPollLock() {
    if (poll_)
      avahi_threaded_poll_unlock(poll_);
  }
  AvahiPollLock(const AvahiPollLock&) = delete;
  AvahiPollLock& operator=(const AvahiPollLock&) = delete;

private:
  AvahiThreadedPoll* poll_;
};

} // namespace tamberlyn
