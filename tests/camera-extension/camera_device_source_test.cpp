// The camera service's device logic on virtual time: 30 frames a second to meeting apps, the
// placeholder's bytes, the 0.5 s freshness of host frames, client counting, the consume loop and
// its 10 ms retry, and who may feed.
#include "camera-extension/camera_device_source.h"
#include "kit/runtime/sim_scheduler.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Keeps the completion instead of calling it, so a test decides when a consume ends and with what.
// One slot is enough as long as the source has a single request outstanding.
class QueuedFeedClient final : public CameraFeedClient {
public:
  void consume(std::function<void(Delivery)> completion) override {
    ++requests;
    pending = std::move(completion);
  }
  void scheduledOutputChanged(std::uint64_t sequence, std::uint64_t) override {
    scheduled.push_back(sequence);
  }
  // Answers the outstanding request.
  void answer(Delivery delivery) {
    ASSERT_TRUE(pending);
    // The slot is emptied before the call because the completion may ask again at once, and
    // consume then fills pending. Clearing it afterwards would lose that new request.
    auto completion = std::move(pending);
    pending = nullptr;
    completion(std::move(delivery));
  }
  int requests = 0;
  std::function<void(Delivery)> pending;
  std::vector<std::uint64_t> scheduled;
};

std::shared_ptr<const CameraImage> solid(int width, int height, std::uint8_t value) {
  // NV12 takes one luma byte per pixel plus half as many chroma bytes, so 1280x720 needs 921,600 +
  // 460,800 = 1,382,400. The size must be one that make accepts, since its result is dereferenced
  // unchecked.
  auto image = CameraImage::make(
      width, height,
      std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3 / 2, value));
  return std::make_shared<const CameraImage>(*image);
}

class CameraDeviceSourceTest : public ::testing::Test {
protected:
  SimScheduler sim;
  // Members are built in this order: the source needs the queue, and its callback fills sent and
  // sentTimes, which therefore stand before it and outlive the fixture's reference to it.
  std::shared_ptr<Executor> queue = sim.makeQueue(std::string(CameraDeviceSource::timerQueueLabel));
  std::vector<std::shared_ptr<const CameraImage>> sent;
  std::vector<std::uint64_t> sentTimes;
  std::shared_ptr<CameraDeviceSource> source = CameraDeviceSource::create(
      queue, [this](std::shared_ptr<const CameraImage> image, std::uint64_t time) {
        sent.push_back(std::move(image));
        sentTimes.push_back(time);
      });
  std::shared_ptr<QueuedFeedClient> host = std::make_shared<QueuedFeedClient>();

  bool isPlaceholder(const CameraImage& image) {
    return image.bytes == CameraDeviceSource::placeholder()->bytes;
  }
};

TEST_F(CameraDeviceSourceTest, IdleCameraSendsThirtyPlaceholdersASecond) {
  source->startCamera();
  sim.runUntilIdle();
  // Ticks are 33,333,333 ns apart, so the 30th comes 966.7 ms after the first and the 31st at
  // 999.99 ms. Stopping at 999 ms counts exactly 30, and only if the first frame goes out at the
  // start rather than a period later.
  sim.advance(1s - 1ms);
  ASSERT_EQ(sent.size(), 30u);
  const auto& frame = *sent.front();
  EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(frame.height, 720);
  ASSERT_EQ(frame.bytes.size(), 1280u * 720 * 3 / 2);
  EXPECT_EQ(frame.bytes[0], 24);
  EXPECT_EQ(frame.bytes[1280 * 720 - 1], 24);
  // The chroma plane follows the 921,600 luma bytes as interleaved pairs, 140 then 124, so the
  // last byte of the image is the second of a pair.
  EXPECT_EQ(frame.bytes[1280 * 720], 140);
  EXPECT_EQ(frame.bytes[1280 * 720 + 1], 124);
  EXPECT_EQ(frame.bytes.back(), 124);
  EXPECT_EQ(sentTimes[1] - sentTimes[0], 33'333'333u);
}

TEST_F(CameraDeviceSourceTest, HostFramesStayFreshForHalfASecond) {
  source->startCamera();
  source->startFeed(host);
  sim.runUntilIdle();
  const auto picture = solid(1280, 720, 200);
  host->answer({picture, 7, false, false});
  EXPECT_EQ(host->scheduled, std::vector<std::uint64_t>{7});
  sim.runUntilIdle();
  EXPECT_EQ(host->requests, 2); // asked again at once after a delivery
  sent.clear();
  // 490 ms stays just inside the half second. The next 100 ms cross it, and only the last frame is
  // checked there because a tick can fall right on the 500 ms edge.
  sim.advance(490ms);
  ASSERT_FALSE(sent.empty());
  for (const auto& frame : sent)
    EXPECT_EQ(frame, picture);
  sent.clear();
  sim.advance(100ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(isPlaceholder(*sent.back()));
}

TEST_F(CameraDeviceSourceTest, OtherFrameSizesAreSentAsTheyCame) {
  source->startCamera();
  source->startFeed(host);
  sim.runUntilIdle();
  const auto small = solid(640, 360, 90);
  host->answer({small, 1, false, false});
  // 40 ms is longer than one 33.3 ms period, so at least one tick follows the delivery.
  sim.advance(40ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()->width, 640);
  EXPECT_EQ(sent.back(), small);
}

TEST_F(CameraDeviceSourceTest, TimerRunsWhileAnyAppStreams) {
  source->stopCamera(); // nothing counted: stays at 0
  EXPECT_EQ(source->cameraClients(), 0);
  source->startCamera();
  source->startCamera();
  // Two starts and one stop leave one client, so frames must go on until the second stop.
  source->stopCamera();
  EXPECT_EQ(source->cameraClients(), 1);
  sim.advance(100ms);
  EXPECT_FALSE(sent.empty());
  source->stopCamera();
  EXPECT_EQ(source->cameraClients(), 0);
  sent.clear();
  sim.advance(1s);
  EXPECT_TRUE(sent.empty());
}

TEST_F(CameraDeviceSourceTest, StoppingTheFeedShowsThePlaceholderAtTheNextTick) {
  source->startCamera();
  source->startFeed(host);
  sim.runUntilIdle();
  host->answer({solid(1280, 720, 200), 1, false, false});
  sim.advance(40ms);
  source->stopFeed();
  sent.clear();
  // The picture is only about 74 ms old by now, well within its half second, so the placeholder
  // can only come from stopping the feed.
  sim.advance(34ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(isPlaceholder(*sent.front()));
  // A delivery that was already under way does not bring the old frame back.
  host->answer({solid(1280, 720, 210), 2, false, false});
  sent.clear();
  sim.advance(34ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(isPlaceholder(*sent.front()));
}

TEST_F(CameraDeviceSourceTest, EmptyOrFailedConsumesRetryAfterTenMilliseconds) {
  // No app streams here: the consume loop runs on the feed alone.
  source->startFeed(host);
  sim.runUntilIdle();
  EXPECT_EQ(host->requests, 1);
  host->answer({nullptr, 0, false, false});
  // 9 ms and then 1 ms pin the retry to the tenth millisecond, neither earlier nor later.
  sim.advance(9ms);
  EXPECT_EQ(host->requests, 1);
  sim.advance(1ms);
  EXPECT_EQ(host->requests, 2);
  host->answer({nullptr, 0, false, true}); // an error
  sim.advance(10ms);
  EXPECT_EQ(host->requests, 3);
  host->answer({nullptr, 0, true, false}); // more buffers: at once
  sim.runUntilIdle();
  EXPECT_EQ(host->requests, 4);
  // A request is still outstanding when the feed stops. Its late, empty answer must not start
  // another retry, and a full second leaves room for a hundred of them.
  source->stopFeed();
  host->answer({nullptr, 0, false, false});
  sim.advance(1s);
  EXPECT_EQ(host->requests, 4);
}

TEST(CameraDeviceSourceRules, OnlyTheHostMayFeedAndImagesAreChecked) {
  EXPECT_TRUE(CameraDeviceSource::authorizedToFeed({"com.vellacourt.tamberlyn.host"}));
  // The near misses, one name longer and one a letter shorter, show that the identifier must match
  // as a whole and not by prefix.
  for (const auto* other : {"", "com.vellacourt.tamberlyn.host.camera", "com.example.meeting",
                            "com.vellacourt.tamberlyn.hos"})
    EXPECT_FALSE(CameraDeviceSource::authorizedToFeed({other})) << other;
  struct Case {
    int width;
    int height;
    std::size_t bytes;
    bool valid;
  };
  // Apart from the second case, which lacks its chroma, the refused sizes carry the byte count the
  // formula gives (1281 x 720 x 3/2 = 1,383,480), so the dimensions alone must be the reason.
  for (const auto& c :
       {Case{1280, 720, 1280 * 720 * 3 / 2, true}, Case{1280, 720, 1280 * 720, false},
        Case{1281, 720, 1281 * 720 * 3 / 2, false}, Case{0, 720, 0, false}, Case{-2, 2, 6, false},
        Case{16384, 2, 16384 * 3, false}})
    EXPECT_EQ(CameraImage::make(c.width, c.height, std::vector<std::uint8_t>(c.bytes)).has_value(),
              c.valid)
        << c.width << "x" << c.height << " " << c.bytes;
}

} // namespace
} // namespace tamberlyn
