/*
 * Checks, on hand-made tables in the layout of Linux's /proc/net/tcp, which users own the sockets
 * listening on a loopback port. The first test passes header and rows as text to ownersInTable,
 * one address family at a time. The second writes them to files named tcp and tcp6 in a temporary
 * folder, from which owners and ownedBy combine both families.
 */
#include "platform/linux/loopback_listener.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

constexpr std::string_view header = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                    "tm->when retrnsmt   uid  timeout inode\n";

// Addresses and ports are hexadecimal, an IPv4 address with its bytes reversed as on a
// little-endian machine: 0100007F is 7F 00 00 01. State 0A is listening and 01 an established
// connection; the uid is decimal.
std::string row(std::string_view local, std::string_view remote, std::string_view state,
                std::string_view uid) {
  std::string line = "   0: ";
  line += local;
  line += ' ';
  line += remote;
  line += ' ';
  line += state;
  line += " 00000000:00000000 00:00000000 00000000 ";
  line += uid;
  line += "        0 4242 1 0000000000000000 100 0 0 10 0\n";
  return line;
}

// Port 5900 is 170C; which rows count as a listener that takes connections to 127.0.0.1:5900.
TEST(LoopbackListener, OwnersAreTheListenersReachableOnTheLoopbackPort) {
  struct Case {
    const char* what;
    bool ipv6;
    std::string rows;
    // Compared as a vector, so order counts: "both" expects 0 before 1000, as its rows stand.
    std::vector<uid_t> owners;
  } cases[] = {
      {"127.0.0.1, root", false, row("0100007F:170C", "00000000:0000", "0A", "0"), {0}},
      {"any address, nobody", false, row("00000000:170C", "00000000:0000", "0A", "65534"), {65534}},
      {"another loopback address", false, row("0200007F:170C", "00000000:0000", "0A", "0"), {}},
      {"another port", false, row("0100007F:170D", "00000000:0000", "0A", "0"), {}},
      {"a connection, not a listener", false, row("0100007F:170C", "0100007F:C864", "01", "7"), {}},
      {"both",
       false,
       row("0100007F:170C", "00000000:0000", "0A", "0") +
           row("00000000:170C", "00000000:0000", "0A", "1000"),
       {0, 1000}},
      {"IPv4-mapped loopback",
       true,
       row("0000000000000000FFFF00000100007F:170C", "00000000000000000000000000000000:0000", "0A",
           "1000"),
       {1000}},
      {"any IPv6 address",
       true,
       row("00000000000000000000000000000000:170C", "00000000000000000000000000000000:0000", "0A",
           "0"),
       {0}},
      {"::1 only",
       true,
       row("00000000000000000000000001000000:170C", "00000000000000000000000000000000:0000", "0A",
           "0"),
       {}},
      {"a damaged row", false, "   0: 0100007F:170C 00000000:0000 0A\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoopbackListener::ownersInTable(std::string(header) + c.rows, 5900, c.ipv6),
              c.owners);
  }
}

TEST(LoopbackListener, OwnedOnlyWhenEveryListenerBelongsToTheOwner) {
  testing::TempFolder folder;
  const auto write = [&](const char* name, const std::string& rows) {
    // The temporary stream closes at the end of the statement, so the rows are in the file before
    // the next read; writing the same name again replaces the old content.
    std::ofstream(folder.path() / name) << header << rows;
  };
  write("tcp", row("0100007F:170C", "00000000:0000", "0A", "0"));
  write("tcp6", "");
  EXPECT_TRUE(LoopbackListener::ownedBy(5900, 0, folder.path()));
  EXPECT_FALSE(LoopbackListener::ownedBy(5901, 0, folder.path())); // nothing listens
  write("tcp6", row("00000000000000000000000000000000:170C",
                    "00000000000000000000000000000000:0000", "0A", "65534"));
  EXPECT_EQ(LoopbackListener::owners(5900, folder.path()), (std::vector<uid_t>{0, 65534}));
  // Root still owns the listener in tcp, but the one in tcp6 counts for this port too and belongs
  // to 65534, which is enough for false.
  EXPECT_FALSE(LoopbackListener::ownedBy(5900, 0, folder.path()));
}

} // namespace
} // namespace tamberlyn
