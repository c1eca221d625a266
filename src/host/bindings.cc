/*
 * Provides text conversion and comparison for Bindings. String renders the canonical text, and
 * Equal and Contains compare through that text and the address lists. ParseBindings and
 * CanonicalBindAddresses turn option text into a Bindings with every address converted by
 * GetBindStr.
 */
#include "host/bindings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "net/xnet.h"

namespace pd::ps {

std::string Bindings::String() const {
  std::string addrs = fmt::format("{}", fmt::join(bind_, ","));
  if (namespace_.empty()) return addrs;
  return namespace_ + "@(" + addrs + ")";
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : ""; }

// Comparing texts makes the address order matter: "a,b" and "b,a" are not equal.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  return String(a) == String(b);
}

bool Contains(const std::optional<Bindings>& outer, const std::optional<Bindings>& inner) {
  if (!outer && !inner) return true;
  if (!outer || !inner || outer->ns() != inner->ns()) return false;
  if (outer->bind().size() < inner->bind().size()) return false;
  // Lists of the same size must be identical, in the same order, to count as contained.
  if (outer->bind().size() == inner->bind().size()) return Equal(outer, inner);
  const std::string all = fmt::format("|{}|", fmt::join(outer->bind(), "|"));
  for (const auto& addr : inner->bind()) {
    if (all.find("|" + addr + "|") == std::string::npos) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> CanonicalBindAddresses(
    const std::vector<std::string_view>& items) {
  std::vector<std::string> canonical;
  for (auto item : items) {
    std::string addr = xnet::GetBindStr(item);
    if (addr.empty()) return std::nullopt;
    canonical.push_back(std::move(addr));
  }
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

std::optional<Bindings> ParseBindings(std::string_view text) {
  std::string_view list = text;
  std::string_view ns;
  if (text.find('@') != std::string_view::npos) {
    // "ns@(a,b)" splits into "ns" and "a,b)". A list part of just ")" as in "ns@()" fails the size
    // check, and so does a second "@(".
    auto pieces = text::Split(text, "@(");
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].size() < 2 ||
        pieces[1].back() != ')') {
      return std::nullopt;
    }
    ns = pieces[0];
    list = pieces[1].substr(0, pieces[1].size() - 1);
  }
  auto canonical = CanonicalBindAddresses(text::Split(list, ","));
  if (!canonical) return std::nullopt;
  return Bindings(std::move(*canonical), std::string(ns));
}

}  // namespace pd::ps
