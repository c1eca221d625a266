/*
 * Reads the per-process TCP socket tables line by line and splits each line into blank-separated
 * fields, keeping rows that reach the inode field. LineReader yields whole lines from one fixed
 * buffer, Fields splits them, and IsFiller picks which short lines pass without a warning.
 * SelectSockets filters rows by exact field text, and parseAddrFromProc turns an address field
 * into an IP and port through ParseProcIP and ParseHex32. No state outlives a call.
 */
#include "host/sockets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "host/os.h"
#include "log/log.h"

namespace pd::ps {

namespace {

// Enough for a table of thousands of sockets without repeated small reads.
constexpr size_t kReadBufferBytes = 256 * 1024;

// Reads whole lines (with their line feed) through one fixed buffer. A line that does not fit the
// buffer, a read error and the end of the file all end the reading.
class LineReader {
 public:
  explicit LineReader(int fd)
      : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kReadBufferBytes)) {}

  bool ReadLine(std::string* line) {
    for (;;) {
      // Only the unread bytes from start_ to end_ are searched, and the returned line keeps its
      // line feed.
      if (const void* nl = std::memchr(buf_.get() + start_, '\n', end_ - start_)) {
        size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
        line->assign(buf_.get() + start_, stop - start_);
        start_ = stop;
        return true;
      }
      if (!Fill()) return false;
    }
  }

 private:
  // Unread bytes are moved to the front so the free space is one contiguous tail; a buffer still
  // full afterwards holds a line longer than kReadBufferBytes, which ends the reading.
  bool Fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == kReadBufferBytes) return false;
    for (;;) {
      ssize_t n = read(fd_, buf_.get() + end_, kReadBufferBytes - end_);
      // An interrupted read is retried; any other error or end of file stops. One successful read
      // returns, so ReadLine searches the new bytes again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;  // kReadBufferBytes, filled from start_ to end_
  size_t start_ = 0;
  size_t end_ = 0;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of blanks produce no empty fields, so "  a \t b\n" gives {"a", "b"}.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

// Empty lines, "0" and "0 0" carry nothing and are not worth a warning.
bool IsFiller(const std::vector<std::string>& fields) {
  // Shorter lines count as filler only when every field is "0"; an empty field list is filler,
  // {"0", "1"} is not.
  if (fields.size() >= 3) return false;
  for (const auto& f : fields) {
    if (f != "0") return false;
  }
  return true;
}

// The length is not checked here: digits beyond eight shift the high bits out, and an empty string
// gives 0, so callers bound the length first.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// 8 or 32 hex digits: groups of 4 bytes, each written as a host-order (little-endian) word.
std::optional<xnet::IP> ParseProcIP(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  uint8_t bytes[16];
  for (size_t group = 0; group < hex.size() / 8; ++group) {
    auto word = ParseHex32(hex.substr(group * 8, 8));
    if (!word) return std::nullopt;
    // Byte i of each group is bits 8i to 8i+7 of its word: "0100007F" gives 0x0100007F, stored as
    // 7F 00 00 01, which is 127.0.0.1.
    for (size_t i = 0; i < 4; ++i) bytes[group * 4 + i] = static_cast<uint8_t>(*word >> (8 * i));
  }
  if (hex.size() == 8) return xnet::IP::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return xnet::IP::V6(bytes);
}

}  // namespace

std::vector<SocketRow> getSocketsData(const std::string& path) {
  auto fd = os::Open(path, O_RDONLY);
  if (!fd) {
    log::Debug("Warning: unable to open", path, ":", fd.error());
    return {};
  }
  LineReader reader(fd->get());
  std::string header;
  // The first line is the header; a file without one gives no rows.
  if (!reader.ReadLine(&header)) return {};
  std::vector<SocketRow> rows;
  std::string line;
  // Line numbers in warnings count data lines from 1, the header not included.
  for (int number = 1; reader.ReadLine(&line); ++number) {
    auto fields = Fields(line);
    // A row needs index kInodeField to exist, so at least ten fields.
    if (fields.size() > kInodeField) {
      rows.push_back(std::move(fields));
    } else if (!IsFiller(fields)) {
      log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: <nil>", path, number,
                 text::Quote(line), text::FormatList(fields), text::Quote(header));
    }
  }
  return rows;
}

std::vector<SocketRow> GetProcessSocketData(int pid, const std::string& proc_root) {
  const std::string dir = fmt::format("{}/{}/net/", proc_root, pid);
  auto rows = getSocketsData(dir + "tcp");
  auto rows6 = getSocketsData(dir + "tcp6");
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()),
              std::make_move_iterator(rows6.end()));
  return rows;
}

std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& criteria) {
  std::vector<SocketRow> selected;
  for (const auto& row : rows) {
    bool keep = true;
    for (const auto& [index, want] : criteria) {
      // An index past the row's end fails that criterion; empty criteria keep every row.
      if (index >= row.size() || row[index] != want) {
        keep = false;
        break;
      }
    }
    if (keep) selected.push_back(row);
  }
  return selected;
}

std::optional<xnet::IPPort> parseAddrFromProc(std::string_view field) {
  size_t colon = field.find(':');
  // Exactly one colon is accepted.
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = ParseProcIP(field.substr(0, colon));
  std::string_view port_hex = field.substr(colon + 1);
  // At most eight hex digits reach ParseHex32, so no bits are lost: "18EB" gives 6379.
  if (!ip || port_hex.empty() || port_hex.size() > 8) return std::nullopt;
  auto port = ParseHex32(port_hex);
  if (!port || *port > 0xFFFF) return std::nullopt;
  return xnet::IPPort{*ip, static_cast<uint16_t>(*port)};
}

}  // namespace pd::ps
