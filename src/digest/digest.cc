/*
 * Keeps the process-wide digest settings and tag lists, and digests a caller's buffer by packing
 * the settings into a ScanSettings and handing it to Scan. The setters compile RE2 expressions
 * into slots of one heap Settings object that is never freed. Digest reads those slots without a
 * lock, so every setter must run before any scan starts. The tag lists sit in a separate object
 * behind its own mutex, and each getter returns a copy made under that lock.
 */
#include "digest/digest.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "digest/scanner.h"

namespace pd::digest {
namespace {

// Upper bound on the scan limit. SetScanLimit falls back to it for any value outside 1..65000, so
// 0 and 70000 both give 65000.
constexpr int64_t kMaxScanLimit = 65000;

// Written by start-up before any scan, read by every scan without a lock.
struct Settings {
  int64_t scan_limit = kMaxScanLimit;
  bool protect_all = false;
  std::unique_ptr<RE2> protect;
  std::unique_ptr<RE2> insert_columns;
  std::unique_ptr<RE2> select_columns;
  std::unique_ptr<RE2> update_columns;
  std::vector<std::string> stopwords;
};

Settings& settings() {
  static Settings* s = new Settings;  // never destroyed: scans may run while the process exits
  return *s;
}

struct Tags {
  std::mutex mu;
  std::optional<std::set<std::string>> allowed;  // guarded by mu
  std::optional<std::set<std::string>> denied;   // guarded by mu
};

Tags& tags() {
  static Tags* t = new Tags;
  return *t;
}

// Returns the address of the verb's slot so callers can replace or read it in place. Matching is
// exact, so "Insert" or "delete" give nullptr.
std::unique_ptr<RE2>* ColumnSlot(std::string_view verb) {
  if (verb == "insert") return &settings().insert_columns;
  if (verb == "select") return &settings().select_columns;
  if (verb == "update") return &settings().update_columns;
  return nullptr;
}

Result<std::unique_ptr<RE2>> Compile(std::string_view expr) {
  RE2::Options options;
  // Errors come back through the returned Error with kSyntax instead of RE2's log.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, options);
  if (!re->ok()) {
    return Error(fmt::format("error parsing regexp: {}", re->error()), ErrorKind::kSyntax);
  }
  return re;
}

// Drops empty names and duplicates: {"", "a", "a"} gives {"a"}, while {""} or an empty list gives
// nullopt, meaning no set.
std::optional<std::set<std::string>> NonEmptyNames(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const std::string& name : names) {
    if (!name.empty()) set.insert(name);
  }
  if (set.empty()) return std::nullopt;
  return set;
}

}  // namespace

DigestResult Digest(std::span<char> query, unsigned flags) {
  if ((flags & ~kCollectComments) != 0) {
    throw Panic(fmt::format("digest: unsupported flags {:#x}", flags));
  }
  const Settings& s = settings();
  const ScanSettings scan{s.scan_limit, s.protect_all, s.protect.get(), s.insert_columns.get()};
  DigestResult result;
  // A null pointer tells Scan not to collect, so comments stays empty without the flag.
  std::string* comments = (flags & kCollectComments) != 0 ? &result.comments : nullptr;
  const ScanOutcome outcome = Scan(query.data(), query.size(), scan, comments);
  result.text = std::string_view(query.data(), outcome.text_len);
  if (!result.comments.empty()) result.comments += "*/";
  return result;
}

void SetScanLimit(int64_t max_digest_length) {
  settings().scan_limit = max_digest_length >= 1 && max_digest_length <= kMaxScanLimit
                              ? max_digest_length
                              : kMaxScanLimit;
}

int64_t ScanLimit() { return settings().scan_limit; }

Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAllVerbs = {"insert", "select", "update"};
  // Verbs are handled in order; when a later verb is unknown or fails to compile, the earlier ones
  // keep their new expression.
  for (const std::string& verb : verbs.empty() ? kAllVerbs : verbs) {
    std::unique_ptr<RE2>* slot = ColumnSlot(verb);
    if (slot == nullptr) return Error("unsupported verb: " + verb);
    // Cleared before compiling, so a failed compile or an empty expression leaves the verb with
    // none.
    slot->reset();
    if (expr.empty()) continue;
    Result<std::unique_ptr<RE2>> re = Compile(expr);
    if (!re) return re.error();
    *slot = std::move(re).value();
  }
  return {};
}

std::string ColumnStripRegexp(std::string_view verb) {
  const std::unique_ptr<RE2>* slot = ColumnSlot(verb);
  return slot != nullptr && *slot != nullptr ? (*slot)->pattern() : std::string();
}

Status SetPreserveLiteralRegexp(std::string_view expr) {
  Settings& s = settings();
  s.protect.reset();
  // "*" switches on protect_all and compiles nothing; protect stays null.
  s.protect_all = expr == "*";
  if (expr.empty() || s.protect_all) return {};
  Result<std::unique_ptr<RE2>> re = Compile(expr);
  if (!re) return re.error();
  s.protect = std::move(re).value();
  return {};
}

void SetStopwords(std::vector<std::string> words) { settings().stopwords = std::move(words); }

std::vector<std::string> Stopwords() { return settings().stopwords; }

void SetAllowlistedTags(const std::vector<std::string>& names) {
  std::lock_guard lock(tags().mu);
  tags().allowed = NonEmptyNames(names);
}

void SetDenylistedTags(const std::vector<std::string>& names) {
  std::lock_guard lock(tags().mu);
  tags().denied = NonEmptyNames(names);
}

std::optional<std::set<std::string>> AllowlistedTags() {
  std::lock_guard lock(tags().mu);
  return tags().allowed;
}

std::optional<std::set<std::string>> DenylistedTags() {
  std::lock_guard lock(tags().mu);
  return tags().denied;
}

Status delimitersFlag::Set(std::string_view value) {
  // sizeof value_ is 2. "=" stores "= ", "" stores two blanks, and "=;x" fails without changing
  // the value.
  if (value.size() > sizeof value_) return Error("too many delimiters provided");
  value_[0] = value.size() > 0 ? value[0] : ' ';
  value_[1] = value.size() > 1 ? value[1] : ' ';
  return {};
}

delimitersFlag& TagDelimiters() {
  static delimitersFlag* flag = new delimitersFlag;
  return *flag;
}

}  // namespace pd::digest
