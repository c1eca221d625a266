/*
 * Tests the reading of /proc/net/tcp-style socket tables and the helpers over their rows.
 * getSocketsData splits each full line of one file into whitespace-separated fields, skipping the
 * header and warning about malformed lines; GetProcessSocketData joins a process's tcp and tcp6
 * tables under a given proc root; SelectSockets keeps rows where every given field equals its
 * value; and parseAddrFromProc turns a hex "address:port" field into printable text. Fixture files
 * live under the source tree.
 */
#include "host/sockets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/log_capture.h"
#include "support/support.h"

namespace pd::ps {
namespace {

using pd::testing::LogCapture;
using pd::testing::TempDir;

const std::string kFixtures = std::string(PD_SOURCE_DIR) + "/tests/fixtures/host/";

// Rows are compared by their inode column alone, which is index 9, as the ten-field rows below
// show.
std::vector<std::string> Inodes(const std::vector<SocketRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[kInodeField]);
  return out;
}

TEST(SocketTableTest, KeepsRowsAndWarnsOnceForATruncatedLine) {
  LogCapture log;
  const std::string path = kFixtures + "tcp";
  auto rows = getSocketsData(path);

  // The last line has no line feed and is not used; empty and zero lines are silent.
  EXPECT_EQ(Inodes(rows), (std::vector<std::string>{"1001", "1002", "1003"}));
  // A full row has 17 fields, as in the generated row below: slot, local and remote address,
  // state, queues, timer, retransmits, uid, timeout, inode and the rest.
  ASSERT_EQ(rows[0].size(), 17u);
  EXPECT_EQ(rows[0][kLocalAddressField], "0100007F:18EB");
  EXPECT_EQ(rows[0][kStateField], "0A");

  const std::string content = pd::testing::ReadFile(path);
  const std::string header = content.substr(0, content.find('\n'));
  // The expected warning quotes the raw line with its line feed, the trimmed fields and the file's
  // own header, read back so the header is not written twice.
  const std::string want = fmt::format(
      "Error parsing {} line 4 [\"   3: 0100007F:18EB 0100007F:D432 01 00000000:00000000\\n\"]->"
      "[3: 0100007F:18EB 0100007F:D432 01 00000000:00000000] with header [\"{}\\n\"]: <nil>",
      path, header);
  EXPECT_EQ(log.Messages("WARN"), std::vector<std::string>{want});
}

TEST(SocketTableTest, MissingFileGivesNoRowsAndADebugLine) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir / "absent";
  EXPECT_TRUE(getSocketsData(path).empty());
  // A missing file is not a warning: it yields no rows and one DEBUG line.
  EXPECT_EQ(log.Messages("DEBUG"),
            std::vector<std::string>{"Warning: unable to open" + path + ":open " + path +
                                     ": no such file or directory"});
}

TEST(SocketTableTest, LinesAcrossBufferRefillsAndAnOverlongLine) {
  TempDir dir;
  const std::string row =
      "   0: 0100007F:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "{} 1 0000000000000000 100 0 0 10 0\n";
  std::string table = "  sl  local_address rem_address   st ...\n";
  // Each row's inode is its index i, so the last row's inode is "4999"; about 600 KiB forces many
  // buffer refills with lines split across them.
  for (int i = 0; i < 5000; ++i) table += fmt::format(fmt::runtime(row), i);  // about 600 KiB
  pd::testing::WriteFile(dir / "tcp", table);
  auto rows = getSocketsData(dir / "tcp");
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows[4999][kInodeField], "4999");

  // A line that does not fit the buffer ends the reading; the rows before it stay.
  table += std::string(300 * 1024, 'x') + "\n" + fmt::format(fmt::runtime(row), 5000);
  pd::testing::WriteFile(dir / "tcp", table);
  EXPECT_EQ(getSocketsData(dir / "tcp").size(), 5000u);
}

TEST(SocketTableTest, ProcessTablesAreTcpThenTcp6) {
  TempDir proc;
  std::filesystem::create_directories(proc.path() / "42/net");
  std::filesystem::copy_file(kFixtures + "tcp", proc / "42/net/tcp");
  std::filesystem::copy_file(kFixtures + "tcp6", proc / "42/net/tcp6");
  LogCapture log;  // the fixture's malformed line is expected
  auto rows = GetProcessSocketData(42, proc.path().string());
  // Rows 1001 to 1003 come from tcp and 1005 and 1006 from tcp6, in that order.
  EXPECT_EQ(Inodes(rows), (std::vector<std::string>{"1001", "1002", "1003", "1005", "1006"}));
  // Process 43 has no directory, which gives no rows.
  EXPECT_TRUE(GetProcessSocketData(43, proc.path().string()).empty());
}

TEST(SelectSocketsTest, EveryCriterionMustHold) {
  // The third row has only two fields, so any criterion on a later field cannot match it.
  const std::vector<SocketRow> all = {{"0:", "0100007F:18EB", "x", "0A", "", "", "", "", "", "7"},
                                      {"1:", "0100007F:18EB", "x", "01", "", "", "", "", "", "8"},
                                      {"2:", "short"}};
  EXPECT_EQ(Inodes(SelectSockets(all, {{kStateField, "0A"}})), std::vector<std::string>{"7"});
  // Both criteria must hold: the 0A row has inode 7, not 8.
  EXPECT_EQ(SelectSockets(all, {{kStateField, "0A"}, {kInodeField, "8"}}).size(), 0u);
  EXPECT_EQ(SelectSockets(all, {{kLocalAddressField, "0100007F:18EB"}}).size(), 2u);
  // With no criteria every row is kept, the short one included.
  EXPECT_EQ(SelectSockets(all, {}).size(), 3u);
  EXPECT_TRUE(SelectSockets({}, {{kStateField, "0A"}}).empty());
}

TEST(ParseAddrFromProcTest, AddressRule) {
  // IPv4 is 8 hex digits in little-endian order and the port is big-endian hex: 0x18EB = 6144 +
  // 235 = 6379. IPv6 is 32 hex digits; a v4-mapped address prints as IPv4. A port needs at most
  // four hex digits, so 10000 (65536) fails, as do wrong digit counts, a non-hex digit and a
  // missing or extra colon.
  const std::pair<std::string, std::string> cases[] = {
      {"0100007F:18EB", "127.0.0.1:6379"},
      {"00000000000000000000000001000000:18EB", "[::1]:6379"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},
      {"B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
      {"00000000:0000", "0.0.0.0:0"},
      {"0100007F00:18EB", ""},  // 10 hex digits
      {"0100007G:18EB", ""},
      {"0100007F:10000", ""},
      {"0100007F:", ""},
      {"0100007F:18EB:1", ""},
      {"0100007F", ""},
      {"", ""},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    auto addr = parseAddrFromProc(field);
    // A failed parse is written as "", so good and bad cases share one table.
    EXPECT_EQ(addr ? addr->String() : "", want);
  }
}

}  // namespace
}  // namespace pd::ps
