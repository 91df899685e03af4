// Clipboard forwarding on virtual time: what the 0.5 s watcher sends, what never leaves the
// computer, and a device's item that is written without coming back.
#include "host/core/clipboard_forwarding.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_pasteboard.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Drives the forwarding through its callbacks and a simulated pasteboard, with no real waiting.
// Tests copy to the pasteboard, advance the scheduler with tick(), then look at what landed in
// sent_ and notes_. start() also offers what is already on the pasteboard, so tests about later
// copies call take() right after it to drop that first item.
class ClipboardForwardingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Copied before the forwarding exists, so start() has content to offer; it also moves the
    // change count from 40 to 41.
    pasteboard_->copy({std::string("already there"), std::nullopt, false});
    forwarding_ = ClipboardForwarding::create(main_, pasteboard_);
    // The callbacks read the flags at each call, so a test can switch sharing or the session in
    // mid-run.
    forwarding_->sharingEnabled = [this] { return sharing_; };
    forwarding_->hasActiveSession = [this] { return active_; };
    forwarding_->send = [this](ControlMessage message) {
      ASSERT_TRUE(message.is<ControlMessage::Clipboard>());
      sent_.push_back(message.get<ControlMessage::Clipboard>()->value);
    };
    forwarding_->onNote = [this](std::string note) { notes_.push_back(std::move(note)); };
  }

  // Empties sent_ as it returns it, so the next check sees only messages sent since.
  std::vector<ClipboardItem> take() { return std::exchange(sent_, {}); }
  void tick() { scheduler_.advance(ClipboardForwarding::period); }

  // Declared before main_, whose initializer takes its queue from this scheduler.
  SimScheduler scheduler_;
  std::shared_ptr<Executor> main_ = scheduler_.makeQueue("main");
  std::shared_ptr<SimPasteboard> pasteboard_ = std::make_shared<SimPasteboard>(40);
  std::shared_ptr<ClipboardForwarding> forwarding_;
  bool sharing_ = true;
  bool active_ = true;
  std::vector<ClipboardItem> sent_;
  std::vector<std::string> notes_;
};

TEST_F(ClipboardForwardingTest, startOffersCurrentContentThenSendsEachNewCopyOnce) {
  EXPECT_EQ(forwarding_->pasteboardChangeCount(), 41);
  forwarding_->start();
  auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "already there");
  EXPECT_EQ(notes_.back(), "Sent to the device: text, 13 characters");

  tick();
  tick();
  EXPECT_TRUE(take().empty());
  // The one read was made by start(); neither later tick read again, as the count stayed at 41.
  EXPECT_EQ(pasteboard_->reads, 1); // read only when the count moved

  const Bytes png{0x89, 'P', 'N', 'G'};
  pasteboard_->copy({std::nullopt, png, false});
  tick();
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ClipboardItem{std::nullopt, png}));
  EXPECT_EQ(notes_.back(), "Sent to the device: an image");
}

TEST_F(ClipboardForwardingTest, contentThatMustStayOnTheComputerIsNeverSent) {
  const Bytes png{0x89, 'P', 'N', 'G'};
  // The limit is 6 MiB for text and picture together. The first two entries carry a picture as
  // well, which must stay behind with its text.
  const PasteboardContents kept[] = {
      {std::string("secret"), png, true}, // local-only marker
      {std::string("Tamberlyn Activity report\nline"), png, false},
      {std::string(""), Bytes{}, false}, // empty
      {std::nullopt, std::nullopt, false},
      {std::string(7 * MiB, 't'), std::nullopt, false}, // text alone too large
  };
  forwarding_->start();
  take();
  for (const auto& contents : kept) {
    pasteboard_->copy(contents);
    tick();
    EXPECT_TRUE(take().empty());
    // Reading directly refuses the content too, so the rule holds without the watcher.
    EXPECT_FALSE(forwarding_->readClipboard());
  }
}

TEST_F(ClipboardForwardingTest, pictureThatDoesNotFitBesideTheTextIsLeftOut) {
  struct Case {
    std::size_t text;
    std::size_t image;
    bool imageKept;
  };
  // 2 + 5 MiB exceeds the 6 MiB limit, so only the text remains; 2 + 4 MiB meets it exactly. A
  // lone picture one byte over leaves nothing to send.
  const Case cases[] = {
      {2 * MiB, 5 * MiB, false},
      {2 * MiB, 4 * MiB, true}, // exactly the limit still goes
      {0, 6 * MiB + 1, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> text;
    // With a size of 0 the text is absent, not an empty string.
    if (c.text > 0)
      text = std::string(c.text, 'a');
    pasteboard_->copy({text, Bytes(c.image, 1), false});
    const auto item = forwarding_->readClipboard();
    if (!text && !c.imageKept) {
      EXPECT_FALSE(item);
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text, text);
    EXPECT_EQ(item->image.has_value(), c.imageKept);
  }
}

TEST_F(ClipboardForwardingTest, deviceItemIsWrittenAndNeverEchoedBack) {
  forwarding_->start();
  take();
  const ClipboardItem item{std::string("from the phone 👍🏽"), Bytes{1, 2}};
  forwarding_->applyClipboard(item);
  EXPECT_EQ(pasteboard_->contents(), (PasteboardContents{item.text, item.image, false}));
  // The count reached by the forwarding's own write is remembered; it tells the device's item from
  // a copy made on the computer.
  EXPECT_EQ(forwarding_->ownPasteboardChangeCount(), pasteboard_->changeCount());
  // The skin-tone emoji is one user-perceived character.
  EXPECT_EQ(notes_.back(), "Received from the device: text, 16 characters");
  // An echo would go out on the first tick; the others show that none follows later.
  for (int i = 0; i < 4; ++i)
    tick();
  EXPECT_TRUE(take().empty());

  // Restarting for a new device still does not send the device's own item back.
  forwarding_->start();
  EXPECT_TRUE(take().empty());

  // A fresh copy moves the count past the remembered one, so it is sent.
  pasteboard_->copy({std::string("new on the computer"), std::nullopt, false});
  tick();
  EXPECT_EQ(take().size(), 1u);
}

// A desktop whose clipboard is closed to the host (its session ended at the lock screen) places
// nothing: the note says so, and the next copy on the computer still goes out.
TEST_F(ClipboardForwardingTest, anItemTheDesktopRefusedIsNotedAsNotPlaced) {
  forwarding_->start();
  take();
  pasteboard_->refuseWrites = true;
  forwarding_->applyClipboard({std::string("lost"), std::nullopt});
  EXPECT_EQ(notes_.back(), "Could not be placed in the clipboard: text, 4 characters");
  // -1 means no write of its own is on record, so no later change can be mistaken for the device's
  // item.
  EXPECT_EQ(forwarding_->ownPasteboardChangeCount(), -1);
  EXPECT_EQ(pasteboard_->contents().text, "already there");

  pasteboard_->refuseWrites = false;
  // The same text as the refused item, on purpose: it must still go out, since it was copied on
  // the computer.
  pasteboard_->copy({std::string("lost"), std::nullopt, false});
  tick();
  EXPECT_EQ(take().size(), 1u);
}

// The desktop's clipboard is held open exactly while a device shares it: from the start of an
// active session with sharing on, until sharing goes off or the session ends.
TEST_F(ClipboardForwardingTest, theClipboardIsInUseOnlyWhileADeviceSharesIt) {
  EXPECT_FALSE(pasteboard_->inUse);
  forwarding_->start();
  EXPECT_TRUE(pasteboard_->inUse);
  sharing_ = false;
  // The switch takes effect at the next tick, while stop() below releases the clipboard at once.
  tick();
  EXPECT_FALSE(pasteboard_->inUse);
  sharing_ = true;
  tick();
  EXPECT_TRUE(pasteboard_->inUse);
  forwarding_->stop();
  EXPECT_FALSE(pasteboard_->inUse);
}

TEST_F(ClipboardForwardingTest, sharingOffSendsAndWritesNothingAndACopyMadeMeanwhileGoesLater) {
  forwarding_->start();
  take();
  sharing_ = false;
  pasteboard_->copy({std::string("copied while off"), std::nullopt, false});
  tick();
  EXPECT_TRUE(take().empty());
  forwarding_->applyClipboard({std::string("ignored"), std::nullopt});
  // Counts only writes made by the forwarding; the test's own copies do not add to it.
  EXPECT_EQ(pasteboard_->writes, 0);

  sharing_ = true;
  // The change made while sharing was off was not marked as seen, so this tick still finds it new.
  tick();
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "copied while off");
}

TEST_F(ClipboardForwardingTest, withoutActiveSessionAChangeIsSeenButNotSent) {
  active_ = false;
  forwarding_->start();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(forwarding_->pasteboardChangeCount(), 41);
  active_ = true;
  // Unlike a copy made while sharing is off, content passed over without a session is not kept for
  // later: the count is still 41, so this tick finds nothing new.
  tick();
  EXPECT_TRUE(take().empty());
}

TEST_F(ClipboardForwardingTest, stopAndReleaseEndTheWatcher) {
  forwarding_->start();
  take();
  forwarding_->stop();
  EXPECT_FALSE(forwarding_->isRunning());
  pasteboard_->copy({std::string("after stop"), std::nullopt, false});
  tick();
  EXPECT_TRUE(take().empty());

  forwarding_->start();
  take();
  pasteboard_->copy({std::string("after release"), std::nullopt, false});
  // The scheduler outlives the forwarding, so a tick still due must neither send nor keep the
  // object alive.
  forwarding_.reset();
  tick();
  EXPECT_TRUE(sent_.empty());
}

TEST(ClipboardForwardingHeadlessTest, withoutPasteboardNothingHappens) {
  SimScheduler scheduler;
  auto forwarding = ClipboardForwarding::create(scheduler.makeQueue("main"), nullptr);
  int sends = 0;
  // Sharing and the session are both on, so only the absent pasteboard can hold anything back.
  forwarding->sharingEnabled = [] { return true; };
  forwarding->hasActiveSession = [] { return true; };
  forwarding->send = [&](ControlMessage) { ++sends; };
  forwarding->start();
  forwarding->applyClipboard({std::string("x"), std::nullopt});
  scheduler.advance(ClipboardForwarding::period * 3);
  EXPECT_EQ(sends, 0);
  EXPECT_FALSE(forwarding->readClipboard());
}

} // namespace
} // namespace tamberlyn
