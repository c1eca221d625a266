#include "base/gob.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace pd::gob {

namespace {

// Type ids every stream knows without defining them.
enum BuiltinId : int64_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
};
// Ids below this one belong to the encoding itself; streams define theirs from here on.
constexpr int64_t kFirstUserId = 64;
constexpr int64_t kMaxTypeId = INT32_MAX;
// All fields of all record types of one stream together.
constexpr std::size_t kMaxTypeFields = 1 << 16;
// Messages are buffered in steps of this size, so a declared count that the peer never fills
// costs no more memory than the bytes that did arrive.
constexpr std::size_t kReadStep = 64 << 10;

enum class Kind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kComplex,
  kInterface,
  kArray,
  kSlice,
  kRecord,
  kMap,
  kEncodedBytes,
  kEncodedText
};

struct FieldType {
  std::string name;
  int64_t id = 0;
};

struct WireType {
  Kind kind = Kind::kRecord;
  std::string name;
  int64_t elem = 0;  // arrays, lists, maps
  int64_t key = 0;   // maps
  int64_t len = 0;   // arrays
  std::vector<FieldType> fields;
  // A record value with every field at its zero value, and the record's name for errors, both
  // built at the first value of the type.
  std::optional<Record> zero;
  std::string what;
};

}  // namespace

class TypeTable {
 public:
  TypeTable() {
    const std::pair<int64_t, Kind> builtins[] = {
        {kBoolId, Kind::kBool},       {kIntId, Kind::kInt},
        {kUintId, Kind::kUint},       {kFloatId, Kind::kFloat},
        {kBytesId, Kind::kBytes},     {kStringId, Kind::kString},
        {kComplexId, Kind::kComplex}, {kInterfaceId, Kind::kInterface}};
    for (const auto& [id, kind] : builtins) types_[id].kind = kind;
  }

  // nullptr when the stream has not defined the id.
  WireType* Find(int64_t id) {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  // The error text when the definition cannot be added, or empty.
  std::string Add(int64_t id, WireType type) {
    if (id < kFirstUserId || id > kMaxTypeId)
      return fmt::format("gob: type id {} cannot be defined", id);
    if (types_.count(id) != 0) return fmt::format("gob: type id {} defined twice", id);
    if (types_.size() >= kMaxTypes)
      return fmt::format("gob: more than {} types defined", kMaxTypes);
    fields_ += type.fields.size();
    if (fields_ > kMaxTypeFields) {
      return fmt::format("gob: record types hold more than {} fields", kMaxTypeFields);
    }
    types_.emplace(id, std::move(type));
    return {};
  }

 private:
  std::unordered_map<int64_t, WireType> types_;
  std::size_t fields_ = 0;
};

namespace {

// Reads the encoded numbers and strings of a message. The first failure sticks: later reads
// return zeros, so loops end and the caller reports that first error.
class Cursor {
 public:
  using NextMessage = std::function<Result<std::vector<uint8_t>>()>;

  // `next` gives the stream's next message when a value continues past this one.
  Cursor(std::vector<uint8_t> message, NextMessage next)
      : data_(std::move(message)), next_(std::move(next)) {}

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }
  std::size_t left() const { return data_.size() - pos_; }

  void Fail(std::string message) { Fail(Error(std::move(message), ErrorKind::kProtocol)); }
  void Fail(Error error) {
    if (ok()) error_ = std::move(error);
  }

  // Moves on to the next message once this one is used up: the encoder ends a message after the
  // definitions an interface value needs, and the value goes on in the next one.
  void ContinueInNextMessage() {
    if (!ok() || left() != 0) return;
    Result<std::vector<uint8_t>> message = next_();
    if (!message) return Fail(message.error());
    data_ = std::move(*message);
    pos_ = 0;
  }

  uint64_t Uint() {
    if (!Need(1)) return 0;
    uint8_t first = data_[pos_++];
    if (first < 0x80) return first;
    std::size_t n = 256 - first;
    if (n > 8) {
      Fail(fmt::format("gob: unsigned integer of {} bytes", n));
      return 0;
    }
    if (!Need(n)) return 0;
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; i++) v = v << 8 | data_[pos_++];
    return v;
  }

  int64_t Int() {
    uint64_t u = Uint();
    return (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }

  double Float() { return std::bit_cast<double>(ByteSwap(Uint())); }

  // A length-prefixed string of bytes.
  std::string_view Text() {
    uint64_t n = Uint();
    if (n > left()) {
      Fail(fmt::format("gob: length of {} bytes exceeds the {} bytes left", n, left()));
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_),
                       static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  // A count of elements, each of which takes at least one byte.
  std::size_t Count() {
    uint64_t n = Uint();
    if (n > left()) {
      Fail(fmt::format("gob: count of {} elements exceeds the {} bytes left", n, left()));
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

 private:
  static uint64_t ByteSwap(uint64_t v) {
    uint64_t r = 0;
    for (int i = 0; i < 8; i++, v >>= 8) r = r << 8 | (v & 0xff);
    return r;
  }

  bool Need(std::size_t n) {
    if (!ok()) return false;
    if (left() < n) {
      Fail("gob: data ends inside a value");
      return false;
    }
    return true;
  }

  std::vector<uint8_t> data_;
  std::size_t pos_ = 0;
  NextMessage next_;
  std::optional<Error> error_;
};

// Reads a record of the encoding's own types (field deltas ended by 0), calling on_field with
// each field number; `what` names the record in errors.
template <class OnField>
void ReadFields(Cursor& c, int64_t nfields, std::string_view what, OnField&& on_field) {
  int64_t field = -1;
  while (c.ok()) {
    uint64_t delta = c.Uint();
    if (!c.ok() || delta == 0) return;
    if (delta > static_cast<uint64_t>(nfields - 1 - field)) {
      c.Fail(fmt::format("gob: field delta {} out of range in {}", delta, what));
      return;
    }
    field += static_cast<int64_t>(delta);
    on_field(field);
  }
}

int64_t ReadTypeId(Cursor& c) {
  int64_t id = c.Int();
  if (id < 0 || id > kMaxTypeId) c.Fail(fmt::format("gob: type id {} out of range", id));
  return id;
}

// CommonType: the name and the id repeated (which adds nothing here).
void ReadCommon(Cursor& c, WireType& t) {
  ReadFields(c, 2, "a type's common part", [&](int64_t f) {
    if (f == 0)
      t.name = c.Text();
    else
      ReadTypeId(c);
  });
}

void ReadFieldList(Cursor& c, WireType& t) {
  std::size_t n = c.Count();
  for (std::size_t i = 0; i < n && c.ok(); i++) {
    FieldType field;
    ReadFields(c, 2, "a field definition", [&](int64_t f) {
      if (f == 0)
        field.name = c.Text();
      else
        field.id = ReadTypeId(c);
    });
    t.fields.push_back(std::move(field));
  }
}

// One of the wire type's alternatives: arrayType, sliceType, structType, mapType or
// gobEncoderType. The common part comes first in each.
void ReadTypeBody(Cursor& c, int64_t alternative, WireType& t) {
  static constexpr Kind kKinds[] = {Kind::kArray,      Kind::kSlice,        Kind::kRecord,
                                    Kind::kMap,        Kind::kEncodedBytes, Kind::kEncodedBytes,
                                    Kind::kEncodedText};
  static constexpr int64_t kFieldCounts[] = {3, 2, 2, 3, 1, 1, 1};
  t.kind = kKinds[alternative];
  ReadFields(c, kFieldCounts[alternative], "a type definition", [&](int64_t f) {
    if (f == 0) return ReadCommon(c, t);
    switch (t.kind) {
      case Kind::kArray:
        if (f == 1)
          t.elem = ReadTypeId(c);
        else
          t.len = c.Int();
        break;
      case Kind::kMap:
        if (f == 1)
          t.key = ReadTypeId(c);
        else
          t.elem = ReadTypeId(c);
        break;
      case Kind::kRecord:
        ReadFieldList(c, t);
        break;
      default:  // kSlice
        t.elem = ReadTypeId(c);
    }
  });
}

// The definition (wireType record) of a type, added to the table. `wire_id` is the negated id
// that introduces it.
void ReadTypeDefinition(Cursor& c, int64_t wire_id, TypeTable& types) {
  if (wire_id < -kMaxTypeId) {
    return c.Fail(fmt::format("gob: type definition with id {} out of range", wire_id));
  }
  const int64_t id = -wire_id;
  WireType t;
  int alternatives = 0;
  ReadFields(c, 7, "a type definition", [&](int64_t f) {
    if (++alternatives > 1) return c.Fail(fmt::format("gob: type id {} defined as two types", id));
    ReadTypeBody(c, f, t);
  });
  if (!c.ok()) return;
  if (alternatives == 0) return c.Fail(fmt::format("gob: type id {} defined as nothing", id));
  if (t.kind == Kind::kArray && t.len < 0) {
    return c.Fail(fmt::format("gob: array type id {} has length {}", id, t.len));
  }
  if (std::string err = types.Add(id, std::move(t)); !err.empty()) c.Fail(std::move(err));
}

// Turns the encoding of one value into a Value, with the stream's types.
class ValueReader {
 public:
  ValueReader(Cursor& c, TypeTable& types) : c_(c), types_(types) {}

  // A value as a message or an interface carries it: records as they are, any other kind after a
  // field delta of 0.
  Value ReadTop(int64_t id, int depth) {
    WireType* t = Type(id);
    if (t == nullptr) return {};
    if (t->kind != Kind::kRecord) {
      if (uint64_t delta = c_.Uint(); delta != 0) {
        c_.Fail(fmt::format("gob: field delta {} before a single value", delta));
        return {};
      }
    }
    return Read(id, depth);
  }

 private:
  WireType* Type(int64_t id) {
    WireType* t = types_.Find(id);
    if (t == nullptr) c_.Fail(fmt::format("gob: undefined type id {}", id));
    return t;
  }

  bool Spend(std::size_t nodes) {
    nodes_ += nodes;
    if (nodes_ > kMaxValueNodes) {
      c_.Fail(fmt::format("gob: value holds more than {} elements", kMaxValueNodes));
    }
    return c_.ok();
  }

  Value Read(int64_t id, int depth) {
    WireType* t = Type(id);
    if (t == nullptr || !Spend(1)) return {};
    switch (t->kind) {
      case Kind::kBool:
        return c_.Uint() != 0;
      case Kind::kInt:
        return c_.Int();
      case Kind::kUint:
        return c_.Uint();
      case Kind::kFloat:
        return c_.Float();
      case Kind::kBytes:
      case Kind::kEncodedBytes:
        return Bytes{std::string(c_.Text())};
      case Kind::kString:
      case Kind::kEncodedText:
        return std::string(c_.Text());
      case Kind::kComplex: {
        double re = c_.Float();
        return List{re, c_.Float()};
      }
      default:
        break;
    }
    if (depth >= kMaxDepth) {
      c_.Fail(fmt::format("gob: values nested deeper than {} levels", kMaxDepth));
      return {};
    }
    switch (t->kind) {
      case Kind::kInterface:
        return ReadInterface(depth + 1);
      case Kind::kArray:
        return ReadArray(*t, depth + 1);
      case Kind::kSlice:
        return ReadList(t->elem, c_.Count(), depth + 1);
      case Kind::kMap:
        return ReadMap(*t, depth + 1);
      default:
        return ReadRecord(*t, depth + 1);
    }
  }

  Value ReadList(int64_t elem, std::size_t n, int depth) {
    List list;
    for (std::size_t i = 0; i < n && c_.ok(); i++) list.push_back(Read(elem, depth));
    return list;
  }

  Value ReadArray(const WireType& t, int depth) {
    std::size_t n = c_.Count();
    if (c_.ok() && static_cast<int64_t>(n) != t.len) {
      c_.Fail(fmt::format("gob: array {} of length {} holds {} elements", t.name, t.len, n));
      return {};
    }
    return ReadList(t.elem, n, depth);
  }

  Value ReadMap(const WireType& t, int depth) {
    std::size_t n = c_.Count();
    Map map;
    for (std::size_t i = 0; i < n && c_.ok(); i++) {
      Value key = Read(t.key, depth);
      map.push_back({std::move(key), Read(t.elem, depth)});
    }
    return map;
  }

  Value ReadRecord(WireType& t, int depth) {
    if (!t.zero && !BuildZero(t)) return {};
    if (!Spend(t.fields.size())) return {};
    Record r = *t.zero;
    const auto nfields = static_cast<int64_t>(t.fields.size());
    ReadFields(c_, nfields, t.what, [&](int64_t f) {
      auto i = static_cast<std::size_t>(f);
      r.fields[i].value = Read(t.fields[i].id, depth);
    });
    return r;
  }

  bool BuildZero(WireType& t) {
    Record zero{t.name, {}};
    for (const FieldType& f : t.fields) {
      const WireType* ft = Type(f.id);
      if (ft == nullptr) return false;
      zero.fields.push_back({f.name, ZeroOf(ft->kind)});
    }
    t.zero = std::move(zero);
    t.what = fmt::format("record {}", t.name);
    return true;
  }

  static Value ZeroOf(Kind kind) {
    switch (kind) {
      case Kind::kBool:
        return false;
      case Kind::kInt:
        return int64_t{0};
      case Kind::kUint:
        return uint64_t{0};
      case Kind::kFloat:
        return 0.0;
      case Kind::kString:
      case Kind::kEncodedText:
        return std::string();
      case Kind::kComplex:
        return List{0.0, 0.0};
      case Kind::kArray:
        return List{};
      default:
        return {};
    }
  }

  // The concrete type's name, the definitions it needs, its type id, a byte count and the value.
  // Definitions may end the message (the value then goes on in the next one) or be followed by a
  // byte count. Neither count measures the value once nested interfaces define types, so both are
  // read past; the value's own encoding says where it ends.
  Value ReadInterface(int depth) {
    std::string_view name = c_.Text();
    if (!c_.ok() || name.empty()) return {};
    c_.ContinueInNextMessage();
    int64_t id = c_.Int();
    while (c_.ok() && id < 0) {
      ReadTypeDefinition(c_, id, types_);
      if (c_.left() > 0) c_.Uint();
      c_.ContinueInNextMessage();
      id = c_.Int();
    }
    c_.Uint();
    return ReadTop(id, depth);
  }

  Cursor& c_;
  TypeTable& types_;
  std::size_t nodes_ = 0;
};

}  // namespace

Result<std::size_t> MemorySource::Read(uint8_t* dst, std::size_t max) {
  std::size_t n = std::min({max, chunk_, data_.size() - pos_});
  if (n > 0) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> FdSource::Read(uint8_t* dst, std::size_t max) {
  for (;;) {
    ssize_t n = ::read(fd_, dst, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read", errno);
  }
}

const Value* Record::Find(std::string_view name) const {
  for (const RecordField& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

Decoder::Decoder(Source& source) : source_(source), types_(std::make_unique<TypeTable>()) {}

Decoder::~Decoder() = default;

Result<Value> Decoder::Next() {
  if (failed_) return *failed_;
  bool after_definition = false;
  for (;;) {
    Result<std::vector<uint8_t>> message = ReadMessage(after_definition);
    if (!message) return Fail(message.error());
    Cursor c(std::move(*message), [this] { return ReadMessage(true); });
    int64_t id = c.Int();
    if (id >= 0) {
      Value v = ValueReader(c, *types_).ReadTop(id, 0);
      if (c.ok() && c.left() != 0) {
        c.Fail(fmt::format("gob: {} byte(s) left over after a value of type id {}", c.left(), id));
      }
      if (!c.ok()) return Fail(c.error());
      return v;
    }
    ReadTypeDefinition(c, id, *types_);
    if (c.ok() && c.left() != 0) {
      c.Fail(fmt::format("gob: {} byte(s) left over after the definition of type id {}", c.left(),
                         -id));
    }
    if (!c.ok()) return Fail(c.error());
    after_definition = true;
  }
}

Result<Value> Decoder::Fail(Error error) {
  failed_ = std::make_unique<Error>(error);
  return error;
}

Result<std::vector<uint8_t>> Decoder::ReadMessage(bool inside_sequence) {
  Result<uint64_t> count = ReadCount(inside_sequence);
  if (!count) return count.error();
  if (*count == 0) return Error("gob: empty message", ErrorKind::kProtocol);
  if (*count > kMaxMessageBytes) {
    return Error(fmt::format("gob: message of {} bytes exceeds the limit of {} bytes", *count,
                             kMaxMessageBytes),
                 ErrorKind::kProtocol);
  }
  auto n = static_cast<std::size_t>(*count);
  std::vector<uint8_t> message;
  while (message.size() < n) {
    std::size_t have = message.size();
    message.resize(have + std::min(kReadStep, n - have));
    if (Status s = ReadFull(message.data() + have, message.size() - have, true); !s) {
      return s.error();
    }
  }
  return message;
}

// A message's byte count: one byte below 128, otherwise a byte holding the negated length of the
// big-endian number that follows.
Result<uint64_t> Decoder::ReadCount(bool inside_sequence) {
  uint8_t first = 0;
  if (Status s = ReadFull(&first, 1, inside_sequence); !s) return s.error();
  if (first < 0x80) return uint64_t{first};
  std::size_t n = 256 - first;
  if (n > 8) {
    return Error(fmt::format("gob: message count of {} bytes", n), ErrorKind::kProtocol);
  }
  uint8_t bytes[8];
  if (Status s = ReadFull(bytes, n, true); !s) return s.error();
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; i++) v = v << 8 | bytes[i];
  return v;
}

Status Decoder::ReadFull(uint8_t* dst, std::size_t n, bool cut_is_unexpected) {
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> r = source_.Read(dst + got, n - got);
    if (!r) return r.error();
    if (*r == 0) {
      bool clean = got == 0 && !cut_is_unexpected;
      return Error(clean ? "EOF" : "unexpected EOF", ErrorKind::kEOF);
    }
    got += *r;
  }
  return {};
}

}  // namespace pd::gob
