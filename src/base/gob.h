// A decoder for the self-describing binary object stream the query sniffer writes (Go's gob
// encoding), so the agent can take the sniffer's samples without a Go runtime.
//
// A stream is a sequence of messages, each a byte count, a signed type id and a payload. Negative
// ids define record, list, array and map types; positive ids carry one value of a type the stream
// defined earlier (or a built-in one). The decoder keeps the stream's type table and turns each
// value into a generic `Value` tree: records become their field names with values (fields the
// stream left out hold their zero value), interface values become the value they hold. Typed
// records such as the query sample are read from these trees by their own modules.
//
// The decoder pulls bytes from a `Source` and reads exactly what each message declares, never
// more, so the rest of a socket stays unread. A value usually fills one message; when an interface
// value needs a type the stream has not defined yet, the encoder ends the message after that
// definition and the value goes on in the next one, which the decoder then reads. Everything it
// is told about sizes is checked against the bytes that really arrived: messages are capped at
// kMaxMessageBytes and buffered as they arrive, counts and lengths are capped by the bytes left in
// their message, nesting by kMaxDepth and the elements of one value by kMaxValueNodes. A decoder
// that failed stays failed.
//
// Not thread-safe: one decoder belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pd::gob {

inline constexpr std::size_t kMaxMessageBytes = 16 << 20;
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxValueNodes = 1 << 18;
inline constexpr std::size_t kMaxTypes = 4096;

// Where the stream's bytes come from: a socket, a file, memory.
class Source {
 public:
  virtual ~Source() = default;
  // Reads at least 1 and at most `max` bytes into `dst` (max > 0), waiting as needed; returns 0
  // when the input has ended.
  virtual Result<std::size_t> Read(uint8_t* dst, std::size_t max) = 0;
};

// Bytes held in memory, handed out at most `chunk` bytes per read (1 replays a socket that
// delivers one byte at a time). Does not own the bytes.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  MemorySource(std::string&&, std::size_t = SIZE_MAX) = delete;  // would outlive its bytes
  Result<std::size_t> Read(uint8_t* dst, std::size_t max) override;
  // Bytes handed out so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A descriptor (socket, pipe, file) the caller owns and keeps open while the source is used.
// Interrupted reads are retried; a failed read is an error of kind kIO.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(uint8_t* dst, std::size_t max) override;

 private:
  int fd_;
};

class Value;

// A byte string, kept apart from text because the two travel differently (JSON writes bytes as
// Base64).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
using List = std::vector<Value>;
struct MapEntry;
using Map = std::vector<MapEntry>;  // in stream order
struct RecordField;
struct Record {
  std::string type_name;            // as the stream defines it, e.g. "QuerySample"
  std::vector<RecordField> fields;  // every field of the type, in its order

  // The field of that name, or nullptr.
  const Value* Find(std::string_view name) const;
  bool operator==(const Record&) const = default;
};

// One decoded value. Null stands for what the stream leaves out or marks as nothing: a nil
// interface, and a list, map, byte string or record that a record value did not carry. Complex
// numbers arrive as a list of their real and imaginary parts.
class Value {
 public:
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                            List, Map, Record>;

  Value() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Value> && std::is_constructible_v<Data, T>) Value(T v)
      : data_(std::move(v)) {}  // NOLINT: any alternative converts implicitly

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  // The alternative if it is a T, else nullptr.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&data_);
  }
  const Data& data() const { return data_; }
  Data& data() { return data_; }
  bool operator==(const Value&) const = default;

 private:
  Data data_;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

struct RecordField {
  std::string name;
  Value value;
  bool operator==(const RecordField&) const = default;
};

class TypeTable;

class Decoder {
 public:
  // `source` must outlive the decoder.
  explicit Decoder(Source& source);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads messages up to and including the next value and returns it; type definitions met on the
  // way are kept for later values. Errors: "EOF" (kind kEOF) when the stream ends cleanly before
  // a message, "unexpected EOF" (kind kEOF) when it ends inside one or after type definitions
  // without their value, errors of kind kProtocol ("gob: ...") for malformed bytes, and the
  // source's own errors. After an error every call returns that error again.
  Result<Value> Next();

 private:
  Result<std::vector<uint8_t>> ReadMessage(bool inside_sequence);
  Result<uint64_t> ReadCount(bool inside_sequence);
  Status ReadFull(uint8_t* dst, std::size_t n, bool cut_is_unexpected);
  Result<Value> Fail(Error error);

  Source& source_;
  std::unique_ptr<TypeTable> types_;
  std::unique_ptr<Error> failed_;
};

}  // namespace pd::gob
