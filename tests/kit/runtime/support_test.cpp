// Logging redaction, secret buffers and observable values.
#include "kit/runtime/log.h"
#include "kit/runtime/observable.h"
#include "kit/runtime/secret_bytes.h"

#include <gtest/gtest.h>
#include <vector>

namespace tamberlyn {
namespace {

// Log keeps its sink and switches in static state shared by the whole test program, so this
// fixture sets them to a known start and collects the records in a vector for the tests to
// inspect.
class CapturedLog : public ::testing::Test {
protected:
  void SetUp() override {
    Log::setShowsPrivate(false);
    Log::setDebugEnabled(false);
    previous_ = Log::setSink([this](const LogRecord& r) { records.push_back(r); });
  }
  void TearDown() override {
    // The installed sink holds a pointer to this fixture, so it must be replaced before the
    // fixture is destroyed.
    Log::setSink(std::move(previous_));
    Log::setShowsPrivate(false);
  }
  std::vector<LogRecord> records;

private:
  Log::Sink previous_;
};

TEST_F(CapturedLog, TextIsPrivateNumbersArePublicUnlessMarked) {
  const Log log("sound");
  const std::string device = "Anna's phone";
  // The two wrappers override the defaults: logPublic lets a string through, and logPrivate hides
  // a number.
  log.info("session {} from {} at {} bit/s, pin {}", logPublic(std::string("A1")), device, 4000000,
           logPrivate(1234));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "com.vellacourt.tamberlyn.host");
  EXPECT_EQ(records[0].category, "sound");
  EXPECT_EQ(records[0].message, "session A1 from <private> at 4000000 bit/s, pin <private>");

  Log::setShowsPrivate(true);
  log.error("from {}", device);
  EXPECT_EQ(records.back().message, "from Anna's phone");
}

TEST_F(CapturedLog, DebugLinesNeedTheDebugSettingAndStrayBracesSurvive) {
  const Log log("delivery");
  log.debug("hidden {}", 1);
  EXPECT_TRUE(records.empty());
  Log::setDebugEnabled(true);
  log.debug("{} of {} {}", 1); // fewer arguments than placeholders
  Log::setDebugEnabled(false);
  ASSERT_EQ(records.size(), 1u);
  // Both placeholders without an argument become empty, leaving the space after the word and the
  // space between them.
  EXPECT_EQ(records[0].message, "1 of  ");
  // Only an exact pair of braces is a placeholder, so these pass through unchanged.
  EXPECT_EQ(Log::render("{x} {", {}, false), "{x} {");
}

TEST(SecretBytes, CopiesAreDeepMovesEmptyTheSourceAndEqualityIsByContent) {
  const Bytes raw{1, 2, 3, 4};
  SecretBytes a{ByteView(raw)};
  SecretBytes copy = a;
  EXPECT_TRUE(copy == a);
  // If the two shared storage, this write would change the original as well; it still starts with
  // 1.
  copy.mutableView()[0] = 9;
  EXPECT_FALSE(copy == a);
  EXPECT_EQ(a[0], 1);

  SecretBytes moved = std::move(a);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): moved-from state is specified

  moved.append(ByteView(raw));
  EXPECT_EQ(moved.size(), 8u);
  EXPECT_EQ(moved[7], 4);
  EXPECT_FALSE(SecretBytes(ByteView(raw)) == SecretBytes(4));
  EXPECT_FALSE(SecretBytes(3) == SecretBytes(4));
}

TEST(SecretBytes, ConstantTimeComparisonSeesEveryByteAndTheLength) {
  const Bytes key(32, 0x5A);
  // Flips the lowest bit of one byte, turning 0x5A into 0x5B, so that a single bit is all that
  // differs. Indexes 0 and 31 are the two ends of the key.
  auto changedAt = [&](std::size_t index) {
    Bytes other = key;
    other[index] ^= 0x01;
    return other;
  };
  struct Case {
    const char* name;
    Bytes other;
    bool equal;
  } cases[] = {{"same", key, true},
               {"first byte", changedAt(0), false},
               {"last byte", changedAt(31), false},
               {"shorter", Bytes(key.begin(), key.end() - 1), false},
               {"empty", Bytes{}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(constantTimeEqual(key, c.other), c.equal) << c.name;
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(SecretBytes, AdoptWipesTheSource) {
  Bytes raw{7, 7, 7};
  const auto secret = SecretBytes::adopt(raw);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(secret.exposeCopy(), (Bytes{7, 7, 7}));
}

TEST(Bytes, HexIsLowerCase) {
  // Each byte takes two digits, so 0x0f keeps its leading zero.
  EXPECT_EQ(hexString(Bytes{0x00, 0xAB, 0x0f}), "00ab0f");
}

TEST(Observable, ObserversHearOnlyRealChangesUntilTheirSubscriptionEnds) {
  Observable<int> value(1);
  std::vector<int> heard;
  // Subscribing does not report the current value, so the initial 1 is not heard. set returns
  // whether the value changed.
  auto subscription = value.observe([&](const int& v) { heard.push_back(v); });
  EXPECT_FALSE(value.set(1));
  EXPECT_TRUE(value.set(2));
  subscription.reset();
  value.set(3);
  EXPECT_EQ(heard, (std::vector<int>{2}));
  EXPECT_EQ(value.get(), 3);
}

TEST(Observable, AnObserverMaySetTheValueAgainWithoutDeadlock) {
  Observable<int> value(0);
  // Setting 1 leads to 2 and then 3, where the chain ends. A non-recursive lock held while
  // observers run would block here.
  auto subscription = value.observe([&](const int& v) {
    if (v < 3)
      value.set(v + 1);
  });
  value.set(1);
  EXPECT_EQ(value.get(), 3);
}

} // namespace
} // namespace tamberlyn
