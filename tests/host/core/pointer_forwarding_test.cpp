// Pointer forwarding on virtual time: what each 1/30 s tick sends to the active device.
#include "host/core/pointer_forwarding.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/sim_pointer.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

constexpr std::uint32_t streamed = 7;

class PointerForwardingTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The display starts at (100, 50), so the pointer at (600, 300) lies at (600 - 100) / 1000 =
    // 0.5 and (300 - 50) / 500 = 0.5. An origin other than zero shows that it is subtracted.
    displays_->displays[streamed] = ScreenRect{100, 50, 1000, 500};
    cursor_->cursor = CursorImage{Bytes{1, 2, 3}, 16, 24, 3, 5, 1};
    locator_->location = ScreenPoint{600, 300};
    forwarding_->hasActiveSession = [this] { return active_; };
    forwarding_->send = [this](ControlMessage message) { sent_.push_back(std::move(message)); };
  }

  // Empties the record as it returns it, so each check sees only what was sent since the last one.
  std::vector<ControlMessage> take() { return std::exchange(sent_, {}); }
  // Moves time by whole periods, so n periods give exactly n timer steps.
  void ticks(int n) { scheduler_.advance(PointerForwarding::period * n); }

  SimScheduler scheduler_;
  std::shared_ptr<Executor> main_ = scheduler_.makeQueue("main");
  std::shared_ptr<SimCursorSource> cursor_ = std::make_shared<SimCursorSource>();
  std::shared_ptr<SimPointerLocator> locator_ = std::make_shared<SimPointerLocator>();
  std::shared_ptr<SimDisplayBounds> displays_ = std::make_shared<SimDisplayBounds>();
  std::shared_ptr<PointerForwarding> forwarding_ =
      PointerForwarding::create(main_, cursor_, locator_, displays_);
  bool active_ = true;
  std::vector<ControlMessage> sent_;
};

TEST_F(PointerForwardingTest, firstTickSendsShapeAndNormalisedPositionThenNothingWhileStill) {
  forwarding_->start(streamed);
  ticks(1);
  const auto first = take();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0].is<ControlMessage::PointerShape>());
  // The last value is the width of the display, 1000; the picture's serial is not sent.
  EXPECT_EQ(first[0].get<ControlMessage::PointerShape>()->value,
            (PointerShape{Bytes{1, 2, 3}, 16, 24, 3, 5, 1000}));
  ASSERT_TRUE(first[1].is<ControlMessage::PointerPosition>());
  EXPECT_EQ(*first[1].get<ControlMessage::PointerPosition>(),
            (ControlMessage::PointerPosition{0.5, 0.5}));

  ticks(30);
  // Of ticks 1 to 31 the picture is read on 1, 4, 7 and so on up to 31, which makes 11 reads.
  EXPECT_TRUE(take().empty());
  // The picture is read on every third tick only.
  EXPECT_EQ(cursor_->reads, 11);
  EXPECT_EQ(forwarding_->ticks(), 31);
}

TEST_F(PointerForwardingTest, movesBelowHalfAPointAreNotSentAndAtHalfAPointAre) {
  forwarding_->start(streamed);
  ticks(1);
  take();
  // Each axis moves by 0.4, although the straight distance is about 0.57, so the limit applies to
  // each axis by itself.
  locator_->location = ScreenPoint{600.4, 299.6};
  ticks(1);
  EXPECT_TRUE(take().empty());
  locator_->location = ScreenPoint{600.4, 300.5}; // 0.5 from the last point sent, in y
  ticks(1);
  const auto moved = take();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(*moved[0].get<ControlMessage::PointerPosition>(),
            (ControlMessage::PointerPosition{(600.4 - 100) / 1000, (300.5 - 50) / 500}));
}

TEST_F(PointerForwardingTest, pointerOutsideTheDisplaySendsNothingAndKeepsTheLastPoint) {
  forwarding_->start(streamed);
  ticks(1);
  take();
  // The display covers x from 100 up to but not including 1100 and y from 50 up to but not
  // including 550. Each point fails on one edge only.
  for (const auto outside : {ScreenPoint{1100, 300}, ScreenPoint{600, 550}, ScreenPoint{99, 50}}) {
    locator_->location = outside; // the right and bottom edges are outside
    ticks(1);
    EXPECT_TRUE(take().empty());
  }
  EXPECT_EQ(forwarding_->lastPoint(), (ScreenPoint{600, 300}));
  // The left and top edges do belong to the display, so its corner is sent as zero in both
  // directions.
  locator_->location = ScreenPoint{100, 50};
  ticks(1);
  const auto corner = take();
  ASSERT_EQ(corner.size(), 1u);
  EXPECT_EQ(*corner[0].get<ControlMessage::PointerPosition>(),
            (ControlMessage::PointerPosition{0, 0}));
}

TEST_F(PointerForwardingTest, changedPictureIsSentOnceAndUnchangedBytesAreNot) {
  forwarding_->start(streamed);
  ticks(1);
  take();
  cursor_->cursor->serial = 2; // same bytes: nothing to send
  // Three ticks always include one read of the picture, wherever the count stands.
  ticks(3);
  EXPECT_TRUE(take().empty());
  cursor_->cursor->png = Bytes{9, 9};
  ticks(3);
  const auto changed = take();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].get<ControlMessage::PointerShape>()->value.image, (Bytes{9, 9}));
  cursor_->cursor.reset(); // no cursor at all: skipped, the position still flows
  locator_->location = ScreenPoint{700, 300};
  ticks(3);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(PointerForwardingTest, ticksDoNothingWithoutActiveSessionOrWithAnEmptyDisplay) {
  forwarding_->start(streamed);
  active_ = false;
  ticks(5);
  EXPECT_TRUE(take().empty());
  // A tick that stops early is not counted, so the rhythm of picture reads does not move on while
  // nothing can be sent.
  EXPECT_EQ(forwarding_->ticks(), 0);

  active_ = true;
  displays_->displays[streamed].width = 0; // just disconnected
  ticks(5);
  // A display that is no longer known is treated like one without width.
  displays_->displays.erase(streamed);
  ticks(5);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(forwarding_->ticks(), 0);
}

TEST_F(PointerForwardingTest, restartForgetsWhatWasSentAndKeepsCountingTicks) {
  displays_->displays[8] = ScreenRect{0, 0, 200, 100};
  forwarding_->start(streamed);
  ticks(2);
  take();
  forwarding_->start(8);
  locator_->location = ScreenPoint{50, 25};
  // The count goes on from 2, and tick 3 is not a picture tick. The position is sent because the
  // last point was forgotten: 50 / 200 and 25 / 100 both give 0.25.
  ticks(1); // tick 3: position only
  auto after = take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(*after[0].get<ControlMessage::PointerPosition>(),
            (ControlMessage::PointerPosition{0.25, 0.25}));
  ticks(1); // tick 4: the picture again, with the new display's width
  after = take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].get<ControlMessage::PointerShape>()->value.displayWidth, 200);
}

TEST_F(PointerForwardingTest, stopAndReleaseEndTheTimer) {
  forwarding_->start(streamed);
  forwarding_->stop();
  EXPECT_FALSE(forwarding_->isRunning());
  ticks(5);
  EXPECT_TRUE(take().empty());

  forwarding_->start(streamed);
  // Released without a stop: the timer must neither keep the object alive nor send through it
  // afterwards.
  forwarding_.reset();
  ticks(5);
  EXPECT_TRUE(sent_.empty());
}

TEST(PointerForwardingHeadlessTest, withoutDesktopServicesTicksDoNothing) {
  SimScheduler scheduler;
  auto forwarding =
      PointerForwarding::create(scheduler.makeQueue("main"), nullptr, nullptr, nullptr);
  int sends = 0;
  forwarding->hasActiveSession = [] { return true; };
  forwarding->send = [&](ControlMessage) { ++sends; };
  forwarding->start(1);
  // Three ticks include one that would read the picture, so the missing cursor source is covered
  // along with the missing locator and displays.
  scheduler.advance(PointerForwarding::period * 3);
  EXPECT_EQ(sends, 0);
}

} // namespace
} // namespace tamberlyn
