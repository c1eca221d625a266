/*
 * Text helpers: splitting, trimming and ASCII case folding; durations printed and parsed as unit
 * strings such as "1h30m"; quoting with escapes for bytes that are not printable UTF-8; and
 * parsing integers, floats and booleans. The float printers share one path: Shortest yields the
 * digits and decimal point, LayoutE or LayoutF place them, and Sign adds the minus. Parse errors
 * carry kind kSyntax or kRange, and ParseInt relies on that kind to tell them apart.
 */
#include "base/text.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pd::text {

namespace {

using std::chrono::nanoseconds;

// Digits of v / 10^prec with trailing zeros (and then the point) left out: (1500, 3) -> ".5" and
// the integer part 1.
std::string FracPart(uint64_t* v, int prec) {
  // Low-order zeros are dropped until the first nonzero digit, and every digit after it is kept,
  // so (1050, 3) gives ".05" and leaves v at 1.
  std::string digits;
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  return printing ? "." + digits : "";
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig), ErrorKind::kSyntax);
}

// Consumes leading digits; false on overflow of 63 bits.
bool LeadingInt(std::string_view* s, uint64_t* out) {
  // The limit is 2^63 rather than 2^63-1 so that the most negative duration can be read;
  // ParseDuration rejects that value when it is positive. The first check keeps x * 10 from
  // wrapping.
  uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s->remove_prefix(i);
  *out = x;
  return true;
}

// Consumes leading digits of a fraction; digits past what 63 bits hold are dropped.
void LeadingFraction(std::string_view* s, uint64_t* out, double* scale) {
  // Digits past the overflow are still consumed but change neither x nor scale, so x / scale stays
  // the fraction read so far: ".125" gives x 125 and scale 1000.
  uint64_t x = 0;
  *scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (std::numeric_limits<int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > uint64_t{1} << 63) {
      overflow = true;
      continue;
    }
    x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
  *out = x;
}

// Zero means an unknown unit, which ParseDuration reports by name; the three strings on the micro
// line all give 1000.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60 * uint64_t{1000'000'000};
  if (u == "h") return 3600 * uint64_t{1000'000'000};
  return 0;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Outside ASCII this keeps the
// common non-printable classes out: controls, other spaces, format characters, private use.
bool IsPrint(int32_t r) {
  // The mask test removes the last two code points of every plane, such as 0x1FFFE and 0x1FFFF,
  // and everything from 0xF0000 up counts as non-printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE)
    return false;
  return r < 0xF0000;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` hex digits, highest first, zero-padded and dropping higher bits: (0x7,
  // 2) gives "07".
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// The shortest digits of |v| and the position of the decimal point: 0.0125 -> "125", -1.
struct Decimal {
  std::string digits;
  int point = 0;  // value = 0.digits * 10^point
};

Decimal Shortest(double v) {
  char buf[64];
  // Scientific to_chars without a precision gives the fewest digits that read back as the same
  // double. For 0.0125 it writes "1.25e-02", which yields digits "125" and point -1.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d.ddde+XX
  std::size_t e = sci.find('e');
  Decimal d;
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

// The exponent gets at least two digits: "125" with point -1 gives "1.25e-02", and zero gives
// "0e+00".
std::string LayoutE(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out += exp < 0 ? "e-" : "e+";
  std::string e = std::to_string(std::abs(exp));
  if (e.size() < 2) e.insert(0, "0");
  return out + e;
}

std::string LayoutF(const Decimal& d) {
  // "125" with point -1 gives "0.0125", "15" with point 3 gives "150", and "125" with point 1
  // gives "1.25".
  if (d.point <= 0) return "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  auto point = static_cast<std::size_t>(d.point);
  if (point >= d.digits.size()) return d.digits + std::string(point - d.digits.size(), '0');
  return d.digits.substr(0, point) + "." + d.digits.substr(point);
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Uses signbit rather than v < 0, so negative zero prints as "-0".
std::string Sign(double v) { return std::signbit(v) ? "-" : ""; }

Error SyntaxError() { return Error("invalid syntax", ErrorKind::kSyntax); }
Error RangeError() { return Error("value out of range", ErrorKind::kRange); }

// Lowers an ASCII letter; other bytes come out changed, which is harmless where the result is only
// compared with lower-case letters.
char FoldLetter(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_1f" pass; "_1", "1__0", "1_" and "1_.5"
  // fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (FoldLetter(s[1]) == 'b' || FoldLetter(s[1]) == 'o' || FoldLetter(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = FoldLetter(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && FoldLetter(c) >= 'a' && FoldLetter(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool IsValidFloatSyntax(std::string_view s) {
  // Runs on the unsigned text before strtod, so leading spaces, underscores and trailing text are
  // syntax errors. "5." and ".5" pass and "." fails; an exponent needs a digit, and a hex mantissa
  // needs its p exponent.
  std::size_t i = 0;
  auto digits = [&](bool hex) {
    std::size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                            (hex && std::isxdigit(static_cast<unsigned char>(s[i])))))
      ++i;
    return i - start;
  };
  bool hex = s.size() > 2 && s[0] == '0' && FoldLetter(s[1]) == 'x';
  if (hex) i = 2;
  std::size_t mant = digits(hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mant += digits(hex);
  }
  if (mant == 0) return false;
  if (i < s.size() && FoldLetter(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(false) == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  return i == s.size();
}

}  // namespace

// Pieces are views into s, and empty pieces are kept: ("a,,b", ",") gives "a", "", "b", and an
// empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos;
       s.remove_prefix(at + sep.size())) {
    out.push_back(s.substr(0, at));
  }
  out.push_back(s);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters are folded, so strings of different byte length never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormatWallTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} UTC",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(t)), ms.count());
}

std::string FormatDuration(nanoseconds d) {
  if (d.count() == 0) return "0s";
  bool neg = d.count() < 0;
  // Negating in unsigned arithmetic gives the magnitude even for the most negative count, which
  // has no positive int64.
  uint64_t u =
      neg ? uint64_t{0} - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  // Below one second, one unit is chosen by size: 1500 ns gives FracPart(1500, 3), so "1.5" with
  // the microsecond unit, and 1500000 ns gives "1.5ms".
  if (u < 1000'000'000) {
    std::string unit = u < 1000 ? "ns" : u < 1000'000 ? "\xC2\xB5s" : "ms";
    int prec = u < 1000 ? 0 : u < 1000'000 ? 3 : 6;
    std::string frac = FracPart(&u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Once a larger unit is present, the smaller ones print even when zero: 3600 s gives "1h0m0s"
    // and 90.5 s gives "1m30.5s".
    std::string frac = FracPart(&u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0" is the only value allowed without a unit. Once the sign is removed, an empty rest (from ""
  // or "-") is invalid.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  // Each round reads one number and its unit, so "1h30m" takes two rounds, and "10" reports a
  // missing unit.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    std::size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return InvalidDuration(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    // Digits are needed on at least one side of the point: "5.s" and ".5s" are accepted, ".s" is
    // not.
    if (!pre && !post) return InvalidDuration(orig);
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig), ErrorKind::kSyntax);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                   ErrorKind::kSyntax);
    }
    if (v > (uint64_t{1} << 63) / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale: "1.5h" is 3600e9 plus 5 * (3600e9 / 10), so 5400e9 in
      // all.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > uint64_t{1} << 63) return InvalidDuration(orig);
    }
    total += v;
    if (total > uint64_t{1} << 63) return InvalidDuration(orig);
  }
  // A negative total may reach 2^63, which the unsigned negation turns into the most negative
  // int64; a positive total must fit in an int64.
  if (neg) return nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return InvalidDuration(orig);
  }
  return nanoseconds(static_cast<int64_t>(total));
}

std::size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // 0xC0, 0xC1 and bytes from 0xF5 up never start a valid sequence, and continuation bytes below
  // 0xC0 cannot lead one.
  const std::size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  // 0x7F >> n keeps the lead byte's payload bits, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t r = c & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3Fu);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms through the minimum for each length, values above 0x10FFFF and
  // surrogates. On failure, *rune is left untouched.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    std::size_t width = DecodeUtf8(s.substr(i), &rune);
    auto r = static_cast<int32_t>(rune);
    // A byte that starts no valid sequence is escaped on its own and the scan moves on by one
    // byte, so 0xFF becomes \xff.
    if (width == 0) {
      width = 1;
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(&out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(&out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(&out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  return out + "\"";
}

std::string FormatList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string FormatStringMap(const std::map<std::string, std::string>& m) {
  // An empty map has its own text; otherwise entries follow std::map key order, with each key and
  // value quoted.
  if (m.empty()) return "map[string]string(nil)";
  std::string out = "map[string]string{";
  const char* sep = "";
  for (const auto& [key, value] : m) {
    out += sep + Quote(key) + ":" + Quote(value);
    sep = ", ";
  }
  return out + "}";
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  Decimal d = Shortest(v);
  // Switches to exponent form below -4 or from 6 up: 123456 prints in full, 1e6 as "1e+06", 0.0001
  // as "0.0001" and 0.00001 as "1e-05".
  int exp = d.point - 1;
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return Sign(v) + LayoutE(d);
  return Sign(v) + LayoutF(d);
}

std::string FormatFloatF(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // Never uses an exponent, so 1e21 prints as a 1 followed by 21 zeros.
  return Sign(v) + LayoutF(Shortest(v));
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  double a = std::fabs(v);
  Decimal d = Shortest(v);
  // 5e-7 comes out of LayoutE as "5e-07" and is trimmed to "5e-7"; positive and three-digit
  // exponents are left as they are.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = LayoutE(d);
    // e-07 -> e-7, as JSON writers print it
    std::size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    return Sign(v) + e;
  }
  return Sign(v) + LayoutF(d);
}

// Brackets inside strings never count, and a backslash escapes the next character there. Closers
// at depth 0 are ignored. The scan stops once the depth passes limit, returning limit + 1.
int JSONNestingDepth(std::string_view json, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<uint64_t> ParseUint(std::string_view s0, int bits) {
  std::string_view s = s0;
  if (s.empty()) return SyntaxError();
  int base = 10;
  // A prefix needs a digit after it, so a bare "0x" goes to the octal branch and fails on 'x'. A
  // leading 0 alone means octal: "017" is 15.
  if (s[0] == '0') {
    if (s.size() >= 3 && FoldLetter(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && FoldLetter(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && FoldLetter(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  bool range = false;
  for (char c : s) {
    int digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (FoldLetter(c) >= 'a' && FoldLetter(c) <= 'z') {
      digit = FoldLetter(c) - 'a' + 10;
    } else {
      return SyntaxError();
    }
    if (digit >= base) return SyntaxError();
    // After an overflow the rest is still checked, so a bad digit later gives a syntax error
    // instead of a range error.
    if (range) continue;
    auto b = static_cast<uint64_t>(base);
    // Tests n * b + digit > max without overflowing: with bits 8, "256" reaches n 25, and 250 >
    // 255 - 6, so it is out of range.
    if (n > max / b || n * b > max - static_cast<uint64_t>(digit)) {
      range = true;
      continue;
    }
    n = n * b + static_cast<uint64_t>(digit);
  }
  // Underscores are checked on the original text, prefix included, and only when some were seen.
  if (underscores && !UnderscoreOK(s0)) return SyntaxError();
  if (range) return RangeError();
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return SyntaxError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> u = ParseUint(s, 64);
  if (!u && u.error().kind() != ErrorKind::kRange) return u.error();
  if (!u) return RangeError();
  // bits must be from 1 to 64. Only a negative value may reach 2^(bits-1): with bits 8, "-128"
  // parses and "128" is out of range.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return RangeError();
  if (neg && *u > cutoff) return RangeError();
  return neg ? static_cast<int64_t>(uint64_t{0} - *u) : static_cast<int64_t>(*u);
}

Result<double> ParseFloat(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "inf" and "infinity" are accepted in any case and with either sign. "nan" is accepted only
  // unsigned; a signed one fails the syntax check.
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan") && s.size() == s0.size()) return std::numeric_limits<double>::quiet_NaN();
  if (!IsValidFloatSyntax(s)) return SyntaxError();
  std::string copy(s0);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // Only an overflow to infinity is a range error; an underflow returns whatever strtod produced.
  if (errno == ERANGE && std::isinf(v)) return RangeError();
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "tRuE", "yes" and " 1" are syntax errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return SyntaxError();
}

}  // namespace pd::text
