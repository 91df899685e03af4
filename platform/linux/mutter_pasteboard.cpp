#include "platform/linux/mutter_pasteboard.h"

#include "kit/runtime/log.h"
#include "platform/linux/mutter_remote_session.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("clipboard");
  return instance;
}

bool offers(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

using SteadyClock = std::chrono::steady_clock;

} // namespace

struct MutterPasteboard::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(Options options) : options(std::move(options)) {}

  const Options options;
  mutable std::mutex lock;
  std::condition_variable wake;
  PasteboardContents contents; // ours, while the desktop's selection is ours
  bool owned = false;
  // What the desktop's selection offers now, as the compositor last said.
  std::vector<std::string> offered;
  std::int64_t count = 0;
  // Our own SetSelection's ownership change is still to come: not counted.
  bool expectingOwnChange = false;

  // The session's life. `session` is open and started; the thread below alone makes and drops
  // it, never the bus thread its handlers run on.
  bool inUse = false;
  // A write of the host's own (a copied Activity report) with no device sharing the clipboard:
  // a session is held until another program's content replaces it.
  bool ownContent = false;
  bool quitting = false;
  std::shared_ptr<MutterRemoteSession> session;
  std::uint64_t generation = 0;
  bool sessionClosed = false;
  SteadyClock::time_point nextAttempt{};
  std::chrono::milliseconds retry{0};
  bool failing = false; // an attempt failed: the next failures are not logged again
  bool locked = false;  // the screen is locked: the shell refuses sessions until unlock
  struct Transfer {
    std::uint64_t generation;
    std::string type;
    std::uint32_t serial;
  };
  std::deque<Transfer> transfers;
  std::thread thread;

  bool wanted() const { return inUse || ownContent; }
  static void run(const std::shared_ptr<Shared>& self);
  std::shared_ptr<MutterRemoteSession> open(std::uint64_t generation, bool quiet);
  void answer(std::unique_lock<std::mutex>& held, Transfer transfer);
};

std::shared_ptr<MutterRemoteSession> MutterPasteboard::Shared::open(std::uint64_t forGeneration,
                                                                    bool quiet) {
  std::string problem;
  std::shared_ptr<MutterRemoteSession> made =
      MutterRemoteSession::open(problem, options.busAddress);
  if (!made) {
    if (!quiet)
      log().error("no clipboard: {}", logPublic(problem));
    return nullptr;
  }
  // The handlers run on the session's bus thread: they note what happened and leave the rest to
  // this object's own thread.
  const std::weak_ptr<Shared> weak = weak_from_this();
  made->onSelectionOwnerChanged(
      [weak, forGeneration](std::vector<std::string> types, bool ownedHere) {
        const auto self = weak.lock();
        if (!self)
          return;
        std::lock_guard guard(self->lock);
        if (self->generation != forGeneration)
          return;
        self->offered = std::move(types);
        if (ownedHere && self->expectingOwnChange) {
          self->expectingOwnChange = false;
          return;
        }
        if (!ownedHere) {
          const bool replacedOurs = self->owned;
          self->owned = false;
          if (replacedOurs && self->ownContent) {
            self->ownContent = false;
            self->wake.notify_all();
          }
        }
        ++self->count;
      });
  made->onClosed([weak, forGeneration] {
    const auto self = weak.lock();
    if (!self)
      return;
    std::lock_guard guard(self->lock);
    if (self->generation == forGeneration) {
      self->sessionClosed = true;
      self->wake.notify_all();
    }
  });
  if (!made->enableClipboard() || !made->start(problem)) {
    if (!quiet)
      log().error("no clipboard: {}", logPublic(problem));
    return nullptr;
  }
  // What the compositor said of the selection as it enabled the clipboard is heard before any
  // write of ours, never after it.
  made->dispatchPending();
  return made;
}

void MutterPasteboard::Shared::answer(std::unique_lock<std::mutex>& held, Transfer transfer) {
  if (transfer.generation != generation || !session || sessionClosed)
    return;
  auto current = session;
  std::string data;
  if (transfer.type == textType || transfer.type == plainTextType)
    data = contents.text.value_or("");
  else if (transfer.type == pngType && contents.png)
    data.assign(contents.png->begin(), contents.png->end());
  held.unlock();
  current->selectionWrite(transfer.serial, data, options.transferDeadline);
  current.reset();
  held.lock();
}

void MutterPasteboard::Shared::run(const std::shared_ptr<Shared>& self) {
  std::unique_lock held(self->lock);
  while (!self->quitting) {
    if (!self->transfers.empty()) {
      auto transfer = std::move(self->transfers.front());
      self->transfers.pop_front();
      self->answer(held, std::move(transfer));
      continue;
    }
    if (self->session && (!self->wanted() || self->sessionClosed)) {
      // Our content went with the session: the desktop no longer offers it.
      auto ended = std::move(self->session);
      const bool closedThere = self->sessionClosed;
      ++self->generation;
      self->sessionClosed = false;
      self->owned = false;
      self->ownContent = false;
      self->expectingOwnChange = false;
      self->offered.clear();
      self->transfers.clear();
      if (closedThere) {
        self->retry = self->options.firstRetry;
        self->nextAttempt = SteadyClock::now() + self->retry;
      }
      held.unlock();
      ended.reset(); // stops the session where it still runs, and joins its bus thread
      held.lock();
      continue;
    }
    if (self->wanted() && !self->locked && !self->session &&
        SteadyClock::now() >= self->nextAttempt) {
      const auto generation = ++self->generation;
      const bool quiet = self->failing;
      held.unlock();
      auto made = self->open(generation, quiet);
      held.lock();
      if (made && self->wanted() && self->generation == generation) {
        if (self->failing)
          log().notice("the clipboard is shared again");
        self->session = std::move(made);
        self->sessionClosed = false;
        self->failing = false;
        self->retry = std::chrono::milliseconds(0);
        self->wake.notify_all(); // a write waiting for the session
        continue;
      }
      if (!made) {
        // A write of our own waits no longer; a device's sharing keeps trying.
        self->ownContent = false;
        self->wake.notify_all();
        self->failing = true;
        self->retry =
            std::clamp(self->retry * 2, self->options.firstRetry, self->options.longestRetry);
        self->nextAttempt = SteadyClock::now() + self->retry;
      }
      held.unlock();
      made.reset();
      held.lock();
      continue;
    }
    if (self->wanted() && !self->locked && !self->session)
      self->wake.wait_until(held, self->nextAttempt);
    else
      self->wake.wait(held);
  }
  auto ended = std::move(self->session);
  held.unlock();
}

MutterPasteboard::MutterPasteboard(Options options)
    : shared_(std::make_shared<Shared>(std::move(options))) {
  if (shared_->options.lock) {
    shared_->locked = shared_->options.lock->locked();
    lockChanges_ = shared_->options.lock->observe([weak = std::weak_ptr(shared_)](bool locked) {
      auto self = weak.lock();
      if (!self)
        return;
      std::lock_guard guard(self->lock);
      self->locked = locked;
      // At unlock the clipboard comes back at once, whatever pause the lock screen left.
      self->nextAttempt = SteadyClock::now();
      self->retry = std::chrono::milliseconds(0);
      self->failing = false;
      self->wake.notify_all();
    });
  }
  shared_->thread = std::thread([shared = shared_] { Shared::run(shared); });
}

MutterPasteboard::~MutterPasteboard() {
  lockChanges_ = Subscription();
  {
    std::lock_guard guard(shared_->lock);
    shared_->quitting = true;
    shared_->wake.notify_all();
  }
  shared_->thread.join();
}

void MutterPasteboard::setInUse(bool inUse) {
  std::lock_guard guard(shared_->lock);
  if (shared_->inUse == inUse)
    return;
  shared_->inUse = inUse;
  // A device that arrives gets its clipboard at once, whatever pause an earlier one left.
  shared_->nextAttempt = SteadyClock::now();
  shared_->retry = std::chrono::milliseconds(0);
  shared_->failing = false;
  shared_->wake.notify_all();
}

bool MutterPasteboard::isOpen() const {
  std::lock_guard guard(shared_->lock);
  return shared_->session && !shared_->sessionClosed;
}

std::int64_t MutterPasteboard::changeCount() {
  std::lock_guard guard(shared_->lock);
  return shared_->count;
}

PasteboardContents MutterPasteboard::read() {
  std::vector<std::string> offered;
  std::shared_ptr<MutterRemoteSession> session;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->session || shared_->sessionClosed)
      return {};
    if (shared_->owned)
      return shared_->contents;
    offered = shared_->offered;
    session = shared_->session;
  }
  const auto& options = shared_->options;
  PasteboardContents contents;
  contents.localOnly = offers(offered, localOnlyPasteboardType);
  for (const auto type : {textType, plainTextType}) {
    if (!offers(offered, type))
      continue;
    if (auto text = session->selectionRead(std::string(type), options.sizeLimit,
                                           options.transferDeadline)) {
      contents.text = std::move(*text);
      break;
    }
  }
  if (offers(offered, pngType))
    if (auto png = session->selectionRead(std::string(pngType), options.sizeLimit,
                                          options.transferDeadline))
      contents.png = Bytes(png->begin(), png->end());
  return contents;
}

std::optional<std::int64_t> MutterPasteboard::write(const PasteboardContents& contents) {
  const std::size_t size =
      (contents.text ? contents.text->size() : 0) + (contents.png ? contents.png->size() : 0);
  if (size > shared_->options.sizeLimit) {
    log().notice("the clipboard's new content is larger than the limit");
    return std::nullopt;
  }
  std::vector<std::string> types;
  if (contents.text) {
    types.emplace_back(textType);
    types.emplace_back(plainTextType);
  }
  if (contents.png)
    types.emplace_back(pngType);
  if (contents.localOnly)
    types.emplace_back(localOnlyPasteboardType);
  std::shared_ptr<MutterRemoteSession> session;
  std::uint64_t generation = 0;
  PasteboardContents before;
  bool ownedBefore = false;
  {
    std::unique_lock held(shared_->lock);
    if (shared_->locked && !shared_->session)
      return std::nullopt; // nothing can be placed until unlock
    if (!shared_->session && !shared_->inUse) {
      // The host's own content with no device connected: a session just for it.
      shared_->ownContent = true;
      shared_->nextAttempt = SteadyClock::now();
      shared_->wake.notify_all();
      shared_->wake.wait_for(held, MutterRemoteSession::callDeadline * 2,
                             [&] { return shared_->session || !shared_->ownContent; });
    }
    if (!shared_->session || shared_->sessionClosed)
      return std::nullopt;
    session = shared_->session;
    generation = shared_->generation;
    before = std::move(shared_->contents);
    ownedBefore = shared_->owned;
    shared_->contents = contents;
    shared_->owned = true;
    shared_->expectingOwnChange = true;
  }
  // Programs that paste ask for one of the types: the request is queued for this object's
  // thread, which writes it from what we hold.
  const bool offered =
      session->setSelection(types, [weak = std::weak_ptr<Shared>(shared_),
                                    generation](std::string type, std::uint32_t serial) {
        const auto shared = weak.lock();
        if (!shared)
          return;
        std::lock_guard guard(shared->lock);
        shared->transfers.push_back({generation, std::move(type), serial});
        shared->wake.notify_all();
      });
  std::lock_guard guard(shared_->lock);
  if (!offered || shared_->generation != generation) {
    log().error("the compositor refused the clipboard's new content");
    if (shared_->generation == generation) {
      shared_->contents = std::move(before);
      shared_->owned = ownedBefore;
      shared_->expectingOwnChange = false;
    }
    return std::nullopt;
  }
  return ++shared_->count;
}

} // namespace tamberlyn
