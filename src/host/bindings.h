// Where the monitored server listens, as the option "binding" names it: canonical listen
// addresses, optionally inside a container with a network namespace of its own, in the form
// NAME@(ADDRESS:PORT,...). NAME is "HN=" and a 12-digit Docker container id, or "LX=" and an LXC
// container name. Values are immutable; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pd::ps {

class Bindings {
 public:
  // `bind` holds canonical addresses (GetBindStr); `ns` is empty for the host's own namespace.
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  const std::vector<std::string>& bind() const { return bind_; }
  const std::string& ns() const { return namespace_; }

  // "a,b", or "NS@(a,b)" with a namespace.
  std::string String() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// An absent value prints as the empty text.
std::string String(const std::optional<Bindings>& b);
// Same text forms.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
// True when `outer` (a process's bindings) covers `inner` (the configured ones): both absent, or
// the same namespace and every address of `inner` among those of `outer`.
bool Contains(const std::optional<Bindings>& outer, const std::optional<Bindings>& inner);

// "ADDR:PORT,..." or "NAME@(ADDR:PORT,...)"; none when the form is wrong or any address does not
// convert to a canonical listen address.
std::optional<Bindings> ParseBindings(std::string_view text);

// Canonical forms of `items`; none when the list is empty or any item does not convert.
std::optional<std::vector<std::string>> CanonicalBindAddresses(
    const std::vector<std::string_view>& items);

}  // namespace pd::ps
