// The TCP socket tables that Linux exposes per process (<proc>/<pid>/net/tcp and tcp6). They list
// the sockets of the network namespace the process belongs to; the namespace support reads them to
// find the addresses a process listens on. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/xnet.h"

namespace pd::ps {

// The blank-separated fields of one table line (always more than 9). Field 1 is the local address,
// field 3 the connection state ("0A" is listening), field 9 the socket inode number.
using SocketRow = std::vector<std::string>;

inline constexpr size_t kLocalAddressField = 1;
inline constexpr size_t kStateField = 3;
inline constexpr size_t kInodeField = 9;
inline constexpr std::string_view kStateListen = "0A";

// The rows of one table file, in file order, read through one 256 KiB buffer. A missing file gives
// no rows (and a DEBUG line); a malformed line a WARN line and no row; empty and zero lines are
// skipped silently. A last line without a line feed is not used.
std::vector<SocketRow> getSocketsData(const std::string& path);

// The rows of <proc_root>/<pid>/net/tcp followed by those of tcp6.
std::vector<SocketRow> GetProcessSocketData(int pid, const std::string& proc_root = "/proc");

// The rows whose field at each index of `criteria` equals the required text, in order.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& criteria);

// A local address field: 0100007F:18EB is 127.0.0.1 port 6379; 32 hex digits are IPv6 in four
// 4-byte groups, each stored in reverse order. None for anything else.
std::optional<xnet::IPPort> parseAddrFromProc(std::string_view field);

}  // namespace pd::ps
