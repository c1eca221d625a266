// The two wire forms of observations bound to the aggregator, both ways.
//
// Text: one line per observation, "[host ]name value kind" (host only when not 0; the value in
// plain decimal with the fewest digits, durations in microseconds with "us").
// Binary: messages of a 16-byte header (total length u16, entry count u16, host u64, second u32)
// followed by entries (value as IEEE binary64, kind byte, name length byte, name), all big-endian.
//
// The encoders are used by the sender; the decoders by the local aggregator stand-in and tests.
// Decoders take outside bytes: they check every length and never read past their input. Pure
// functions and single-owner readers; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/telemetry.h"

namespace pd::aggregator {

inline constexpr std::size_t kStreamMessageLimit = 7735;
inline constexpr std::size_t kDatagramLimit = 508;
inline constexpr std::size_t kTextBufferCapacity = 1016;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kEntryOverhead = 10;
inline constexpr std::size_t kMaxNameLength = 255;  // one length byte

// Whether the binary form can carry the observation: a known kind and a name of at most 255 bytes.
Status CheckEncodable(const telemetry::Observation& obs);

// Appends `v` in plain decimal notation with the fewest digits that read back as the same
// double, never with an exponent (1e21 -> 1000000000000000000000); NaN, +Inf and -Inf as words.
void AppendPlainDecimal(std::string& buf, double v);

// Appends the text line of `obs`, without a newline. An unknown kind is a Panic
// ("unimplemented type x"): samplers only produce the four known kinds.
void AppendTextLine(std::string& buf, const telemetry::Observation& obs);

// Copies of names move in whole blocks of this many bytes: the buffers they are read from and
// written to keep that much slack after their last byte.
inline constexpr std::size_t kNameCopyBlock = 16;

class ObservationBatch;

// A reused message buffer of fixed capacity: the largest message its sender may write.
class Binbuf {
 public:
  explicit Binbuf(std::size_t capacity)
      : data_(std::make_unique<char[]>(capacity + kNameCopyBlock)), capacity_(capacity) {}
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend std::size_t EncodeObservationsBinbuf(const ObservationBatch& batch, std::size_t first,
                                              Binbuf& buf);
  std::unique_ptr<char[]> data_;  // capacity_ plus the slack name copies may write into
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// One sample's observations laid out for the binary encoder, refilled once per sample and reused:
// fixed-size records in one array and every name back to back in one buffer with slack after it.
// The binary sender builds it in place of a list of `Observation`s, so that the encoder walks two
// contiguous arrays instead of following a pointer to each name. Not thread-safe.
class ObservationBatch {
 public:
  ObservationBatch() { Clear(); }

  // The points of `sample`, in the map's order, with the sample's host and second.
  void Assign(const telemetry::Sample& sample);
  // `obs`, with the host and second of the first one.
  void Assign(std::span<const telemetry::Observation> obs);

  std::size_t size() const { return entries_.size() - 1; }
  // Why entry `i` cannot go into a binary message, if it cannot.
  Status CheckEncodable(std::size_t i) const;

 private:
  friend std::size_t EncodeObservationsBinbuf(const ObservationBatch& batch, std::size_t first,
                                              Binbuf& buf);
  struct Entry {
    double value = 0;
    uint32_t name_begin = 0;  // in names_; the next entry's begins where this one's ends
    uint8_t kind = 0;
    bool encodable = false;  // a known kind and a name that a length byte describes
  };

  void Clear();
  void Add(std::string_view name, double value, uint8_t kind);
  void Seal();
  std::size_t NameLength(std::size_t i) const {
    return entries_[i + 1].name_begin - entries_[i].name_begin;
  }
  std::string_view Name(std::size_t i) const {
    return std::string_view(names_).substr(entries_[i].name_begin, NameLength(i));
  }
  // One past the last entry from `first` on such that entries [first, end) take at most `room`
  // bytes on the wire.
  std::size_t FittingEnd(std::size_t first, std::size_t room) const;

  uint64_t host_ = 0;
  ts::Ts second_ = 0;
  std::vector<Entry> entries_;  // ends in one more, whose name_begin is the end of the last name
  std::string names_;           // ends in kNameCopyBlock bytes of slack
};

// Replaces the contents of `buf` by one binary message holding the longest run of entries of
// `batch` from `first` on that fits in its capacity and is encodable. Returns the number of
// entries; 0 (and `buf` empty) when not even the first one could go.
std::size_t EncodeObservationsBinbuf(const ObservationBatch& batch, std::size_t first, Binbuf& buf);

// The same over a list of observations; host and second come from the first one.
std::size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, Binbuf& buf);

// One whole binary message (length field equal to its size) into its observations.
Result<std::vector<telemetry::Observation>> DecodeBinaryMessage(std::string_view msg);

// One text line (no newline). The line carries no second: Timestamp is 0. Durations ("us") come
// back in nanoseconds.
Result<telemetry::Observation> ParseTextLine(std::string_view line);

// True when a datagram holds a binary message rather than text lines: its first two bytes give
// its own size. Text starts with a digit or a letter, which would claim at least 12336 bytes.
bool LooksBinary(std::string_view datagram);

// Cuts a byte stream into binary messages. Feed bytes as they arrive, then take messages with
// Next until it gives none. A malformed length stops the reader for good: the stream cannot be
// resynchronised. Holds at most one partial message (below 64 KiB) beyond what was fed.
class BinaryStreamReader {
 public:
  void Feed(std::string_view bytes);
  // The next complete message's observations; nullopt when more bytes are needed.
  Result<std::optional<std::vector<telemetry::Observation>>> Next();

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<Error> failed_;
};

}  // namespace pd::aggregator
