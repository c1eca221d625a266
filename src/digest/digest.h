// Query digest: a single-pass, SQL-aware scanner that normalises a query text in place and
// collects the text of every block comment it meets. The query sample forwarder keeps only the
// comments of a sample's text; which comments count depends on how the scanner reads the text
// (literals, line comments, the scan limit, an INSERT that ends the scan early), so the scan is
// done whole rather than with a search for "/*".
//
// The settings below are process-wide. Start-up sets them once, before any text is scanned;
// `Digest` then reads them without a lock and may run in several threads at once on different
// buffers. The tag lists are the exception: they are replaced under a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::digest {

// The flag bit of `Digest` that switches comment collection on. No other bit is supported.
inline constexpr unsigned kCollectComments = 4096;

struct DigestResult {
  // The normalised working text: a view into the caller's buffer, valid while it lives.
  std::string_view text;
  // Empty when no comment body was met; otherwise "/* ", the bodies each followed by a blank
  // (unless the body already ends with one), and "*/".
  std::string comments;
};

// Scans `query` in place: its bytes are overwritten. With `kCollectComments` in `flags` the
// comment text is collected; without it `comments` stays empty. Never fails; the only allocation
// is the comment text. Throws Panic on unsupported flag bits (a programming error).
DigestResult Digest(std::span<char> query, unsigned flags);

// The scan limit in bytes: `max_digest_length` when it lies in 1..65000, otherwise 65000.
void SetScanLimit(int64_t max_digest_length);
int64_t ScanLimit();

// Sets the expression that strips columns for each verb ("insert", "select" or "update"; an
// empty list means all three). An empty expression clears the verb's expression. An unknown verb
// fails with "unsupported verb: <verb>" (earlier verbs stay set); an expression that does not
// compile clears the verb's expression and fails at once. The insert expression arms the rule
// that ends the scan of an INSERT or REPLACE whose text it matches.
Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs);
// The pattern set for a verb, or "" when none is.
std::string ColumnStripRegexp(std::string_view verb);

// "*" keeps every word whole (lowercased); another non-empty expression keeps whole a word prefix
// it matches; "" keeps nothing. A compile error leaves no expression set and is returned.
Status SetPreserveLiteralRegexp(std::string_view expr);

// Words that end a normalised digest; stored for digest consumers.
void SetStopwords(std::vector<std::string> words);
std::vector<std::string> Stopwords();

// Query tag names let through or held back. Empty names are dropped; no names leaves no set.
void SetAllowlistedTags(const std::vector<std::string>& names);
void SetDenylistedTags(const std::vector<std::string>& names);
std::optional<std::set<std::string>> AllowlistedTags();
std::optional<std::set<std::string>> DenylistedTags();

// A two-character option value: the delimiter between a tag's name and value, then the one
// between tags. Shorter values are padded with blanks ("=" is "= ").
class delimitersFlag {
 public:
  // Fails with "too many delimiters provided" for more than two characters.
  Status Set(std::string_view value);
  std::string String() const { return std::string(value_, sizeof value_); }

 private:
  char value_[2] = {'=', ' '};
};

// The process-wide tag delimiters, bound to the "tag-delimiters" option at start-up.
delimitersFlag& TagDelimiters();

}  // namespace pd::digest
