#pragma once
// The X11 CLIPBOARD selection as the host's general pasteboard.
//
// Two connections: a thread of its own owns the selection while it holds our content (answering
// other programs' requests) and counts ownership changes through XFixes; reads run on the
// caller's thread over a second connection, bounded by a deadline, so a stalled peer never hangs
// the caller. Our own writes move the change count once, at `write`, and the ownership change
// they cause later is not counted again.
#include "platform/linux/x11_connection.h"
#include "platform/pasteboard.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tamberlyn {

class X11Clipboard final : public Pasteboard {
public:
  struct Options {
    std::optional<std::string> displayName; // $DISPLAY when absent
    // A value longer than this comes back cut to `readLimit` + 1 bytes, so that a size check
    // against `readLimit` still refuses it; such a value must never be used as it is.
    std::size_t readLimit = 6 * 1024 * 1024;
    // How long one read may wait for the owner of the selection: for its answer, and for each
    // piece of a value it sends in pieces (the whole transfer at most 30 times as long).
    std::chrono::milliseconds timeout{1000};
  };

  // Nothing when no X server answers or it lacks XFixes.
  static std::unique_ptr<X11Clipboard> open(Options options);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::int64_t changeCount() override;
  PasteboardContents read() override;
  std::optional<std::int64_t> write(const PasteboardContents& contents) override;

private:
  struct Atoms;
  X11Clipboard(Options options, std::shared_ptr<X11Connection> owner,
               std::shared_ptr<X11Connection> reader);
  void run();
  void wake();
  void serve(const void* requestEvent);
  std::optional<Bytes> convert(unsigned long target, unsigned long* type);

  Options options_;
  std::shared_ptr<X11Connection> owner_;  // the owner thread's connection
  std::shared_ptr<X11Connection> reader_; // callers' reads, under readMutex_
  std::unique_ptr<Atoms> ownerAtoms_;
  std::unique_ptr<Atoms> readerAtoms_;
  unsigned long ownerWindow_ = 0;
  unsigned long readerWindow_ = 0;
  int xfixesEventBase_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mutex_; // guards the fields below
  PasteboardContents contents_;
  bool owned_ = false;          // contents_ is what the selection holds
  bool wantsOwnership_ = false; // the owner thread has yet to take the selection
  std::int64_t count_ = 0;

  std::mutex readMutex_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace tamberlyn
