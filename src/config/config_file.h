// Configuration files: one JSON object whose members name options. Each member's value reaches its
// option as the text a generic printer gives it: strings as they are, true/false, numbers in
// shortest form with an exponent from one million up and below 0.0001 (1000000 -> 1e+06), null as
// <nil>, arrays as [a b] and objects as map[k:v] with sorted keys. Pure functions over bytes; the
// loader bounds what it reads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::config {

// Files larger than this are refused rather than read: a configuration is a few kilobytes.
inline constexpr size_t kMaxConfigFileBytes = 4 << 20;
// Deeper nesting than any configuration needs is refused before decoding.
inline constexpr int kMaxConfigDepth = 64;

// The members of a configuration file as option name -> text. A text that is not exactly one JSON
// object (an empty text included) is an error.
Result<std::map<std::string, std::string>> DecodeConfigObject(std::string_view content);

struct LoadedFile {
  enum class State {
    kRead,        // `content` holds the whole file
    kNotOpened,   // `error` says why ("open <path>: ...")
    kUnreadable,  // opened but reading failed; `error` says why
    kTooLarge,    // larger than the limit; `error` says so
  };
  State state = State::kRead;
  std::string content;
  std::optional<Error> error;
};

LoadedFile LoadConfigFile(const std::string& path, size_t max_bytes = kMaxConfigFileBytes);

}  // namespace pd::config
