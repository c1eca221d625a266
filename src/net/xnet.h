// Networking for the agent's outbound traffic.
//
// URLs: ParseURL reads proxy settings ("proxy-uri", the proxy environment variables) with the
// rules and error texts of the sibling agents.
//
// Address helpers: small parsers for address-and-port texts. The endpoint variations compare
// configured bindings with candidate endpoints through GetIPandPortStr, and the process bindings
// turn configured listen addresses into their canonical form through GetBindStr. All of them are
// pure functions of text; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::xnet {

// An IP address: 4 bytes for IPv4 (also when written as IPv4-mapped IPv6), 16 bytes otherwise.
struct IP {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;  // 4 or 16

  static IP V4(const uint8_t (&b)[4]);
  static IP V6(const uint8_t (&b)[16]);  // an IPv4-mapped address becomes 4 bytes

  // Dotted quad, or IPv6 with the longest run of two or more zero groups compressed.
  std::string String() const;
  bool operator==(const IP& other) const = default;
};

struct IPPort {
  IP ip;
  uint16_t port = 0;

  // 127.0.0.1:6379, or [::1]:6379 for a 16-byte address.
  std::string String() const;
};

// An IP address text, optionally in square brackets; none for anything else.
std::optional<IP> GetIP(std::string_view text);

// ADDRESS:PORT, [IPV6]:PORT or an unbracketed IPv6 address followed by ":PORT". `allow_short`
// also accepts 3-character texts and "0:PORT", which stands for the IPv6 unspecified address.
std::optional<IPPort> getIPandPort(std::string_view text, bool allow_short);

struct IPandPortStr {
  std::string ip;  // empty when the text does not parse
  uint16_t port = 0;
};
IPandPortStr GetIPandPortStr(std::string_view text);

// The canonical listen address: 127.0.0.1:3306, [::1]:6379, [::]:6379 for 0:6379; empty when the
// text does not parse.
std::string GetBindStr(std::string_view text);

}  // namespace pd::xnet

namespace pd::xnet {

// A URL in the parts that proxy settings need, read the way Go programs read them (url.Parse), so
// that operators' proxy texts mean here what they mean to the sibling agents.
struct URL {
  std::string scheme;  // lower case
  std::string user;    // user information, percent-decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;    // as written: name, name:port, [v6]:port
  std::string opaque;  // after "scheme:" when no "//" follows
  std::string path;    // with the query, as written

  // The host without the port and brackets; the port text after the last ':' or "".
  std::string Hostname() const;
  std::string Port() const;
  // The URL with the user name and password each replaced by "xxxxx"; safe to print.
  std::string Redacted() const;
};

// Errors (kind kURL) read `parse "TEXT": WHY` with WHY as Go words it ("missing protocol scheme",
// "invalid port \":x\" after host", "net/url: invalid userinfo", ...); user information in TEXT
// is replaced by "xxxxx" (and WHY then loses its quoted parts) so that the error can be logged.
Result<URL> ParseURL(std::string_view text);

// A text that did not parse as a URL, with everything between "scheme://" and its last '@'
// replaced by "xxxxx" (or "xxxxx:xxxxx"); safe to print.
std::string RedactText(std::string_view text);

// RFC 3986 percent-encoding: the unreserved characters stay, every other byte becomes %XX with
// upper-case hex digits. kPath also keeps "/"; kQuery writes a blank as "+".
enum class PercentEncoding { kComponent, kPath, kQuery };
std::string PercentEncode(std::string_view s, PercentEncoding mode);

}  // namespace pd::xnet
