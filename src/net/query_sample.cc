#include "net/query_sample.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "net/json_text.h"

namespace pd::apiclient {

namespace {

using gob::Value;

// ---- reading from the stream ----

std::string_view KindOf(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "nothing", "a bool",  "a signed integer", "an unsigned integer",
      "a float", "a text",  "a byte string",    "a list",
      "a map",   "a record"};
  return kNames[v.data().index()];
}

std::string Mismatch(const Value& v, std::string_view want) {
  return fmt::format("stream sends {}, want {}", KindOf(v), want);
}

// Each converter fills `out` from the value or returns the error text.
template <class T>
std::string ToUnsigned(const Value& v, T& out) {
  const auto* u = v.As<uint64_t>();
  if (u == nullptr) return Mismatch(v, "an unsigned integer");
  if (*u > std::numeric_limits<T>::max()) {
    return fmt::format("value {} out of range for a {}-bit unsigned integer", *u,
                       std::numeric_limits<T>::digits);
  }
  out = static_cast<T>(*u);
  return {};
}

std::string ToSigned(const Value& v, int64_t& out) {
  const auto* i = v.As<int64_t>();
  if (i == nullptr) return Mismatch(v, "a signed integer");
  out = *i;
  return {};
}

std::string ToFloat(const Value& v, double& out) {
  const auto* f = v.As<double>();
  if (f == nullptr) return Mismatch(v, "a float");
  out = *f;
  return {};
}

std::string ToBool(const Value& v, bool& out) {
  const auto* b = v.As<bool>();
  if (b == nullptr) return Mismatch(v, "a bool");
  out = *b;
  return {};
}

std::string ToText(Value& v, std::string& out) {
  auto* s = v.As<std::string>();
  if (s == nullptr) return Mismatch(v, "a text");
  out = std::move(*s);
  return {};
}

// A byte string the stream left out arrives as nothing.
std::string ToBytes(Value& v, std::string& out) {
  if (v.is_null()) return {};
  auto* b = v.As<gob::Bytes>();
  if (b == nullptr) return Mismatch(v, "a byte string");
  out = std::move(b->data);
  return {};
}

// Fills a record type from a decoded record through a table of its known fields; unknown fields
// are skipped. The error text names the failing field.
template <class T>
using FieldSetter = std::string (*)(Value&, T&);

template <class T>
std::string FromRecord(Value& v, T& out, std::string_view what,
                       const std::unordered_map<std::string_view, FieldSetter<T>>& setters) {
  auto* record = v.As<gob::Record>();
  if (record == nullptr) return fmt::format("{}: {}", what, Mismatch(v, "a record"));
  for (gob::RecordField& field : record->fields) {
    auto it = setters.find(field.name);
    if (it == setters.end()) continue;
    if (std::string err = it->second(field.value, out); !err.empty()) {
      return fmt::format("{} field {}: {}", what, field.name, err);
    }
  }
  return {};
}

std::string ToRuleResult(Value& v, RuleResult& out) {
  static const std::unordered_map<std::string_view, FieldSetter<RuleResult>> kSetters = {
      {"Id", [](Value& f, RuleResult& r) { return ToText(f, r.Id); }},
      {"Message", [](Value& f, RuleResult& r) { return ToText(f, r.Message); }},
  };
  return FromRecord(v, out, "rule result", kSetters);
}

std::string ToExplainError(Value& v, ExplainError& out) {
  static const std::unordered_map<std::string_view, FieldSetter<ExplainError>> kSetters = {
      {"Code", [](Value& f, ExplainError& e) { return ToSigned(f, e.Code); }},
      {"CodeStr", [](Value& f, ExplainError& e) { return ToText(f, e.CodeStr); }},
      {"Message", [](Value& f, ExplainError& e) { return ToText(f, e.Message); }},
  };
  return FromRecord(v, out, "explain error", kSetters);
}

std::string ToFailedRules(Value& v, std::vector<RuleResult>& out) {
  if (v.is_null()) return {};
  auto* list = v.As<gob::List>();
  if (list == nullptr) return Mismatch(v, "a list");
  out.resize(list->size());
  for (std::size_t i = 0; i < list->size(); i++) {
    if (std::string err = ToRuleResult((*list)[i], out[i]); !err.empty()) return err;
  }
  return {};
}

std::string ToOptionalExplainError(Value& v, std::optional<ExplainError>& out) {
  if (v.is_null()) return {};
  out.emplace();
  return ToExplainError(v, *out);
}

std::string ToInternal(Value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  auto* map = v.As<gob::Map>();
  if (map == nullptr) return Mismatch(v, "a map");
  for (gob::MapEntry& entry : *map) {
    std::string key;
    std::string value;
    if (std::string err = ToText(entry.key, key); !err.empty()) return "key: " + err;
    if (std::string err = ToBytes(entry.value, value); !err.empty()) return "value: " + err;
    out[std::move(key)] = std::move(value);
  }
  return {};
}

std::string ToPlan(Value& v, std::optional<Value>& out) {
  if (!v.is_null()) out = std::move(v);
  return {};
}

using SampleSetters = std::unordered_map<std::string_view, FieldSetter<QuerySample>>;

const SampleSetters& QuerySampleSetters() {
  static const SampleSetters kSetters = {
      {"Query", [](Value& f, QuerySample& s) { return ToUnsigned(f, s.Query); }},
      {"Database", [](Value& f, QuerySample& s) { return ToText(f, s.Database); }},
      {"User", [](Value& f, QuerySample& s) { return ToText(f, s.User); }},
      {"Origin", [](Value& f, QuerySample& s) { return ToText(f, s.Origin); }},
      {"ApplicationName", [](Value& f, QuerySample& s) { return ToText(f, s.ApplicationName); }},
      {"Host", [](Value& f, QuerySample& s) { return ToUnsigned(f, s.Host); }},
      {"Ts", [](Value& f, QuerySample& s) { return ToUnsigned(f, s.Ts); }},
      {"Latency", [](Value& f, QuerySample& s) { return ToFloat(f, s.Latency); }},
      {"Text", [](Value& f, QuerySample& s) { return ToBytes(f, s.Text); }},
      {"Truncated", [](Value& f, QuerySample& s) { return ToBool(f, s.Truncated); }},
      {"SampleError", [](Value& f, QuerySample& s) { return ToText(f, s.SampleError); }},
      {"SampleWarnings", [](Value& f, QuerySample& s) { return ToUnsigned(f, s.SampleWarnings); }},
      {"Plan", [](Value& f, QuerySample& s) { return ToPlan(f, s.Plan); }},
      {"FailedRules", [](Value& f, QuerySample& s) { return ToFailedRules(f, s.FailedRules); }},
      {"ExplainError",
       [](Value& f, QuerySample& s) { return ToOptionalExplainError(f, s.ExplainError); }},
      {"ConnectionId", [](Value& f, QuerySample& s) { return ToText(f, s.ConnectionId); }},
      {"Internal", [](Value& f, QuerySample& s) { return ToInternal(f, s.Internal); }},
      {"TextEmptyReason", [](Value& f, QuerySample& s) { return ToText(f, s.TextEmptyReason); }},
  };
  return kSetters;
}

// ---- writing JSON ----

void AppendValue(std::string& out, const Value& v);

// Map keys as JSON object keys: texts as they are, other kinds as their text form.
std::string KeyText(const Value& key) {
  if (const auto* s = key.As<std::string>()) return *s;
  std::string json;
  AppendValue(json, key);
  if (json.size() >= 2 && json.front() == '"') return json.substr(1, json.size() - 2);
  return json;
}

// Objects with sorted keys; a key the stream repeats keeps its last value, as a map would.
void AppendMap(std::string& out, const gob::Map& map) {
  std::vector<std::pair<std::string, const Value*>> entries;
  entries.reserve(map.size());
  for (const gob::MapEntry& e : map) entries.emplace_back(KeyText(e.key), &e.value);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, entries[i].first);
    out += ':';
    AppendValue(out, *entries[i].second);
  }
  out += '}';
}

void AppendRecord(std::string& out, const gob::Record& record) {
  out += '{';
  for (std::size_t i = 0; i < record.fields.size(); i++) {
    if (i > 0) out += ',';
    AppendJSONString(out, record.fields[i].name);
    out += ':';
    AppendValue(out, record.fields[i].value);
  }
  out += '}';
}

void AppendList(std::string& out, const gob::List& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    AppendValue(out, list[i]);
  }
  out += ']';
}

struct ValueWriter {
  std::string& out;
  void operator()(std::monostate) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(int64_t i) const { out += fmt::to_string(i); }
  void operator()(uint64_t u) const { out += fmt::to_string(u); }
  void operator()(double d) const { AppendJSONFloat(out, d); }
  void operator()(const std::string& s) const { AppendJSONString(out, s); }
  void operator()(const gob::Bytes& b) const { AppendJSONBase64(out, b.data); }
  void operator()(const gob::List& l) const { AppendList(out, l); }
  void operator()(const gob::Map& m) const { AppendMap(out, m); }
  void operator()(const gob::Record& r) const { AppendRecord(out, r); }
};

void AppendValue(std::string& out, const Value& v) { std::visit(ValueWriter{out}, v.data()); }

// Writes "key":value pairs separated by commas.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Text(std::string_view key, std::string_view s) { AppendJSONString(Key(key), s); }
  void TextUnlessEmpty(std::string_view key, std::string_view s) {
    if (!s.empty()) Text(key, s);
  }
  template <class T>
  void Number(std::string_view key, T n) {
    Key(key) += fmt::to_string(n);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendRuleResult(std::string& out, const RuleResult& r) {
  ObjectWriter o(out);
  o.Text("id", r.Id);
  o.TextUnlessEmpty("message", r.Message);
}

void AppendExplainError(std::string& out, const ExplainError& e) {
  ObjectWriter o(out);
  o.Number("code", e.Code);
  o.Text("codeStr", e.CodeStr);
  o.Text("message", e.Message);
}

void AppendFailedRules(std::string& out, const std::vector<RuleResult>& rules) {
  if (rules.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < rules.size(); i++) {
    if (i > 0) out += ',';
    AppendRuleResult(out, rules[i]);
  }
  out += ']';
}

}  // namespace

Result<QuerySample> ReadQuerySample(gob::Decoder& decoder) {
  Result<Value> value = decoder.Next();
  if (!value) return value.error();
  QuerySample sample;
  static const SampleSetters& setters = QuerySampleSetters();
  if (std::string err = FromRecord(*value, sample, "query sample", setters); !err.empty()) {
    return Error(std::move(err), ErrorKind::kProtocol);
  }
  return sample;
}

void AppendJSON(std::string& out, const QuerySample& s) {
  ObjectWriter o(out);
  AppendJSONString(o.Key("query"), fmt::to_string(s.Query));
  o.Text("db", s.Database);
  o.Text("user", s.User);
  o.Text("origin", s.Origin);
  o.Text("applicationName", s.ApplicationName);
  o.Number("host", s.Host);
  o.Number("ts", s.Ts);
  AppendJSONFloat(o.Key("latency"), s.Latency);
  if (s.Text.empty()) {
    o.Key("text") += "null";
  } else {
    AppendJSONBase64(o.Key("text"), s.Text);
  }
  o.Key("truncated") += s.Truncated ? "true" : "false";
  o.TextUnlessEmpty("sampleerror", s.SampleError);
  if (s.SampleWarnings != 0) o.Number("samplewarnings", s.SampleWarnings);
  if (s.Plan) AppendValue(o.Key("plan"), *s.Plan);
  AppendFailedRules(o.Key("FailedRules"), s.FailedRules);
  if (s.ExplainError) AppendExplainError(o.Key("explainError"), *s.ExplainError);
  o.TextUnlessEmpty("connectionId", s.ConnectionId);
  o.TextUnlessEmpty("textEmptyReason", s.TextEmptyReason);
}

std::string ToJSON(const QuerySample& sample) {
  std::string out;
  AppendJSON(out, sample);
  return out;
}

}  // namespace pd::apiclient
