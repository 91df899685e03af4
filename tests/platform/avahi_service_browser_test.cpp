// Reading a host's TXT record, recognising the paired host by its daily tag, and finding nothing,
// quietly and at once, where there is no system bus to reach a DNS-SD daemon through.
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "kit/security/host_tag.h"
#include "platform/linux/avahi_service_browser.h"
#include "tests/support/scoped_state.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

TEST(HostTxtRecordTest, DecodesEntriesAsDnsSdReadsThem) {
  const struct {
    std::vector<std::string> entries;
    HostTxtRecord record;
  } cases[] = {
      {{"t=0123456789abcdef", "v=7", "m=Standard PC"}, {"0123456789abcdef", "7", "Standard PC"}},
      {{}, {}},
      // Keys ignore case; only the first entry of a key counts, even one without a value.
      {{"T=aa", "t=bb", "V=7"}, {"aa", "7", std::nullopt}},
      {{"t", "t=aa"}, {}},
      // A value keeps everything after the first "=", including further "=" and odd bytes.
      {{"m=a=b", std::string("v=7\0x", 5)}, {std::nullopt, std::string("7\0x", 3), "a=b"}},
      {{"m="}, {std::nullopt, std::nullopt, ""}},
      // Entries with an empty key, and keys this record does not use, are ignored.
      {{"=t", "tag=aa", "model=x", "v=7"}, {std::nullopt, "7", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    EXPECT_EQ(decodeHostTxtRecord(c.entries), c.record);
  }
}

TEST(HostMatchingTest, FindsThePairedHostByItsTagWithinADayEitherWay) {
  const WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;
  const std::int64_t today = HostTag::dayNumber(now);
  auto host = [](std::string name, std::optional<std::string> tag) {
    return FoundHost{ServiceInstance{std::move(name), "_tamberlyn._tcp", "local"},
                     HostPort{"169.254.77.1", 47100}, HostTxtRecord{std::move(tag), "7", "PC"}};
  };
  const std::string paired = "6F1C2E0A-7D55-4D8B-9A57-2C1F0E3B4A61";
  std::string upper = HostTag::tag(paired, today);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::optional<std::string> tag;
    bool matches;
  } cases[] = {
      {"today", HostTag::tag(paired, today), true},
      {"yesterday", HostTag::tag(paired, today - 1), true},
      {"tomorrow", HostTag::tag(paired, today + 1), true},
      {"two days ago", HostTag::tag(paired, today - 2), false},
      {"two days ahead", HostTag::tag(paired, today + 2), false},
      {"another host today", HostTag::tag("another-host", today), false},
      {"upper case", upper, false},
      {"no tag", std::nullopt, false},
      {"empty tag", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hostsMatching({host("Office", c.tag)}, paired, now).size(), c.matches ? 1U : 0U);
  }

  // Among several hosts only the paired one's advertisements are kept, in the order found.
  const std::vector<FoundHost> found = {
      host("Other", HostTag::tag("another-host", today)),
      host("Office", HostTag::tag(paired, today)),
      host("Office (2)", HostTag::tag(paired, today - 1)),
  };
  const auto matching = hostsMatching(found, paired, now);
  ASSERT_EQ(matching.size(), 2U);
  EXPECT_EQ(matching[0], found[1]);
  EXPECT_EQ(matching[1], found[2]);
}

TEST(ConnectableAddressTest, ScopesOnlyLinkLocalIPv6) {
  const struct {
    const char* address;
    const char* interfaceName;
    const char* expected;
  } cases[] = {
      {"fe80::1", "eth0", "fe80::1%eth0"},      {"febf::1", "eth0", "febf::1%eth0"},
      {"fec0::1", "eth0", "fec0::1"},           {"2001:db8::1", "eth0", "2001:db8::1"},
      {"169.254.77.1", "eth0", "169.254.77.1"}, {"fe80::1", "", "fe80::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectableAddress(c.address, c.interfaceName), c.expected) << c.address;
}

// Keeps every process the test starts off the machine's own system bus.
class NoSystemBus {
public:
  NoSystemBus() {
    if (const char* value = std::getenv(variable))
      previous_ = value;
    setenv(variable, "unix:path=/nonexistent/tamberlyn-test-no-bus", 1);
  }
  ~NoSystemBus() {
    if (previous_)
      setenv(variable, previous_->c_str(), 1);
    else
      unsetenv(variable);
  }
  NoSystemBus(const NoSystemBus&) = delete;
  NoSystemBus& operator=(const NoSystemBus&) = delete;

private:
  static constexpr const char* variable = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> previous_;
};

TEST(AvahiBrowserTest, WithoutASystemBusFindsNothingAtOnceWithOneLogLine) {
  NoSystemBus noBus;
  std::mutex mutex;
  std::vector<LogRecord> lines;
  testing::ScopedLogSink logSink([&](const LogRecord& record) {
    std::lock_guard lock(mutex);
    if (record.category == "browsing")
      lines.push_back(record);
  });
  ThreadExecutor queue("test.browsing");
  {
    auto browser = AvahiBrowser::create(60s);
    int found = 0;
    auto browse = browser->browse("_tamberlyn._tcp", queue, [&](FoundHost) { ++found; });
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::promise<std::pair<std::optional<HostPort>, bool>> answer;
      int calls = 0;
      browser->resolve(ServiceInstance{"Office", "_tamberlyn._tcp"}, queue,
                       [&](std::optional<HostPort> resolved) {
                         if (++calls == 1)
                           answer.set_value({std::move(resolved), queue.isCurrent()});
                       });
      auto future = answer.get_future();
      // Far sooner than the resolve timeout: nothing is waited for without a bus.
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
      const auto [resolved, onQueue] = future.get();
      EXPECT_FALSE(resolved);
      EXPECT_TRUE(onQueue);
      // Anything still queued for the browse ran before this answer.
      std::promise<void> drained;
      queue.post([&] { drained.set_value(); });
      ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(found, 0);
    browse.reset();
  }
  logSink.restore();
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.size(), 1U);
}

} // namespace
} // namespace tamberlyn
