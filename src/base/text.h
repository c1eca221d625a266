// The text forms that the agent's messages, options and wire records use, as the agent's peers
// and operators know them: durations like 1m30s, quoted texts, [a b] lists, shortest float digits,
// integers with base prefixes, the boolean words, and UTF-8 decoding; and the small ASCII helpers
// (splitting, trimming, case folding, hex digits) the parsers share. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::text {

// The pieces of `s` around every `sep` (not empty), in order: "a,,b" -> "a", "", "b"; "" -> "".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// `s` without its leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// `s` with its ASCII letters lowered; other bytes as they are.
std::string Lower(std::string_view s);
// Whether `a` and `b` are equal with their ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
int HexValue(char c);

// 1m30s, 2m0s, 1h0m0s, 0s, 1.5s, 100ms, 2µs, 3ns, -1m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// A wall-clock time in UTC to the millisecond: 2023-11-14 22:13:20.000 UTC.
std::string FormatWallTime(std::chrono::system_clock::time_point t);
// One or more decimal numbers (fractions allowed), each with a unit ns, us (or µs), ms, s, m, h;
// an optional sign; "0" alone. Errors (kind kSyntax): time: invalid duration "x", time: missing
// unit in duration "1", time: unknown unit "d" in duration "1d". Overflow: kind kRange.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Width of the valid UTF-8 sequence at the start of `s` and its code point in *rune, or 0 when the
// bytes are not valid UTF-8 (bad lead or continuation bytes, overlong forms, surrogates, code
// points above U+10FFFF, a sequence cut short).
std::size_t DecodeUtf8(std::string_view s, char32_t* rune);

// A double-quoted text with backslash escapes (\a \b \f \n \r \t \v \\ \", \xNN for bytes that are
// not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes); printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Elements between square brackets separated by blanks: [a b c]; [] for none.
std::string FormatList(std::span<const std::string> items);

// A text map as a record dump shows it, keys sorted, keys and values quoted:
// map[string]string{"host":"h", "port":"1"}; map[string]string(nil) for an empty map.
std::string FormatStringMap(const std::map<std::string, std::string>& m);

// The shortest digits that read back as the same double (never rounded to a fixed precision, as
// printf's %g is: 0.1234567 stays 0.1234567), in these layouts:
//   FormatFloatG: exponent form when the decimal exponent is below -4 or 6 and above (1e+06,
//   1.5e-05, 1.234567e+08), plain otherwise (100000, 0.0001)
//   FormatFloatF: plain decimal, never an exponent (1e21 -> 1000000000000000000000)
//   FormatFloatJSON: as JSON writers print numbers — exponent form below 1e-6 and from 1e21 up
//   (1e+21, 1e-07), plain otherwise
// NaN and infinities print as NaN, +Inf, -Inf in all three; JSON has no form for them, so writers
// of JSON decide what stands in their place before calling FormatFloatJSON.
std::string FormatFloatG(double v);
std::string FormatFloatF(double v);
std::string FormatFloatJSON(double v);

// The deepest nesting of arrays and objects in a JSON text, brackets inside strings skipped;
// counting stops once past `limit`. Cheap enough to run before a parser that would build (or
// stack) every level.
int JSONNestingDepth(std::string_view json, int limit);

// Integers in the forms options accept: an optional sign (signed only), then decimal, 0x/0X hex,
// 0o/0O or a leading 0 octal, 0b/0B binary; "_" may stand between digits (a prefix counts as one).
// `bits` limits the range (8, 16, 32 or 64). Errors: kind kSyntax with text "invalid syntax", or
// kind kRange with text "value out of range" (the caller picks the nearest limit from the sign).
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal or exponent notation, also "inf", "infinity", "nan" in any case, with an optional
// sign. Errors as for ParseInt; on overflow the error has kind kRange.
Result<double> ParseFloat(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and the same for false; anything else: kind kSyntax,
// text "invalid syntax".
Result<bool> ParseBool(std::string_view s);
inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace pd::text
