/*
 * Hands the host's copied content to other X programs and fetches theirs. `write` only records the
 * content and wakes the owner thread; `run` then takes the selection, counts changes of ownership
 * made by others and passes requests to `serve`. `read` answers from the stored content while the
 * selection is ours, and otherwise asks the current owner through `convert`, first for its target
 * list and then for the values. `mutex_` guards the state both sides share and is not held across
 * X calls; `readMutex_` admits one reader at a time to the reader window.
 */
#include "platform/linux/x11_clipboard.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tamberlyn {

struct X11Clipboard::Atoms {
  explicit Atoms(Display* display)
      : clipboard(XInternAtom(display, "CLIPBOARD", False)),
        targets(XInternAtom(display, "TARGETS", False)),
        utf8(XInternAtom(display, "UTF8_STRING", False)),
        textPlainUtf8(XInternAtom(display, "text/plain;charset=utf-8", False)),
        png(XInternAtom(display, "image/png", False)), incr(XInternAtom(display, "INCR", False)),
        localOnly(XInternAtom(display, std::string(localOnlyPasteboardType).c_str(), False)),
        transfer(XInternAtom(display, "TAMBERLYN_CLIPBOARD", False)) {}
  Atom clipboard;
  Atom targets;
  Atom utf8;
  Atom textPlainUtf8;
  Atom png;
  Atom incr;
  Atom localOnly;
  Atom transfer; // the property our reads receive into
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Handles events until one matches or the deadline passes; other events are dropped (the
// reader's connection only ever receives events about its own window).
template <typename F>
bool waitForEvent(Display* display, SteadyClock::time_point deadline, XEvent& event, F matches) {
  // XPending comes before the wait because Xlib may already have read events into its own queue,
  // where polling the socket would not see them.
  for (;;) {
    while (XPending(display) > 0) {
      XNextEvent(display, &event);
      if (matches(event))
        return true;
    }
    // The cast drops fractions, so the 1 added below keeps the poll from waking just short of the
    // deadline: 2.7 ms left become 2, and the poll waits up to 3.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0)
      return false;
    pollfd descriptor{XConnectionNumber(display), POLLIN, 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()) + 1);
  }
}

// The largest property one request can carry, with room for the request's own header.
std::size_t maxPropertyBytes(Display* display) {
  // Request sizes count units of four bytes, and XExtendedMaxRequestSize gives 0 when the server
  // has no big requests. A limit of 65535 units, for example, allows 65535 * 4 - 64 = 262076
  // bytes.
  long units = XExtendedMaxRequestSize(display);
  if (units == 0)
    units = XMaxRequestSize(display);
  return static_cast<std::size_t>(units) * 4 - 64;
}

// Latin-1 byte values are the code points themselves, so a byte from 0x80 up takes exactly two
// UTF-8 bytes: 0xe9 becomes 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
std::string latin1ToUtf8(const Bytes& latin1) {
  std::string text;
  text.reserve(latin1.size());
  for (const std::uint8_t byte : latin1) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return text;
}

// The window is never mapped; it only takes part in selections. `convert` depends on
// PropertyChangeMask to learn of each piece of an incremental transfer.
Window makeWindow(Display* display) {
  const Window window =
      XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  return window;
}

} // namespace

std::unique_ptr<X11Clipboard> X11Clipboard::open(Options options) {
  auto owner = X11Connection::open(options.displayName);
  auto reader = X11Connection::open(options.displayName);
  if (!owner || !reader)
    return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(owner->display(), &eventBase, &errorBase))
    return nullptr;
  return std::unique_ptr<X11Clipboard>(
      new X11Clipboard(std::move(options), std::move(owner), std::move(reader)));
}

X11Clipboard::X11Clipboard(Options options, std::shared_ptr<X11Connection> owner,
                           std::shared_ptr<X11Connection> reader)
    : options_(std::move(options)), owner_(std::move(owner)), reader_(std::move(reader)) {
  Display* ownerDisplay = owner_->display();
  int errorBase = 0;
  XFixesQueryExtension(ownerDisplay, &xfixesEventBase_, &errorBase);
  int major = 0;
  int minor = 0;
  // XFixes expects the version to be negotiated before its other requests, so this precedes
  // XFixesSelectSelectionInput.
  XFixesQueryVersion(ownerDisplay, &major, &minor);
  ownerAtoms_ = std::make_unique<Atoms>(ownerDisplay);
  readerAtoms_ = std::make_unique<Atoms>(reader_->display());
  ownerWindow_ = makeWindow(ownerDisplay);
  readerWindow_ = makeWindow(reader_->display());
  XFixesSelectSelectionInput(ownerDisplay, ownerWindow_, ownerAtoms_->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(ownerDisplay);
  XFlush(reader_->display());

  // Without a pipe both ends stay -1 and `run` notices work through its one-second poll timeout.
  // O_NONBLOCK lets `run` drain the pipe until it is empty and keeps `wake` from blocking on a
  // full one.
  int pipeEnds[2] = {-1, -1};
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
  }
  // Started last, since `run` uses the windows, atoms, event base and pipe without a lock.
  thread_ = std::thread([this] { run(); });
}

X11Clipboard::~X11Clipboard() {
  // The flag is set before the wake-up so that the woken thread sees it. The windows and the pipe
  // may go only after the join, as the thread uses them until then.
  stopping_ = true;
  wake();
  thread_.join();
  XDestroyWindow(owner_->display(), ownerWindow_);
  XDestroyWindow(reader_->display(), readerWindow_);
  XFlush(owner_->display());
  XFlush(reader_->display());
  if (wakeRead_ >= 0)
    ::close(wakeRead_);
  if (wakeWrite_ >= 0)
    ::close(wakeWrite_);
}

void X11Clipboard::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost when this write fails.
  if (wakeWrite_ >= 0 && ::write(wakeWrite_, &byte, 1) < 0) {
  }
}

std::int64_t X11Clipboard::changeCount() {
  std::lock_guard lock(mutex_);
  return count_;
}

// Returns the new count without waiting for the X server; `read` can give this content back at
// once. Several writes before the thread wakes lead to one taking of the selection, yet each moves
// the count.
std::optional<std::int64_t> X11Clipboard::write(const PasteboardContents& contents) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    contents_ = contents;
    owned_ = true;
    wantsOwnership_ = true;
    count = ++count_;
  }
  wake();
  return count;
}

void X11Clipboard::run() {
  Display* display = owner_->display();
  const Atoms& atoms = *ownerAtoms_;
  while (!stopping_) {
    pollfd descriptors[2] = {{XConnectionNumber(display), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // Events already in Xlib's queue would not wake the poll, so it is skipped when there are
    // some; `revents` then stays 0 and the pipe waits for a later round.
    if (XPending(display) == 0)
      ::poll(descriptors, wakeRead_ >= 0 ? 2 : 1, 1000);
    // The pipe is emptied before `wantsOwnership_` is read. The other way round, a write landing
    // between the two would have its wake-up swallowed, and its content would wait for the next
    // event or timeout.
    if (descriptors[1].revents & POLLIN) {
      char buffer[64];
      while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
      }
    }
    bool take = false;
    {
      std::lock_guard lock(mutex_);
      take = std::exchange(wantsOwnership_, false);
    }
    if (take) {
      XSetSelectionOwner(display, atoms.clipboard, ownerWindow_, CurrentTime);
      XFlush(display);
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == xfixesEventBase_ + XFixesSelectionNotify) {
        const auto& notify = *reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
        // Our own taking of the selection was counted when the content was written.
        if (notify.selection == atoms.clipboard && notify.owner != ownerWindow_) {
          std::lock_guard lock(mutex_);
          ++count_;
        }
      } else if (event.type == SelectionClear) {
        if (event.xselectionclear.selection == atoms.clipboard) {
          std::lock_guard lock(mutex_);
          owned_ = false;
          contents_ = {};
        }
      } else if (event.type == SelectionRequest) {
        serve(&event.xselectionrequest);
      }
    }
  }
}

// Sends exactly one SelectionNotify for each request, refusals included, so the requestor is not
// left waiting. The untyped parameter keeps Xlib's types out of the header.
void X11Clipboard::serve(const void* requestEvent) {
  const auto& request = *static_cast<const XSelectionRequestEvent*>(requestEvent);
  Display* display = owner_->display();
  const Atoms& atoms = *ownerAtoms_;

  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // None in the reply means refusal. It is replaced only where a value is stored, so an unknown
  // target, a missing kind of content and an oversized value all end as refusals.
  reply.property = None;
  // Clients older than ICCCM 2 name no property: the target is then the property.
  const Atom property = request.property == None ? request.target : request.property;

  std::optional<PasteboardContents> contents;
  {
    std::lock_guard lock(mutex_);
    if (owned_ && request.selection == atoms.clipboard)
      contents = contents_;
  }
  if (contents) {
    const auto put = [&](Atom type, const std::uint8_t* data, std::size_t size) {
      // Larger values would need the incremental protocol; they are refused instead.
      if (size > maxPropertyBytes(display))
        return;
      XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace, data,
                      static_cast<int>(size));
      reply.property = property;
    };
    if (request.target == atoms.targets) {
      std::vector<Atom> offered{atoms.targets};
      if (contents->text)
        offered.insert(offered.end(), {atoms.utf8, atoms.textPlainUtf8});
      if (contents->png)
        offered.push_back(atoms.png);
      if (contents->localOnly)
        offered.push_back(atoms.localOnly);
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()),
                      static_cast<int>(offered.size()));
      reply.property = property;
    } else if ((request.target == atoms.utf8 || request.target == atoms.textPlainUtf8) &&
               contents->text) {
      put(request.target, reinterpret_cast<const std::uint8_t*>(contents->text->data()),
          contents->text->size());
    } else if (request.target == atoms.png && contents->png) {
      put(atoms.png, contents->png->data(), contents->png->size());
    } else if (request.target == atoms.localOnly && contents->localOnly) {
      // The marker holds the one byte 0x01, as readers of the type expect.
      static constexpr std::uint8_t marker = 0x01;
      put(atoms.localOnly, &marker, 1);
    }
  }
  auto event = reinterpret_cast<XEvent*>(&reply);
  XSendEvent(display, request.requestor, False, NoEventMask, event);
  XFlush(display);
}

// Asks the selection's owner for one target; `type` receives the type it actually sent. A refusal,
// a timeout or a broken-off transfer gives nothing. The caller must hold `readMutex_`, as all
// reads share one window and transfer property.
std::optional<Bytes> X11Clipboard::convert(unsigned long target, unsigned long* type) {
  Display* display = reader_->display();
  const Atoms& atoms = *readerAtoms_;
  const auto deadline = SteadyClock::now() + options_.timeout;
  // One byte over the limit is enough to show that a value is too long: with the default of
  // 6291456, at most 6291457 bytes are kept.
  const std::size_t keep = options_.readLimit + 1;

  // A transfer that timed out earlier may have left a value behind, which must not pass for this
  // answer.
  XDeleteProperty(display, readerWindow_, atoms.transfer);
  XConvertSelection(display, atoms.clipboard, target, atoms.transfer, readerWindow_, CurrentTime);
  XFlush(display);
  XEvent event;
  const bool answered = waitForEvent(display, deadline, event, [&](const XEvent& candidate) {
    return candidate.type == SelectionNotify && candidate.xselection.requestor == readerWindow_ &&
           candidate.xselection.selection == atoms.clipboard;
  });
  if (!answered || event.xselection.property == None)
    return std::nullopt;

  // Reads and deletes the property; appends at most up to `keep` bytes. False when unreadable.
  const auto take = [&](Bytes& into, Atom* actualType, std::size_t* itemCount) {
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const long units = static_cast<long>(keep / 4 + 1);
    if (XGetWindowProperty(display, readerWindow_, atoms.transfer, 0, units, False, AnyPropertyType,
                           actualType, &format, &items, &after, &data) != Success) {
      return false;
    }
    *itemCount = items;
    // Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux although the
    // protocol sends four, so the size follows the C types.
    std::size_t size = 0;
    if (format == 8)
      size = items;
    else if (format == 16)
      size = items * sizeof(short);
    else if (format == 32)
      size = items * sizeof(long);
    if (data != nullptr) {
      const std::size_t room = keep > into.size() ? keep - into.size() : 0;
      into.insert(into.end(), data, data + std::min(size, room));
      XFree(data);
    }
    // The deletion is also a signal: an owner sending incrementally waits for it before each
    // piece, the first included.
    XDeleteProperty(display, readerWindow_, atoms.transfer);
    XFlush(display);
    return true;
  };

  Bytes value;
  Atom actualType = None;
  std::size_t items = 0;
  if (!take(value, &actualType, &items))
    return std::nullopt;
  if (actualType == atoms.incr) {
    // The owner now sends the value in pieces, each time we delete the property; an empty piece
    // ends it.
    value.clear();
    // An owner still sending gets the timeout again for each piece, so a large value from a busy
    // client arrives whole; the whole transfer stays bounded all the same.
    const auto transferEnd = SteadyClock::now() + options_.timeout * 30;
    for (;;) {
      const auto pieceDeadline = std::min(SteadyClock::now() + options_.timeout, transferEnd);
      const bool more = waitForEvent(display, pieceDeadline, event, [&](const XEvent& candidate) {
        // Our own deletions raise PropertyNotify too, with the state PropertyDelete, and must not
        // be taken for a piece.
        return candidate.type == PropertyNotify && candidate.xproperty.window == readerWindow_ &&
               candidate.xproperty.atom == atoms.transfer &&
               candidate.xproperty.state == PropertyNewValue;
      });
      if (!more)
        return std::nullopt;
      if (!take(value, &actualType, &items))
        return std::nullopt;
      if (items == 0)
        break;
      if (value.size() >= keep)
        break; // already too large to use; stop listening
    }
  }
  *type = actualType;
  return value;
}

PasteboardContents X11Clipboard::read() {
  {
    std::lock_guard lock(mutex_);
    if (owned_)
      return contents_;
  }
  // Taken after `mutex_` is released, so a slow peer holds up other readers but not `changeCount`,
  // `write` or the owner thread.
  std::lock_guard readLock(readMutex_);
  const Atoms& atoms = *readerAtoms_;
  unsigned long type = None;

  std::vector<Atom> offered;
  if (auto list = convert(atoms.targets, &type); list && type == XA_ATOM) {
    offered.resize(list->size() / sizeof(Atom));
    std::memcpy(offered.data(), list->data(), offered.size() * sizeof(Atom));
  }
  const auto offers = [&](Atom atom) {
    return std::find(offered.begin(), offered.end(), atom) != offered.end();
  };

  PasteboardContents contents;
  contents.localOnly = offers(atoms.localOnly);
  // A peer that answers no target list may still give text.
  const Atom textTargets[] = {atoms.utf8, atoms.textPlainUtf8, XA_STRING};
  // A listed target that fails gives way to the next listed one. With no list only UTF8_STRING is
  // asked for, so a silent peer costs two timeouts, not four.
  for (const Atom target : textTargets) {
    if (!offered.empty() && !offers(target))
      continue;
    if (auto text = convert(target, &type)) {
      contents.text = target == XA_STRING ? latin1ToUtf8(*text) : toString(*text);
      break;
    }
    if (offered.empty())
      break;
  }
  if (offers(atoms.png)) {
    if (auto png = convert(atoms.png, &type))
      contents.png = std::move(*png);
  }
  return contents;
}

} // namespace tamberlyn
