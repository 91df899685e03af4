// The microphone plug-in driven through its function table, as the sound server drives it: the
// property table's answers and status codes, the loopback ring's laps, and the zero time stamp.
#include "microphone-plugin/host_clock.h"
#include "microphone-plugin/tamberlyn_microphone.h"

#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

// The array type takes a literal of exactly four characters and its terminator. Shorter codes
// therefore carry a trailing space, as in "uid " and "mix ", and a literal of another length does
// not compile.
constexpr std::uint32_t code(const char (&text)[5]) {
  return TAMBERLYN_FOURCC(text[0], text[1], text[2], text[3]);
}
// The factory must be asked for this id; for another id, or for null, it returns null.
constexpr std::uint8_t pluginType[16] = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                         0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
// QueryInterface answers to this id, which is not the one the factory takes.
constexpr std::uint8_t driverInterfaceType[16] = {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1,
                                                  0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17};
constexpr std::uint32_t global = code("glob");
constexpr std::uint32_t input = code("inpt");
constexpr std::uint32_t output = code("outp");
// Expected lists below write some of these ids as plain numbers: 2 is the device, 3 the input
// stream and 4 the feed stream.
constexpr TamberlynObjectID plugin = TamberlynMicrophonePluginID;
constexpr TamberlynObjectID device = TamberlynMicrophoneDeviceID;
constexpr TamberlynObjectID inputStream = TamberlynMicrophoneInputStreamID;
constexpr TamberlynObjectID feedStream = TamberlynMicrophoneFeedStreamID;

// This lives outside the fixture because the clock is a lambda without captures, which can read a
// variable of static storage but no member.
std::uint64_t fakeNow = 0;

class MicrophonePluginTest : public ::testing::Test {
protected:
  // The driver is a pointer to a pointer to the function table, so one dereference gives the
  // table. The fake clock is installed and set before Initialize, so that call cannot see real
  // time. The factory hands out the same driver again when asked twice, so its state can outlive a
  // test; tests that start IO therefore stop it before they end.
  MicrophonePluginTest() {
    driver = static_cast<TamberlynDriverRef>(TamberlynMicrophone_Create(nullptr, pluginType));
    table = *driver;
    microphone::setHostClock([] { return fakeNow; });
    fakeNow = 1'000'000;
    EXPECT_EQ(table->Initialize(driver, nullptr), 0);
  }
  // Takes the fake clock out again, since it is set for the plug-in as a whole and not for this
  // fixture alone.
  ~MicrophonePluginTest() override { microphone::setHostClock(nullptr); }

  struct Read {
    TamberlynStatus status;
    std::uint32_t size;
    std::vector<std::uint8_t> data;
  };
  // Reads one property into a buffer that is one byte longer than the capacity it reports and
  // filled with 0xAA. A write past the capacity, or past the reported size, then leaves a visible
  // mark, and data[size] is a valid index even when the answer fills the whole capacity. The size
  // starts at 0xFFFF so that a call that never sets it is noticed.
  Read get(TamberlynObjectID object, std::uint32_t selector, std::uint32_t scope = global,
           std::uint32_t capacity = 64, const void* qualifier = nullptr,
           std::uint32_t qualifierSize = 0) {
    Read read{0, 0xFFFF, std::vector<std::uint8_t>(capacity + 1, 0xAA)};
    const TamberlynPropertyAddress address{selector, scope, 0};
    read.status = table->GetPropertyData(driver, object, 0, &address, qualifierSize, qualifier,
                                         capacity, &read.size, read.data.data());
    return read;
  }
  // For properties of one fixed size: the answer must be exactly sizeof(T), and T must fit the
  // default capacity of 64 bytes. The bytes are copied out because the buffer is not known to be
  // aligned for T.
  template <typename T>
  T value(TamberlynObjectID object, std::uint32_t selector, std::uint32_t scope = global) {
    const auto read = get(object, selector, scope);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.size, sizeof(T));
    T result{};
    std::memcpy(&result, read.data.data(), sizeof(T));
    return result;
  }
  // The property's value is a pointer to the characters, not the characters themselves; the
  // returned string is a copy of them.
  std::string text(TamberlynObjectID object, std::uint32_t selector) {
    return value<const char*>(object, selector);
  }
  std::vector<std::uint32_t> ids(const Read& read) {
    std::vector<std::uint32_t> result(read.size / 4);
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (read.size > 0)
      std::memcpy(result.data(), read.data.data(), read.size);
    return result;
  }
  // The qualifier is the address of the uid pointer, not of its text, so its proper size is the 8
  // bytes of a 64-bit pointer. Tests pass another size to see it refused.
  std::uint32_t uidToDevice(const char* uid, std::uint32_t qualifierSize = 8) {
    const auto read = get(plugin, code("uidd"), global, 4, &uid, qualifierSize);
    EXPECT_EQ(read.status, 0);
    std::uint32_t result = 0xFFFF;
    std::memcpy(&result, read.data.data(), 4);
    return result;
  }
  // Both the input and the output time get the same sample time, so one helper serves reads and
  // writes. ASSERT_EQ needs a function that returns void, so samples come back through the
  // reference; a failure leaves this helper but not the test that called it.
  void io(std::uint32_t operation, TamberlynObjectID stream, std::vector<float>& samples,
          double sampleTime) {
    TamberlynIOCycleInfo cycle{};
    cycle.inputTime.sampleTime = sampleTime;
    cycle.outputTime.sampleTime = sampleTime;
    ASSERT_EQ(table->DoIOOperation(driver, device, stream, 0, operation,
                                   static_cast<std::uint32_t>(samples.size()), &cycle,
                                   samples.data(), nullptr),
              0);
  }
  std::vector<float> readAt(double sampleTime, std::size_t n) {
    // 7 is a value no test writes, so a read that leaves the buffer alone cannot be taken for
    // silence.
    std::vector<float> samples(n, 7.0F);
    io(code("read"), inputStream, samples, sampleTime);
    return samples;
  }
  // Taken by value because io wants a buffer it may change, while callers pass temporaries and
  // samples they compare later.
  void writeAt(double sampleTime, std::vector<float> samples) {
    io(code("rite"), feedStream, samples, sampleTime);
  }

  TamberlynDriverRef driver = nullptr;
  TamberlynDriverInterface* table = nullptr;
};

TEST_F(MicrophonePluginTest, FactoryAndInterfaceQueries) {
  const std::uint8_t other[16] = {1};
  EXPECT_EQ(TamberlynMicrophone_Create(nullptr, other), nullptr);
  EXPECT_EQ(TamberlynMicrophone_Create(nullptr, nullptr), nullptr);
  EXPECT_EQ(TamberlynMicrophone_Create(nullptr, pluginType), driver);
  void* out = nullptr;
  // AddRef returns the new count, which the releases below are measured against. If it is 5, the
  // one successful query makes it 6 and the failed ones add nothing, so the two releases return 5
  // and then 4.
  const auto before = table->AddRef(driver);
  EXPECT_EQ(table->QueryInterface(driver, driverInterfaceType, &out), 0);
  EXPECT_EQ(out, driver);
  EXPECT_EQ(table->QueryInterface(driver, other, &out), TAMBERLYN_STATUS_NO_INTERFACE);
  EXPECT_EQ(table->QueryInterface(driver, driverInterfaceType, nullptr),
            TAMBERLYN_STATUS_BAD_OBJECT);
  // The address of a plain int plays the part of a wrong driver reference.
  int notTheDriver = 0;
  EXPECT_EQ(table->QueryInterface(&notTheDriver, driverInterfaceType, &out),
            TAMBERLYN_STATUS_BAD_OBJECT);
  EXPECT_EQ(table->Release(driver), before + 1 - 1);
  EXPECT_EQ(table->AddRef(&notTheDriver), 0u);
  EXPECT_EQ(table->Release(driver), before - 1);
  // Null arguments do not matter here: the operation is refused as unsupported, not for what it
  // was given.
  EXPECT_EQ(table->CreateDevice(nullptr, nullptr, nullptr, nullptr), TAMBERLYN_STATUS_UNSUPPORTED);
  EXPECT_EQ(table->SetPropertyData(driver, device, 0, nullptr, 0, nullptr, 0, nullptr),
            TAMBERLYN_STATUS_UNSUPPORTED);
}

TEST_F(MicrophonePluginTest, IdentityStringsAndFormats) {
  EXPECT_EQ(text(device, code("lnam")), "Tamberlyn Microphone");
  EXPECT_EQ(text(device, code("uid ")), "com.vellacourt.tamberlyn.microphone");
  EXPECT_EQ(text(device, code("muid")), "com.vellacourt.tamberlyn.microphone.model");
  EXPECT_EQ(text(plugin, code("lmak")), "Vellacourt");
  EXPECT_EQ(text(plugin, code("rsrc")), "");
  EXPECT_EQ(text(inputStream, code("lnam")), "Tamberlyn Microphone Input");
  EXPECT_EQ(text(feedStream, code("lnam")), "Tamberlyn Microphone Feed");
  EXPECT_EQ(value<std::uint32_t>(device, code("tran")), code("virt"));
  EXPECT_EQ(value<double>(device, code("nsrt")), 48'000.0);
  // This is also the period of the zero time stamp. The loopback ring is four times as long, at
  // 65,536 samples.
  EXPECT_EQ(value<std::uint32_t>(device, code("ring")), 16'384u);
  EXPECT_EQ(value<std::uint32_t>(inputStream, code("sdir")), 1u);
  EXPECT_EQ(value<std::uint32_t>(feedStream, code("term")), code("spkr"));
  const auto format = value<TamberlynStreamDescription>(feedStream, code("sfmt"));
  EXPECT_EQ(format.sampleRate, 48'000.0);
  EXPECT_EQ(format.formatID, code("lpcm"));
  EXPECT_EQ(format.formatFlags, 9u);
  // Four bytes per frame with one channel makes each frame a single 4-byte sample, which is why io
  // can pass a buffer of float.
  EXPECT_EQ(format.bytesPerFrame, 4u);
  EXPECT_EQ(format.channelsPerFrame, 1u);
  const auto ranged = value<TamberlynRangedDescription>(inputStream, code("pfta"));
  // Minimum and maximum are equal, so the range offers a single rate.
  EXPECT_EQ(ranged.sampleRateRange.minimum, 48'000.0);
  EXPECT_EQ(ranged.sampleRateRange.maximum, 48'000.0);
}

// An unknown uid is not an error: the status is 0 and the answer is object 0, meaning no device.
TEST_F(MicrophonePluginTest, TranslatesOnlyItsOwnUID) {
  EXPECT_EQ(uidToDevice("com.vellacourt.tamberlyn.microphone"), 2u);
  EXPECT_EQ(uidToDevice("com.vellacourt.tamberlyn.camera"), 0u);
  // The uid is right but a qualifier of 4 bytes cannot hold the pointer, so it is not looked at as
  // a match.
  EXPECT_EQ(uidToDevice("com.vellacourt.tamberlyn.microphone", 4), 0u);
  // Here the qualifier is present and holds a null pointer; the call after it has no qualifier at
  // all. Both give object 0.
  EXPECT_EQ(uidToDevice(nullptr), 0u);
  const auto none = get(plugin, code("uidd"), global, 4);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(ids(none), std::vector<std::uint32_t>{0});
}

TEST_F(MicrophonePluginTest, ListsFollowScopeAndBufferSize) {
  struct Case {
    TamberlynObjectID object;
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t capacity;
    std::vector<std::uint32_t> expected;
  };
  // A list is cut to the whole 4-byte entries that fit, with status 0. The device owns streams 3
  // and 4: a capacity of 4 gives only 3, a capacity of 7 also gives only 3 and leaves three bytes
  // unused, and the plug-in's device list in 2 bytes is empty. The scope filters as well, so
  // output shows stream 4, input stream 3 and global both.
  const Case cases[] = {
      {device, code("stm#"), output, 64, {4}},     {device, code("stm#"), input, 64, {3}},
      {device, code("stm#"), global, 64, {3, 4}},  {device, code("ownd"), global, 4, {3}},
      {device, code("ownd"), global, 7, {3}},      {plugin, code("dev#"), global, 2, {}},
      {plugin, code("ownd"), global, 4, {2}},      {device, code("dch2"), global, 8, {1, 1}},
      {device, code("akin"), global, 64, {2}},     {device, code("ctrl"), global, 64, {}},
      {inputStream, code("ownd"), global, 64, {}},
  };
  for (const auto& c : cases) {
    const auto read = get(c.object, c.selector, c.scope, c.capacity);
    EXPECT_EQ(read.status, 0) << c.selector;
    EXPECT_EQ(ids(read), c.expected) << c.selector << " scope " << c.scope;
    // Nothing is written past what was reported.
    EXPECT_EQ(read.data[read.size], 0xAA);
  }
  // The size query reports the full list, two ids of 4 bytes, whatever buffer a caller will bring.
  std::uint32_t size = 0;
  const TamberlynPropertyAddress streams{code("stm#"), global, 0};
  EXPECT_EQ(table->GetPropertyDataSize(driver, device, 0, &streams, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
}

TEST_F(MicrophonePluginTest, StrictValuesRefuseShortBuffersAndDefaultIsInputOnly) {
  // A single value is not cut as a list is. Two bytes cannot hold the 4-byte transport type, so
  // the call fails and the buffer stays untouched.
  const auto shortTransport = get(device, code("tran"), global, 2);
  EXPECT_EQ(shortTransport.status, TAMBERLYN_STATUS_BAD_SIZE);
  EXPECT_EQ(shortTransport.data[0], 0xAA);
  EXPECT_EQ(get(feedStream, code("sfmt"), global, 39).status, TAMBERLYN_STATUS_BAD_SIZE);
  EXPECT_EQ(value<std::uint32_t>(device, code("dflt"), input), 1u);
  EXPECT_EQ(value<std::uint32_t>(device, code("dflt"), output), 0u);
  // With global scope the answer is 0, as it is for output.
  EXPECT_EQ(value<std::uint32_t>(device, code("sflt")), 0u);
}

TEST_F(MicrophonePluginTest, BadObjectsSelectorsAndArguments) {
  const TamberlynPropertyAddress name{code("lnam"), global, 0};
  const TamberlynPropertyAddress bogus{code("zzzz"), global, 0};
  // These numbers lie outside the ids in use, just below and above them and far away.
  for (const TamberlynObjectID object : {0u, 5u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(get(object, code("lnam")).status, TAMBERLYN_STATUS_BAD_OBJECT) << object;
    EXPECT_FALSE(table->HasProperty(driver, object, 0, &name)) << object;
    EXPECT_EQ(table->StartIO(driver, object == 2 ? 0 : object, 0), TAMBERLYN_STATUS_BAD_OBJECT);
  }
  for (const TamberlynObjectID object : {plugin, device, inputStream, feedStream}) {
    EXPECT_EQ(get(object, code("zzzz")).status, TAMBERLYN_STATUS_UNKNOWN_PROPERTY) << object;
    EXPECT_FALSE(table->HasProperty(driver, object, 0, &bogus)) << object;
    // Starting at 1 lets the 0 that a successful call writes be told from a variable left alone.
    std::uint8_t settable = 1;
    EXPECT_EQ(table->IsPropertySettable(driver, object, 0, &bogus, &settable),
              TAMBERLYN_STATUS_UNKNOWN_PROPERTY);
  }
  EXPECT_TRUE(table->HasProperty(driver, device, 0, &name));
  std::uint8_t settable = 1;
  EXPECT_EQ(table->IsPropertySettable(driver, device, 0, &name, &settable), 0);
  EXPECT_EQ(settable, 0);
  EXPECT_EQ(table->IsPropertySettable(driver, device, 0, &name, nullptr),
            TAMBERLYN_STATUS_BAD_OBJECT);
  std::uint32_t size = 0;
  std::uint32_t data = 0;
  // A missing output or address gives the illegal status here, while IsPropertySettable above
  // answers a null output with the bad object status. Callers that check for one code must know
  // which function they called.
  EXPECT_EQ(table->GetPropertyData(driver, device, 0, &name, 0, nullptr, 8, &size, nullptr),
            TAMBERLYN_STATUS_ILLEGAL);
  EXPECT_EQ(table->GetPropertyData(driver, device, 0, nullptr, 0, nullptr, 4, &size, &data),
            TAMBERLYN_STATUS_ILLEGAL);
  EXPECT_EQ(table->GetPropertyDataSize(driver, device, 0, &name, 0, nullptr, nullptr),
            TAMBERLYN_STATUS_ILLEGAL);
  // A wrong driver reference is refused even when object, address and buffers are all valid.
  int notTheDriver = 0;
  auto* wrong = reinterpret_cast<TamberlynDriverRef>(&notTheDriver);
  EXPECT_EQ(table->GetPropertyData(wrong, device, 0, &name, 0, nullptr, 8, &size, &data),
            TAMBERLYN_STATUS_BAD_OBJECT);
  EXPECT_FALSE(table->HasProperty(wrong, device, 0, &name));
  EXPECT_EQ(table->Initialize(wrong, nullptr), TAMBERLYN_STATUS_BAD_OBJECT);
  // The plug-in object exists but is no device, so it cannot take clients. For the device itself a
  // null client description is accepted.
  EXPECT_EQ(table->AddDeviceClient(driver, plugin, nullptr), TAMBERLYN_STATUS_BAD_OBJECT);
  EXPECT_EQ(table->AddDeviceClient(driver, device, nullptr), 0);
}

TEST_F(MicrophonePluginTest, RingLoopsTheFeedBackWithinOneLap) {
  ASSERT_EQ(table->StartIO(driver, device, 1), 0);
  std::vector<float> tone(480);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = std::sin(static_cast<float>(i) / 10.0F);
  writeAt(1'000, tone);
  // The samples come back bit for bit, so the vectors can be compared exactly.
  EXPECT_EQ(readAt(1'000, 480), tone);
  EXPECT_EQ(readAt(1'000, 480), tone); // reads do not consume
  const std::vector<float> silence(480, 0.0F);
  // Positions repeat every 65,536 samples, so 66,536 falls on the same place as 1,000. The ring
  // still knows which lap was written there and gives silence, not the old tone.
  EXPECT_EQ(readAt(1'000 + 65'536, 480), silence);
  writeAt(1'000 + 65'536, std::vector<float>(480, 0.25F));
  // The later lap has replaced the tone, so a reader one lap behind gets silence and not samples
  // from the future.
  EXPECT_EQ(readAt(1'000, 480), silence);
  EXPECT_EQ(readAt(1'000 + 65'536, 480), std::vector<float>(480, 0.25F));
  // A read that straddles what was written: silence, then the samples.
  const auto straddle = readAt(1'000 + 65'536 - 10, 20);
  EXPECT_EQ(straddle[9], 0.0F);
  EXPECT_EQ(straddle[10], 0.25F);

  // None of these can serve as a ring position: not a number, infinite, negative, or as large as 2
  // to the power of 48. Such a write is ignored and such a read gives silence, both with status 0,
  // since io asserts that.
  for (const double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(), -1.0, std::ldexp(1.0, 48)}) {
    writeAt(bad, std::vector<float>(480, 0.5F));
    EXPECT_EQ(readAt(bad, 480), silence) << bad;
  }
  EXPECT_EQ(readAt(1'000, 480), silence) << "a bad write touched the ring";

  // Restarting IO after every client stopped starts with an empty ring.
  writeAt(2'000, tone);
  // Client 1 is the only one running, so its stop is the last one, and the next start is what
  // clears the tone just written.
  ASSERT_EQ(table->StopIO(driver, device, 1), 0);
  ASSERT_EQ(table->StartIO(driver, device, 1), 0);
  EXPECT_EQ(readAt(2'000, 480), silence);
  ASSERT_EQ(table->StopIO(driver, device, 1), 0);
}

TEST_F(MicrophonePluginTest, IOOperationsAndRunningState) {
  // 9 is no answer the call gives, so a flag left unwritten is noticed.
  std::uint8_t willDo = 9;
  std::uint8_t inPlace = 9;
  for (const auto& [operation, expected] :
       {std::pair{code("rite"), 1}, std::pair{code("read"), 1}, std::pair{code("mix "), 0}}) {
    EXPECT_EQ(table->WillDoIOOperation(driver, device, 0, operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, expected);
    EXPECT_EQ(inPlace, 1);
  }
  EXPECT_EQ(table->WillDoIOOperation(driver, device, 0, code("read"), nullptr, nullptr), 0);
  TamberlynIOCycleInfo cycle{};
  // A null buffer, and a null cycle in the next call, are accepted with status 0, so neither
  // counts as a failed operation.
  EXPECT_EQ(table->DoIOOperation(driver, device, feedStream, 0, code("rite"), 480, &cycle, nullptr,
                                 nullptr),
            0);
  float sample = 1;
  EXPECT_EQ(table->DoIOOperation(driver, device, feedStream, 0, code("rite"), 1, nullptr, &sample,
                                 nullptr),
            0);
  EXPECT_EQ(value<std::uint32_t>(device, code("goin")), 0u);
  // The device runs as long as one client does: after two starts, the first stop leaves it running
  // and the second ends it.
  table->StartIO(driver, device, 1);
  table->StartIO(driver, device, 2);
  EXPECT_EQ(value<std::uint32_t>(device, code("goin")), 1u);
  table->StopIO(driver, device, 1);
  EXPECT_EQ(value<std::uint32_t>(device, code("goin")), 1u);
  table->StopIO(driver, device, 2);
  // One stop more than there were starts. A count that went below zero would not be 0, and the
  // device would seem to run again.
  table->StopIO(driver, device, 2);
  EXPECT_EQ(value<std::uint32_t>(device, code("goin")), 0u);
}

TEST_F(MicrophonePluginTest, ZeroTimeStampAdvancesOnePeriodPerCall) {
  ASSERT_EQ(table->StartIO(driver, device, 1), 0);
  const std::uint64_t anchor = fakeNow;
  // Nanoseconds for 16,384 frames at 48,000 per second, about 341,333,333.3.
  const double period = 16'384 * 1e9 / 48'000;
  struct Stamp {
    double sample;
    std::uint64_t host;
  };
  auto stamp = [&] {
    // A sample time of −1 never occurs, so a call that succeeds without writing it would show.
    Stamp s{-1, 0};
    std::uint64_t seed = 0;
    EXPECT_EQ(table->GetZeroTimeStamp(driver, device, 1, &s.sample, &s.host, &seed), 0);
    EXPECT_EQ(seed, 1u);
    return s;
  };
  // Only 1,000 ns have passed, far less than a period, so repeated calls stay on the first stamp.
  fakeNow = anchor + 1'000;
  auto first = stamp();
  auto second = stamp();
  EXPECT_EQ(first.sample, 0.0);
  EXPECT_EQ(first.host, anchor);
  EXPECT_EQ(second.sample, first.sample);
  EXPECT_EQ(second.host, first.host);
  // The clock jumps past three period ends at once. Calls catch up one period at a time, giving 1,
  // 2 and 3; the fourth call stays at 3 because the fourth period is only half over.
  fakeNow = anchor + static_cast<std::uint64_t>(3.5 * period);
  for (int n = 1; n <= 4; ++n) {
    const auto s = stamp();
    const int expected = std::min(n, 3);
    EXPECT_EQ(s.sample, expected * 16'384.0) << n;
    // The host time is the anchor plus n whole periods, rounded down once at the end. For n = 3
    // that is 1,024,000,000 ns, whereas adding a rounded 341,333,333 three times would fall 1 ns
    // short and drift further with each period.
    EXPECT_EQ(s.host, anchor + static_cast<std::uint64_t>(expected * period)) << n;
  }
  double sample = 0;
  std::uint64_t host = 0;
  std::uint64_t seed = 0;
  EXPECT_EQ(table->GetZeroTimeStamp(driver, plugin, 1, &sample, &host, &seed),
            TAMBERLYN_STATUS_BAD_OBJECT);
  EXPECT_EQ(table->GetZeroTimeStamp(driver, device, 1, nullptr, &host, &seed),
            TAMBERLYN_STATUS_ILLEGAL);
  // Leaves the shared driver stopped for the next test.
  ASSERT_EQ(table->StopIO(driver, device, 1), 0);
}

} // namespace
} // namespace tamberlyn
