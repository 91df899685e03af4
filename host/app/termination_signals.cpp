/*
 * Carries SIGINT and SIGTERM from the handler to `onSignal`, one byte per signal through a socket
 * pair. The handler writes to one end, the notifier wakes on the other, and its slot reads until
 * nothing is left. The constructor completes this path before it installs the handlers, and the
 * destructor restores the old handlers before it takes the path apart.
 */
#include "host/app/termination_signals.h"

#include <QSocketNotifier>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tamberlyn {

namespace {
// The write end for the handler; a handler may touch nothing but this.
volatile std::sig_atomic_t signalWriteEnd = -1;

void onTerminationSignal(int number) {
  // `write` may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  // Non-blocking: with the pair full a signal is pending already, so one lost byte changes nothing.
  [[maybe_unused]] const auto written = ::write(signalWriteEnd, &byte, 1);
  errno = saved;
}
} // namespace

struct TerminationSignals::State {
  int fds[2] = {-1, -1};
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void(int)> onSignal;
};

TerminationSignals::TerminationSignals(std::function<void(int signal)> onSignal)
    : state_(std::make_unique<State>()) {
  // The handler knows one global descriptor, so a second live instance would redirect the first
  // one's signals.
  assert(signalWriteEnd == -1);
  state_->onSignal = std::move(onSignal);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, state_->fds) != 0)
    throw std::runtime_error("cannot make the socket pair for termination signals");
  signalWriteEnd = state_->fds[0];
  state_->notifier = std::make_unique<QSocketNotifier>(state_->fds[1], QSocketNotifier::Read);
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [state = state_.get()] {
    unsigned char byte = 0;
    // This end is non-blocking too, so the loop ends on an empty pair instead of stalling Qt's
    // thread.
    while (::read(state->fds[1], &byte, 1) == 1) {
      if (state->onSignal)
        state->onSignal(byte);
    }
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state_->previousInt);
  ::sigaction(SIGTERM, &action, &state_->previousTerm);
}

TerminationSignals::~TerminationSignals() {
  ::sigaction(SIGINT, &state_->previousInt, nullptr);
  ::sigaction(SIGTERM, &state_->previousTerm, nullptr);
  // The notifier goes before the descriptor it watches is closed.
  state_->notifier.reset();
  signalWriteEnd = -1;
  ::close(state_->fds[0]);
  ::close(state_->fds[1]);
}

} // namespace tamberlyn
