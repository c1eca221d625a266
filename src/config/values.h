// The value kinds that options are bound to. A `Value` turns text into the bound variable and
// prints the variable back; the option set (flagset.h) and the registry (config.h) only ever talk
// to options through these two operations.
//
// Kinds and their texts: bool ("1", "t", "true", ... / "true", "false"), signed and unsigned
// integers (decimal or with a 0x, 0o, 0 or 0b prefix / decimal), float64 (decimal or exponent /
// shortest digits), duration (1m30s), string, `StringSlice` (comma-separated) and `bundle` (one of
// a set of presets). A refused text still stores into the variable what the kind leaves behind:
// the zero value after a syntax error, the nearest limit after a number out of range.
//
// `BindVariable` picks the kind for a pointer to a variable, including enums and named types over
// the basic kinds; a variable of any other type is a programming error (Panic) that names the
// option. Not thread-safe: options are declared and set on the start-up task.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/panic.h"

namespace pd::config {

// What an option's variable offers: set from text (may refuse) and print as text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Bool options stand alone on the command line (-name means true).
  virtual bool IsBoolFlag() const { return false; }
};

// The non-empty items of a comma-separated list, in order.
std::vector<std::string> SplitList(std::string_view list);

// A list of texts given as "a,b,c". Empty items are dropped; a text with no item left is refused
// with "empty list" and leaves the list empty.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  Status Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// An option whose text selects one of several presets, each a list of "name=value" entries for
// other options ("name" alone means name=true). Selecting a preset sets nothing by itself: the
// registry applies the selected preset's values as a lower-ranking part of the same source.
class bundle final : public Value {
 public:
  using Presets = std::map<std::string, std::vector<std::string>>;
  explicit bundle(Presets options) : options_(std::move(options)) {}

  // Refuses any name that is not a preset with "invalid bundle value <name>"; the selection is
  // then unchanged.
  Status Set(std::string_view text) override;
  std::string String() const override { return selected_; }

  bool HasPreset(std::string_view name) const { return options_.count(std::string(name)) > 0; }
  const std::string& selected() const { return selected_; }
  // The selected preset read as option name -> text; empty when none is selected.
  std::map<std::string, std::string> Values() const;

 private:
  Presets options_;
  std::string selected_;
};

namespace detail {

// The outcome of parsing one text for a kind: what the variable holds afterwards, and the refusal
// if there was one ("parse error" or "value out of range").
template <class T>
struct Parsed {
  T value{};
  std::optional<Error> error;
};

Parsed<bool> ParseBoolText(std::string_view text);
Parsed<int64_t> ParseSignedText(std::string_view text, int bits);
Parsed<uint64_t> ParseUnsignedText(std::string_view text, int bits);
Parsed<double> ParseFloatText(std::string_view text);
Parsed<std::chrono::nanoseconds> ParseDurationText(std::string_view text);
std::string FormatFloat64(double v);
std::string FormatDurationText(std::chrono::nanoseconds d);

inline Status Outcome(const std::optional<Error>& error) {
  if (error) return *error;
  return {};
}

// `Store` is the variable's type; `Kind` the basic kind it is read and written as (they differ for
// enums).
template <class Store>
class BoolValue final : public Value {
 public:
  explicit BoolValue(Store* p) : p_(p) {}
  Status Set(std::string_view text) override {
    auto parsed = ParseBoolText(text);
    *p_ = static_cast<Store>(parsed.value);
    return Outcome(parsed.error);
  }
  std::string String() const override { return static_cast<bool>(*p_) ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  Store* p_;
};

template <class Store, class Kind>
class IntegerValue final : public Value {
 public:
  explicit IntegerValue(Store* p) : p_(p) {}
  Status Set(std::string_view text) override {
    constexpr int kBits = static_cast<int>(sizeof(Kind) * 8);
    if constexpr (std::is_signed_v<Kind>) {
      auto parsed = ParseSignedText(text, kBits);
      *p_ = static_cast<Store>(static_cast<Kind>(parsed.value));
      return Outcome(parsed.error);
    } else {
      auto parsed = ParseUnsignedText(text, kBits);
      *p_ = static_cast<Store>(static_cast<Kind>(parsed.value));
      return Outcome(parsed.error);
    }
  }
  std::string String() const override { return std::to_string(static_cast<Kind>(*p_)); }

 private:
  Store* p_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatFloat64(*p_); }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return FormatDurationText(*p_); }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

[[noreturn]] void UnsupportedType(std::string_view option);

// A named type over a basic kind, the way a program gives a kind a name of its own:
//   struct Port { int value; };
template <class T>
concept NamedKind = std::is_class_v<T> && std::is_standard_layout_v<T> && requires(T& t) {
  t.value;
  requires sizeof(T) == sizeof(t.value);
};

template <class T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;

// The basic kinds of integers: int and uint (32 bits here), int64 and uint64. Narrower integers
// and characters have no kind.
template <class Store, class Int>
std::unique_ptr<Value> BindInteger(Store* p, std::string_view option) {
  if constexpr (std::is_same_v<Int, bool>) {
    return std::make_unique<BoolValue<Store>>(p);
  } else if constexpr (!kIsCharacter<Int> && (sizeof(Int) == 4 || sizeof(Int) == 8)) {
    return std::make_unique<IntegerValue<Store, Int>>(p);
  } else {
    UnsupportedType(option);
  }
}

}  // namespace detail

// The value object for a variable of type T, or a Panic "variable type not supported for option
// <option>" when T is none of: bool, 32- or 64-bit signed or unsigned integers, double,
// std::string, std::chrono::nanoseconds, an enum over one of those integers or bool, or a named
// type (`NamedKind`) over any of these.
template <class T>
std::unique_ptr<Value> BindVariable(T* p, std::string_view option) {
  if (p == nullptr) throw Panic("nil variable for option " + std::string(option));
  if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<detail::StringValue>(p);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::make_unique<detail::DurationValue>(p);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::make_unique<detail::Float64Value>(p);
  } else if constexpr (std::is_integral_v<T> && !std::is_const_v<T>) {
    return detail::BindInteger<T, T>(p, option);
  } else if constexpr (std::is_enum_v<T> && !std::is_const_v<T>) {
    return detail::BindInteger<T, std::underlying_type_t<T>>(p, option);
  } else if constexpr (detail::NamedKind<T> && !std::is_const_v<T>) {
    return BindVariable(&p->value, option);
  } else {
    detail::UnsupportedType(option);
  }
}

}  // namespace pd::config
