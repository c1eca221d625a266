/*
 * Turns observations into text lines or binary messages and back. A sender refills one
 * ObservationBatch per sample through Assign, which runs Clear, one Add per observation and then
 * Seal. It then calls EncodeObservationsBinbuf repeatedly, moving `first` on by each returned
 * count, and each call packs as many entries as fit in the Binbuf and fills the header last.
 * DecodeBinaryMessage checks each length field before it reads the bytes it covers.
 * BinaryStreamReader gathers stream bytes and cuts them at each message's length prefix, and after
 * the first malformed message it keeps returning that error.
 */
#include "telemetry/aggregator_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/panic.h"
#include "base/text.h"

namespace pd::aggregator {

namespace {

using telemetry::Observation;

// One bit per letter from 'c' on: c, d, g and t.
constexpr uint32_t kKnownKinds =
    1u << (telemetry::kCount - 'c') | 1u << (telemetry::kCounter - 'c') |
    1u << (telemetry::kGauge - 'c') | 1u << (telemetry::kDuration - 'c');

// Kinds below 'c' wrap around in the unsigned subtraction (for 'a' the bit is 4294967294), so the
// `bit < 32` test rejects them along with kinds past the mask.
bool KnownKind(uint8_t kind) {
  unsigned bit = unsigned(kind) - 'c';
  return bit < 32 && (kKnownKinds >> bit & 1u) != 0;
}

template <class T>
void PutBig(char* out, T v) {
  // The bytes are swapped in a register and then copied with memcpy, so `out` needs no alignment;
  // on a little-endian host the u16 0x0102 is stored as the bytes 01 02.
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
  // Works on any host order and alignment. The uint8_t cast stops a negative char from
  // sign-extending into the higher bytes.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | uint8_t(in[i]));
  return v;
}

// Moves n bytes in whole blocks rather than in pieces sized to n, which cost a branch each: up to
// kNameCopyBlock - 1 bytes more are read after src + n and written after dst + n, into the slack
// both buffers keep.
inline void CopyNameBlocks(char* dst, const char* src, std::size_t n) {
  // Copies ceil(n / 16) blocks: n = 0 copies nothing, and n = 17 copies 32 bytes.
  for (std::size_t i = 0; i < n; i += kNameCopyBlock) std::memcpy(dst + i, src + i, kNameCopyBlock);
}

// The kind is tested first, so an entry that fails both tests reports the kind. Only the first 64
// bytes of a long name go into the message.
Status Encodable(std::string_view name, uint8_t kind) {
  if (!KnownKind(kind)) {
    return Error(fmt::format("unimplemented type {}", static_cast<char>(kind)));
  }
  if (name.size() > kMaxNameLength) {
    return Error(fmt::format("metric name of {} bytes is longer than {}: {}...", name.size(),
                             kMaxNameLength, name.substr(0, 64)),
                 ErrorKind::kRange);
  }
  return {};
}

Error Malformed(std::string what) {
  return Error("aggregator message: " + what, ErrorKind::kProtocol);
}

}  // namespace

Status CheckEncodable(const Observation& obs) { return Encodable(obs.Name, obs.Type); }

void AppendPlainDecimal(std::string& buf, double v) {
  if (!std::isfinite(v)) {
    buf.append(text::FormatFloatF(v));
    return;
  }
  // The shortest digits that read back the same come from the scientific form d.ddde±XX; they
  // are then laid out around the decimal point without an exponent.
  char sci[32];
  // std::fabs drops the sign, which is written separately below. The scientific to_chars form
  // gives the shortest digits that read back as the same double.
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
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(e + 1 + (e + 1 < end && e[1] == '+'), end, exp);
  // Worked examples: 0.00125 gives "1.25e-03", digits 125 and point -2, so the output is
  // "0.00125". 1500 gives digits 15 and point 4, so the output is "1500". 12.5 gives point 2, so
  // the output is "12.5". -0.0 prints as "-0".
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
  // Duration values are divided by 1000 and printed with "us", so 1500 prints as "1.5us";
  // ParseTextLine multiplies them back.
  if (obs.Type == telemetry::kDuration) {
    AppendPlainDecimal(buf, obs.Value / 1000);
    buf.append("us");
  } else {
    AppendPlainDecimal(buf, obs.Value);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
}

void ObservationBatch::Clear() {
  host_ = 0;
  second_ = 0;
  entries_.clear();
  names_.clear();
}

void ObservationBatch::Add(std::string_view name, double value, uint8_t kind) {
  // name_begin is a uint32_t offset, and Seal later appends kNameCopyBlock more bytes, so the
  // guard keeps every offset, the slack included, within uint32_t.
  if (names_.size() + name.size() > std::numeric_limits<uint32_t>::max() - kNameCopyBlock) {
    throw Panic(fmt::format("observation names of one sample exceed {} bytes",
                            std::numeric_limits<uint32_t>::max() - kNameCopyBlock));
  }
  entries_.push_back(Entry{.value = value,
                           .name_begin = static_cast<uint32_t>(names_.size()),
                           .kind = kind,
                           .encodable = KnownKind(kind) && name.size() <= kMaxNameLength});
  names_.append(name);
}

// The closing entry marks where the last name ends; the slack lets the last name be copied in
// whole blocks.
void ObservationBatch::Seal() {
  // This sentinel lets NameLength and FittingEnd read entries_[i + 1] for the last real entry.
  // size() leaves it out, and encoding needs Seal to have run.
  entries_.push_back(Entry{.name_begin = static_cast<uint32_t>(names_.size())});
  names_.append(kNameCopyBlock, '\0');
}

void ObservationBatch::Assign(const telemetry::Sample& sample) {
  Clear();
  host_ = sample.Host;
  second_ = sample.Timestamp;
  for (const auto& [key, point] : sample.Points) Add(point.Name, point.Value, point.Type);
  Seal();
}

void ObservationBatch::Assign(std::span<const Observation> obs) {
  Clear();
  // With an empty span, the host and second stay 0.
  if (!obs.empty()) {
    host_ = obs.front().Host;
    second_ = obs.front().Timestamp;
  }
  for (const Observation& o : obs) Add(o.Name, o.Value, o.Type);
  Seal();
}

Status ObservationBatch::CheckEncodable(std::size_t i) const {
  return Encodable(Name(i), entries_[i].kind);
}

std::size_t ObservationBatch::FittingEnd(std::size_t first, std::size_t room) const {
  // Names lie back to back, so the wire size of entries [first, end) needs no walk over them.
  auto wire_size = [&](std::size_t end) {
    // Uses entries_[end], which is in range for end == size() because of the sentinel.
    return kEntryOverhead * (end - first) + entries_[end].name_begin - entries_[first].name_begin;
  };
  std::size_t lo = first, hi = size();  // wire_size(lo) fits; the answer is in [lo, hi]
  while (lo < hi) {
    // The midpoint rounds up, so `lo = mid` always moves forward. Example: with room 40 and names
    // of 5 and 20 bytes, wire_size(1) = 15 fits and wire_size(2) = 45 does not, so the result is
    // first + 1.
    std::size_t mid = hi - (hi - lo) / 2;
    if (wire_size(mid) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

std::size_t EncodeObservationsBinbuf(const ObservationBatch& batch, std::size_t first,
                                     Binbuf& buf) {
  // size_ is cleared first, so every early return leaves the buffer empty.
  buf.size_ = 0;
  if (first >= batch.size() || buf.capacity_ < kHeaderSize) return 0;
  // Bounds are checked once for the whole run; names then go in whole blocks into the slack.
  const std::size_t end = batch.FittingEnd(first, buf.capacity_ - kHeaderSize);
  const ObservationBatch::Entry* entries = batch.entries_.data();
  const char* names = batch.names_.data();
  char* const begin = buf.data_.get();
  char* out = begin + kHeaderSize;
  std::size_t i = first;
  // The run stops at the first entry that cannot be encoded, even if more entries would fit. The
  // caller can call CheckEncodable on entry first + count to find out why.
  for (; i < end && entries[i].encodable; ++i) {
    const ObservationBatch::Entry e = entries[i];  // a copy: stores through `out` alias it
    const std::size_t name_len = entries[i + 1].name_begin - e.name_begin;
    PutBig(out, std::bit_cast<uint64_t>(e.value));
    out[8] = static_cast<char>(e.kind);
    out[9] = static_cast<char>(name_len);
    // The block copy may read past this name into names_'s slack and write past the message into
    // the extra kNameCopyBlock bytes of data_.
    CopyNameBlocks(out + kEntryOverhead, names + e.name_begin, name_len);
    out += kEntryOverhead + name_len;
  }
  const std::size_t count = i - first;
  if (count == 0) return 0;
  buf.size_ = std::size_t(out - begin);
  // The header is written last because the length and count are only known after the loop. One
  // entry named "ab" gives a length of 16 + 10 + 2 = 28.
  PutBig(begin, static_cast<uint16_t>(buf.size_));
  PutBig(begin + 2, static_cast<uint16_t>(count));
  PutBig(begin + 4, batch.host_);
  PutBig(begin + 12, batch.second_);
  return count;
}

std::size_t EncodeObservationsBinbuf(std::span<const Observation> obs, Binbuf& buf) {
  ObservationBatch batch;
  batch.Assign(obs);
  return EncodeObservationsBinbuf(batch, 0, buf);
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
    // pos never goes past msg.size(), so these subtractions cannot wrap.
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
  // Bytes left over after `count` entries make the whole message fail.
  if (pos != msg.size()) return Malformed("bytes after the last entry");
  return out;
}

Result<Observation> ParseTextLine(std::string_view line) {
  std::vector<std::string_view> fields;
  // Splitting stops once five fields exist, which is enough to reject the line. Because `start <=
  // size` allows an empty last field, a trailing space or an empty line counts as an extra field.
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
  // With four fields the first is the host; removing it makes the three-field indexes below work
  // for both forms.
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
  // The "us" suffix is only stripped for durations. A duration without it is read as nanoseconds
  // as it stands, and "1.5us" becomes 1500.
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
  // Bytes already consumed are dropped before appending, so buf_ holds only unread data.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::vector<Observation>>> BinaryStreamReader::Next() {
  if (failed_) return *failed_;
  std::string_view rest = std::string_view(buf_).substr(pos_);
  // Two bytes are enough to read the length prefix; anything shorter needs more data.
  if (rest.size() < 2) return std::optional<std::vector<Observation>>();
  std::size_t len = GetBig<uint16_t>(rest.data());
  // A length below the header size means the message boundaries are lost, so the error is stored
  // and repeated by every later call.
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
  // pos_ only moves forward after a message decodes; a failed decode is stored in failed_ and
  // leaves pos_ unchanged.
  pos_ += len;
  return std::optional(std::move(*msg));
}

}  // namespace pd::aggregator
