/*
 * Implements the text side of the value kinds: list splitting for StringSlice, preset selection
 * for bundle, and the detail parsers. Each parser returns the value that a refused text leaves
 * behind together with the refusal. The Set methods store that value first and then report the
 * refusal, so a variable changes even when its text is refused.
 */
#include "config/values.h"

#include <fmt/format.h>

#include "base/text.h"

namespace pd::config {

namespace {

Error ParseError() { return Error("parse error", ErrorKind::kSyntax); }
Error RangeError() { return Error("value out of range", ErrorKind::kRange); }

bool Negative(std::string_view text) { return !text.empty() && text.front() == '-'; }

}  // namespace

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  // Example: "a,,b," gives a and b; an empty text gives no item.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) items.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

Status StringSlice::Set(std::string_view text) {
  items_ = SplitList(text);
  if (items_.empty()) return Error("empty list");
  return {};
}

std::string StringSlice::String() const { return fmt::format("{}", fmt::join(items_, ",")); }

Status bundle::Set(std::string_view text) {
  if (!HasPreset(text)) return Error("invalid bundle value " + std::string(text));
  selected_ = text;
  return {};
}

std::map<std::string, std::string> bundle::Values() const {
  std::map<std::string, std::string> values;
  auto preset = options_.find(selected_);
  if (preset == options_.end()) return values;
  for (const std::string& entry : preset->second) {
    // Split at the first '=': "mode=a=b" maps mode to "a=b", and "verbose" alone maps to "true".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      values[entry] = "true";
    } else {
      values[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return values;
}

namespace detail {

Parsed<bool> ParseBoolText(std::string_view text) {
  auto r = text::ParseBool(text);
  if (!r) return {false, ParseError()};
  return {*r, std::nullopt};
}

Parsed<int64_t> ParseSignedText(std::string_view text, int bits) {
  auto r = text::ParseInt(text, bits);
  if (r) return {*r, std::nullopt};
  // Any refusal other than range stores zero with "parse error".
  if (!r.error().Is(ErrorKind::kRange)) return {0, ParseError()};
  // For 32 bits, max is 2147483647. An out-of-range "-3000000000" stores -2147483648 and
  // "3000000000" stores 2147483647, both with "value out of range".
  int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  return {Negative(text) ? -max - 1 : max, RangeError()};
}

Parsed<uint64_t> ParseUnsignedText(std::string_view text, int bits) {
  auto r = text::ParseUint(text, bits);
  if (r) return {*r, std::nullopt};
  if (!r.error().Is(ErrorKind::kRange)) return {0, ParseError()};
  // Any out-of-range text stores the kind's maximum, 4294967295 for 32 bits.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return {max, RangeError()};
}

Parsed<double> ParseFloatText(std::string_view text) {
  auto r = text::ParseFloat(text);
  if (r) return {*r, std::nullopt};
  if (!r.error().Is(ErrorKind::kRange)) return {0, ParseError()};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The sign is read from the text's first character, so an overflow written with a leading '-'
  // stores negative infinity.
  return {Negative(text) ? -kInf : kInf, RangeError()};
}

Parsed<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  auto r = text::ParseDuration(text);
  // Durations have no range case: every refusal stores zero with "parse error".
  if (!r) return {std::chrono::nanoseconds(0), ParseError()};
  return {*r, std::nullopt};
}

std::string FormatFloat64(double v) { return text::FormatFloatG(v); }

std::string FormatDurationText(std::chrono::nanoseconds d) { return text::FormatDuration(d); }

Status Float64Value::Set(std::string_view text) {
  auto parsed = ParseFloatText(text);
  *p_ = parsed.value;
  return Outcome(parsed.error);
}

Status DurationValue::Set(std::string_view text) {
  auto parsed = ParseDurationText(text);
  *p_ = parsed.value;
  return Outcome(parsed.error);
}

void UnsupportedType(std::string_view option) {
  // Throws instead of returning, which lets BindInteger and BindVariable use it as a branch that
  // yields no value.
  throw Panic(fmt::format("variable type not supported for option {}", option));
}

}  // namespace detail

}  // namespace pd::config
