#include "telemetry/aggregator_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/panic.h"
#include "base/text.h"

namespace pd::aggregator {

namespace {

using telemetry::Observation;

// One bit per letter from 'c' on: c, d, g and t.
constexpr uint32_t kKnownKinds =
    1u << (telemetry::kCount - 'c') | 1u << (telemetry::kCounter - 'c') |
    1u << (telemetry::kGauge - 'c') | 1u << (telemetry::kDuration - 'c');

bool KnownKind(uint8_t kind) {
  unsigned bit = unsigned(kind) - 'c';
  return bit < 32 && (kKnownKinds >> bit & 1u) != 0;
}

template <class T>
void PutBig(char* out, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
  }
  std::memcpy(out, &v, sizeof(T));
}

template <class T>
T GetBig(const char* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | uint8_t(in[i]));
  return v;
}

// Names are short: fixed-size moves the compiler inlines beat a call into the C library.
inline void CopyShort(char* dst, const char* src, std::size_t n) {
  for (; n >= 16; n -= 16, dst += 16, src += 16) std::memcpy(dst, src, 16);
  if (n & 8) {
    std::memcpy(dst, src, 8);
    dst += 8;
    src += 8;
  }
  if (n & 4) {
    std::memcpy(dst, src, 4);
    dst += 4;
    src += 4;
  }
  if (n & 2) {
    std::memcpy(dst, src, 2);
    dst += 2;
    src += 2;
  }
  if (n & 1) *dst = *src;
}

Error Malformed(std::string what) {
  return Error("aggregator message: " + what, ErrorKind::kProtocol);
}

}  // namespace

Status CheckEncodable(const Observation& obs) {
  if (!KnownKind(obs.Type)) {
    return Error(fmt::format("unimplemented type {}", static_cast<char>(obs.Type)));
  }
  if (obs.Name.size() > kMaxNameLength) {
    return Error(fmt::format("metric name of {} bytes is longer than {}: {}...", obs.Name.size(),
                             kMaxNameLength, obs.Name.substr(0, 64)),
                 ErrorKind::kRange);
  }
  return {};
}

void AppendPlainDecimal(std::string& buf, double v) {
  if (!std::isfinite(v)) {
    buf.append(text::FormatFloatF(v));
    return;
  }
  // The shortest digits that read back the same come from the scientific form d.ddde±XX; they
  // are then laid out around the decimal point without an exponent.
  char sci[32];
  const char* end =
      std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  char digits[24];
  std::size_t n = 0;
  for (const char* p = sci; p < e && n < sizeof digits; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  std::from_chars(e + 1 + (e + 1 < end && e[1] == '+'), end, exp);
  const int point = (n == 1 && digits[0] == '0') ? 1 : exp + 1;
  if (std::signbit(v)) buf.push_back('-');
  if (point <= 0) {
    buf.append("0.");
    buf.append(static_cast<std::size_t>(-point), '0');
    buf.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    buf.append(digits, n);
    buf.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    buf.append(digits, static_cast<std::size_t>(point));
    buf.push_back('.');
    buf.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

void AppendTextLine(std::string& buf, const Observation& obs) {
  if (!KnownKind(obs.Type)) {
    throw Panic(fmt::format("unimplemented type {}", static_cast<char>(obs.Type)));
  }
  if (obs.Host != 0) {
    char host[24];
    auto [end, ec] = std::to_chars(host, host + sizeof host, obs.Host);
    buf.append(host, end);
    buf.push_back(' ');
  }
  buf.append(obs.Name);
  buf.push_back(' ');
  if (obs.Type == telemetry::kDuration) {
    AppendPlainDecimal(buf, obs.Value / 1000);
    buf.append("us");
  } else {
    AppendPlainDecimal(buf, obs.Value);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
}

std::size_t EncodeObservationsBinbuf(std::span<const Observation> obs, Binbuf& buf) {
  buf.size_ = 0;
  if (obs.empty() || buf.capacity_ < kHeaderSize) return 0;
  char* const begin = buf.data_.get();
  char* const end = begin + buf.capacity_;
  char* out = begin + kHeaderSize;
  std::size_t count = 0;
  for (const Observation& o : obs) {
    const std::size_t name_len = o.Name.size();
    if (name_len > kMaxNameLength || std::size_t(end - out) < kEntryOverhead + name_len ||
        !KnownKind(o.Type)) {
      break;
    }
    PutBig(out, std::bit_cast<uint64_t>(o.Value));
    out[8] = static_cast<char>(o.Type);
    out[9] = static_cast<char>(name_len);
    CopyShort(out + kEntryOverhead, o.Name.data(), name_len);
    out += kEntryOverhead + name_len;
    ++count;
  }
  if (count == 0) return 0;
  buf.size_ = std::size_t(out - begin);
  PutBig(begin, static_cast<uint16_t>(buf.size_));
  PutBig(begin + 2, static_cast<uint16_t>(count));
  PutBig(begin + 4, obs.front().Host);
  PutBig(begin + 12, obs.front().Timestamp);
  return count;
}

Result<std::vector<Observation>> DecodeBinaryMessage(std::string_view msg) {
  if (msg.size() < kHeaderSize) return Malformed("shorter than its header");
  if (GetBig<uint16_t>(msg.data()) != msg.size())
    return Malformed("length field differs from size");
  std::size_t count = GetBig<uint16_t>(msg.data() + 2);
  uint64_t host = GetBig<uint64_t>(msg.data() + 4);
  ts::Ts second = GetBig<uint32_t>(msg.data() + 12);
  std::vector<Observation> out;
  std::size_t pos = kHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (msg.size() - pos < kEntryOverhead) return Malformed(fmt::format("entry {} cut short", i));
    const char* e = msg.data() + pos;
    std::size_t name_len = uint8_t(e[9]);
    if (msg.size() - pos - kEntryOverhead < name_len) {
      return Malformed(fmt::format("name of entry {} cut short", i));
    }
    auto kind = static_cast<uint8_t>(e[8]);
    if (!KnownKind(kind)) return Malformed(fmt::format("entry {} has unknown kind {}", i, e[8]));
    out.push_back(Observation{.Host = host,
                              .Name = std::string(e + kEntryOverhead, name_len),
                              .Value = std::bit_cast<double>(GetBig<uint64_t>(e)),
                              .Type = kind,
                              .Timestamp = second,
                              .Rate = 0});
    pos += kEntryOverhead + name_len;
  }
  if (pos != msg.size()) return Malformed("bytes after the last entry");
  return out;
}

Result<Observation> ParseTextLine(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start <= line.size() && fields.size() <= 4;) {
    std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 3 || fields.size() > 4) {
    return Error(fmt::format("text line {}: want 3 or 4 fields", text::Quote(line)),
                 ErrorKind::kProtocol);
  }
  Observation o;
  if (fields.size() == 4) {
    auto host = text::ParseUint(fields[0]);
    if (!host) return host.error().Wrap("text line host");
    o.Host = *host;
    fields.erase(fields.begin());
  }
  o.Name = std::string(fields[0]);
  if (fields[2].size() != 1 || !KnownKind(uint8_t(fields[2][0]))) {
    return Error(fmt::format("text line kind {}", text::Quote(fields[2])), ErrorKind::kProtocol);
  }
  o.Type = uint8_t(fields[2][0]);
  std::string_view value = fields[1];
  bool micros = o.Type == telemetry::kDuration && value.ends_with("us");
  if (micros) value.remove_suffix(2);
  auto v = text::ParseFloat(value);
  if (!v) return v.error().Wrap("text line value");
  o.Value = micros ? *v * 1000 : *v;
  return o;
}

bool LooksBinary(std::string_view datagram) {
  return datagram.size() >= kHeaderSize && GetBig<uint16_t>(datagram.data()) == datagram.size();
}

void BinaryStreamReader::Feed(std::string_view bytes) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::vector<Observation>>> BinaryStreamReader::Next() {
  if (failed_) return *failed_;
  std::string_view rest = std::string_view(buf_).substr(pos_);
  if (rest.size() < 2) return std::optional<std::vector<Observation>>();
  std::size_t len = GetBig<uint16_t>(rest.data());
  if (len < kHeaderSize) {
    failed_ = Malformed(fmt::format("length field {} is below the header size", len));
    return *failed_;
  }
  if (rest.size() < len) return std::optional<std::vector<Observation>>();
  auto msg = DecodeBinaryMessage(rest.substr(0, len));
  if (!msg) {
    failed_ = msg.error();
    return *failed_;
  }
  pos_ += len;
  return std::optional(std::move(*msg));
}

}  // namespace pd::aggregator
