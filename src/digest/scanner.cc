#include "digest/scanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace pd::digest {
namespace {

// Tokens and comments that start before the scan end are read on into this many extra bytes.
constexpr size_t kOverrun = 63;
// Subqueries scanned inside each other; a deeper "(select" is read as an ordinary word. Each level
// is one recursion, so this bounds the stack whatever the text.
constexpr size_t kMaxNesting = 64;
// Group positions remembered for the repeat rule. Only the newest ones take part in it, and a
// fixed array keeps the scan free of allocations.
constexpr size_t kMaxTrackedGroups = 32;
constexpr size_t kNone = static_cast<size_t>(-1);

enum CharClass : uint8_t {
  kSpace = 1 << 0,
  kDigit = 1 << 1,
  kHex = 1 << 2,
  kHexLetter = 1 << 3,
  kLower = 1 << 4,
  kUpper = 1 << 5,
  kWord = 1 << 6,        // letters, digits and "_"
  kTerminator = 1 << 7,  // ends a VALUES list outside its parentheses
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  auto add = [&t](unsigned char first, unsigned char last, int bits) {
    for (unsigned c = first; c <= last; ++c) t[c] = static_cast<uint8_t>(t[c] | bits);
  };
  add(0x00, 0x20, kSpace);
  add(0xA0, 0xA0, kSpace);
  add('0', '9', kDigit | kHex | kWord | kTerminator);
  add('a', 'z', kLower | kWord | kTerminator);
  add('A', 'Z', kUpper | kWord | kTerminator);
  add('a', 'f', kHex | kHexLetter);
  add('A', 'F', kHex | kHexLetter);
  add('_', '_', kWord | kTerminator);
  for (char c : std::string_view("\"#%*+-/;<=>`")) {
    add(static_cast<unsigned char>(c), static_cast<unsigned char>(c), kTerminator);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool Is(char c, uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
bool IsSpace(char c) { return Is(c, kSpace); }
bool IsDigit(char c) { return Is(c, kDigit); }
bool IsHex(char c) { return Is(c, kHex); }
bool IsLower(char c) { return Is(c, kLower); }
bool IsWord(char c) { return Is(c, kWord); }
bool IsAlnum(char c) { return Is(c, kDigit | kLower | kUpper); }
char Lower(char c) { return Is(c, kUpper) ? static_cast<char>(c | 0x20) : c; }

bool EqualsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(),
                                                   [](char a, char b) { return Lower(a) == b; });
}

// The newest positions of a kind, oldest first; the oldest is dropped when full.
class PositionStack {
 public:
  void Push(size_t pos) {
    if (size_ == kMaxTrackedGroups) {
      std::copy(pos_.begin() + 1, pos_.end(), pos_.begin());
      --size_;
    }
    pos_[size_++] = pos;
  }
  size_t size() const { return size_; }
  size_t operator[](size_t i) const { return pos_[i]; }
  void Truncate(size_t size) { size_ = std::min(size_, size); }

 private:
  std::array<size_t, kMaxTrackedGroups> pos_;  // only [0, size_) is ever read
  size_t size_ = 0;
};

class Scanner {
 public:
  Scanner(char* buf, size_t len, const ScanSettings& settings, std::string* comments, bool nested,
          size_t level)
      : origin_(buf),
        b_(buf),
        settings_(settings),
        comments_(comments),
        nested_(nested),
        level_(level) {
    StartStatement(len);
  }

  ScanOutcome Run();

 private:
  enum class State { kScanning, kNextStatement, kEnded, kClosed, kStopped };
  enum class InsertRule { kUndecided, kArmed, kDisarmed };

  void StartStatement(size_t len);
  void NextStatement();
  void Step();

  // Token rules.
  void Whitespace();
  void BlockComment();
  bool LineComment();
  void SkipLiteral(char quote, char alternative);
  size_t NumberEnd(size_t from) const;
  void Number(size_t number_end);
  void Dot();
  void Semicolon();
  void OpenParen();
  void CloseParen();
  void Comparison();

  // Words.
  void Word();
  void ReadWord();
  void CopyLowered(size_t until);
  void CopyLetters();
  size_t ProtectedEnd() const;
  bool StartsHexRun() const;
  void HexRun();
  void ReplaceLiteralWord();
  void TrimCutWord();
  void Subquery();
  void SetClause();

  // Lists after "(".
  bool EndsWith(std::string_view tail, size_t min_len, bool after_non_word) const;
  bool AtInList() const;
  bool AtValuesList() const;
  void InList();
  bool AtInListSubquery() const;
  bool InListValue(char c);
  bool InListWord();
  void InListSubquery();
  void ValueWord();
  struct ValuesSeen {
    bool value = false;        // the list held a value
    bool more_tuples = false;  // a "," after a tuple: another one follows
  };
  void ValuesList();
  ValuesSeen SkipValues();

  ScanOutcome ScanNested(size_t from) const;
  bool InsertColumnsMatch() const;
  void RepeatGroups();
  void Collect(size_t from, size_t to);
  bool SkipWhitespace();
  void Put(char c) {
    if (w_ < n_) b_[w_++] = c;
  }
  void PutMarker(std::string_view marker) {
    std::memcpy(b_ + w_, marker.data(), marker.size());
    w_ += marker.size();
  }
  bool TextEndsWith(std::string_view tail) const {
    return w_ >= tail.size() && std::string_view(b_ + w_ - tail.size(), tail.size()) == tail;
  }

  char* const origin_;  // where the first statement's working text starts
  char* b_;             // the current statement's buffer
  const ScanSettings& settings_;
  std::string* const comments_;
  bool nested_;
  const size_t level_;

  size_t n_ = 0;    // buffer length, after the cut
  size_t end_ = 0;  // scan end
  size_t r_ = 0;    // read position
  size_t w_ = 0;    // write position: the working text is b_[0, w_)
  int depth_ = 0;
  State state_ = State::kScanning;
  InsertRule insert_ = InsertRule::kDisarmed;
  PositionStack opens_;   // just after each "("
  PositionStack closes_;  // just after each completed group
};

void Scanner::StartStatement(size_t len) {
  const auto limit = static_cast<uint64_t>(settings_.limit);
  end_ = limit >= len ? len : limit;
  n_ = limit >= len ? len : std::min<size_t>(len, limit + kOverrun);
  r_ = w_ = 0;
  depth_ = 0;
  state_ = State::kScanning;
  insert_ = settings_.insert_columns ? InsertRule::kUndecided : InsertRule::kDisarmed;
  opens_.Truncate(0);
  closes_.Truncate(0);
}

ScanOutcome Scanner::Run() {
  for (;;) {
    if (end_ > 0) {
      SkipWhitespace();
      while (state_ == State::kScanning && r_ < end_) Step();
    }
    if (state_ != State::kNextStatement) break;
    NextStatement();
  }
  while (w_ > 0 && (b_[w_ - 1] == ' ' || b_[w_ - 1] == ';')) --w_;
  // A statement after ";" continues the text of the one before it, so when the last statement
  // left nothing the clean-up goes on into the text before.
  size_t text_len = static_cast<size_t>(b_ - origin_) + w_;
  if (w_ == 0) {
    while (text_len > 0 && (origin_[text_len - 1] == ' ' || origin_[text_len - 1] == ';')) {
      --text_len;
    }
  }
  return ScanOutcome{text_len, static_cast<size_t>(b_ - origin_) + r_, state_ == State::kClosed,
                     state_ == State::kStopped};
}

// The unread rest moves down to the write position and is scanned as a statement of its own,
// whose text follows this one's. The freed bytes become blanks, so a scan around this one that
// reads on to its own buffer end meets whitespace there, not stale bytes.
void Scanner::NextStatement() {
  const size_t rest = n_ - r_;
  std::memmove(b_ + w_, b_ + r_, rest);
  std::memset(b_ + w_ + rest, ' ', r_ - w_);
  b_ += w_;
  nested_ = false;
  StartStatement(rest);
}

void Scanner::Step() {
  const char c = b_[r_];
  // Two-byte marks count only when both bytes lie before the scan end.
  const char next = r_ + 1 < end_ ? b_[r_ + 1] : '\0';
  if (IsSpace(c)) return Whitespace();
  if (c == '/' && next == '*') return BlockComment();
  if (c == '*' && next == '/') {
    Put('*');
    Put('/');
    r_ += 2;
    return;
  }
  if (c == '-' && next == '-' && LineComment()) return;
  if ((c == 'B' || c == 'b' || c == 'X' || c == 'x') && next == '\'') {
    ++r_;
    SkipLiteral('\'', '\0');
    return Put('?');
  }
  if (c == '\'') {
    SkipLiteral('\'', '\0');
    return Put('?');
  }
  if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
    if (const size_t e = NumberEnd(r_); e != kNone) return Number(e);
  }
  if (IsAlnum(c)) return Word();
  switch (c) {
    case '.':
      return Dot();
    case ';':
      return Semicolon();
    case '(':
      return OpenParen();
    case ')':
      return CloseParen();
    case '<':
    case '=':
    case '>':
      return Comparison();
    case '!':
    case ':':
      if (r_ + 1 < n_ && b_[r_ + 1] == '=') return Comparison();
      break;
    default:
      break;
  }
  Put(c);
  ++r_;
}

bool Scanner::SkipWhitespace() {
  const size_t from = r_;
  while (r_ < n_ && IsSpace(b_[r_])) ++r_;
  return r_ != from;
}

void Scanner::Whitespace() {
  if (w_ > 0 && b_[w_ - 1] != ' ') Put(' ');
  SkipWhitespace();
}

// At "/*" with the "*" before the scan end. Comments do not nest: the first "*/" closes it, and
// without one the comment runs to the end of the buffer.
void Scanner::BlockComment() {
  if (r_ + 2 == end_) {
    r_ = end_;
    return;
  }
  const size_t body = r_ + 2;
  const size_t close = std::string_view(b_ + body, n_ - body).find("*/");
  const size_t body_end = close == std::string_view::npos ? n_ : body + close;
  Collect(body, body_end);
  r_ = body_end == n_ ? n_ : body_end + 2;
  if (SkipWhitespace() && w_ > 0 && b_[w_ - 1] != ' ') Put(' ');
}

void Scanner::Collect(size_t from, size_t to) {
  if (comments_ == nullptr || from == to) return;
  if (comments_->empty()) comments_->append("/* ");
  comments_->append(b_ + from, to - from);
  if (comments_->back() != ' ') comments_->push_back(' ');
}

// At "--" with both bytes before the scan end. False when the "-" is an ordinary character.
bool Scanner::LineComment() {
  if (r_ + 2 == end_) {
    r_ = end_;
    return true;
  }
  if (!IsSpace(b_[r_ + 2])) return false;
  const void* lf = std::memchr(b_ + r_ + 2, '\n', end_ - r_ - 2);
  r_ = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - b_) : end_;
  SkipWhitespace();
  return true;
}

// Skips the literal whose opening quote is at the read position. A quote after an odd number of
// backslashes is escaped. A quote followed (after whitespace) by another quote continues the
// literal: 'a' 'b' and 'it''s' are one literal each. For double-quoted values in lists the single
// quote is the alternative, and "a" 'b' is one literal too.
void Scanner::SkipLiteral(char quote, char alternative) {
  size_t i = r_ + 1;
  for (;;) {
    const void* found = i < n_ ? std::memchr(b_ + i, quote, n_ - i) : nullptr;
    if (found == nullptr) {
      r_ = n_;
      return;
    }
    i = static_cast<size_t>(static_cast<const char*>(found) - b_);
    size_t backslashes = 0;
    while (backslashes < i && b_[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n_ && IsSpace(b_[j])) ++j;
    if (j < n_ && b_[j] == quote) {
      i = j + 1;
      continue;
    }
    if (alternative != '\0' && j < n_ && b_[j] == alternative) {
      std::swap(quote, alternative);
      i = j + 1;
      continue;
    }
    r_ = i + 1;
    return;
  }
}

// The end of the number starting at `from`, or kNone. A number is an optional sign and either
// 0x/0b with hex digits, or digits with an optional fraction and exponent; a word character right
// after it makes it part of a word, and ".5" right after a name is a qualified name (t.5).
size_t Scanner::NumberEnd(size_t from) const {
  size_t i = from;
  if (b_[i] == '+' || b_[i] == '-') ++i;
  if (i >= n_) return kNone;
  if (b_[i] == '0' && i + 1 < n_ && (b_[i + 1] == 'x' || b_[i + 1] == 'b')) {
    i += 2;
    while (i < n_ && IsHex(b_[i])) ++i;
    return i < n_ && IsWord(b_[i]) ? kNone : i;
  }
  if (i == from && b_[i] == '.' && w_ > 0 && (b_[w_ - 1] == '?' || IsWord(b_[w_ - 1]))) {
    return kNone;
  }
  const size_t int_start = i;
  while (i < n_ && IsDigit(b_[i])) ++i;
  bool digits = i > int_start;
  if (i < n_ && b_[i] == '.') {
    const size_t frac_start = ++i;
    while (i < n_ && IsDigit(b_[i])) ++i;
    digits = digits || i > frac_start;
  }
  if (!digits) return kNone;
  if (i < n_ && (b_[i] == 'e' || b_[i] == 'E')) {
    size_t j = i + 1;
    if (j < n_ && (b_[j] == '+' || b_[j] == '-')) ++j;
    if (j < n_ && IsDigit(b_[j])) {
      while (j < n_ && IsDigit(b_[j])) ++j;
      i = j;
    }
  }
  return i < n_ && IsWord(b_[i]) ? kNone : i;
}

// A sign after a value or a name is a binary operator and stays; before a value it is the
// number's own sign and goes with it.
void Scanner::Number(size_t number_end) {
  const char c = b_[r_];
  if ((c == '+' || c == '-') && w_ > 0) {
    const char last = b_[w_ - 1];
    if (last == '?' || last == '_' || IsLower(last) ||
        (last == ' ' && w_ >= 2 && b_[w_ - 2] == '?')) {
      Put(c);
    }
  }
  if (w_ < end_) Put('?');
  r_ = number_end;
}

void Scanner::Dot() {
  if (w_ > 0 && b_[w_ - 1] == ' ') {
    b_[w_ - 1] = '.';
  } else {
    Put('.');
  }
  ++r_;
  SkipWhitespace();
}

void Scanner::Comparison() {
  if (w_ > 0 && b_[w_ - 1] == ' ') --w_;
  Put(b_[r_]);
  ++r_;
  SkipWhitespace();
}

void Scanner::Semicolon() {
  Put(';');
  ++r_;
  if (r_ == n_) return;
  if (IsSpace(b_[r_])) {
    if (r_ + 1 == n_) return;
    Put(' ');
    ++r_;
  }
  state_ = State::kNextStatement;
}

void Scanner::OpenParen() {
  Put('(');
  ++r_;
  if (insert_ == InsertRule::kArmed && InsertColumnsMatch()) {
    if (w_ + 4 <= end_) PutMarker("...)");
    state_ = State::kStopped;
    return;
  }
  opens_.Push(w_);
  if (AtInList()) return InList();
  if (AtValuesList()) return ValuesList();
  SkipWhitespace();
  ++depth_;
}

void Scanner::CloseParen() {
  if (w_ > 0 && b_[w_ - 1] == ' ') --w_;
  Put(')');
  ++r_;
  if (nested_ && depth_ == 0) {
    --w_;
    state_ = State::kClosed;
    return;
  }
  --depth_;
  RepeatGroups();
}

bool Scanner::InsertColumnsMatch() const {
  return RE2::PartialMatch(std::string_view(b_, end_), *settings_.insert_columns);
}

// A group that repeats the text just before it is dropped, so that at most two copies stay in a
// row: the third identical tuple or OR-ed condition goes.
void Scanner::RepeatGroups() {
  size_t i = closes_.size();
  size_t j = opens_.size();
  while (i > 0 && j > 0) {
    --i;
    --j;
    const size_t p = closes_[i];
    if (p > 0 && p < opens_[j] && p + 1 < w_ && 2 * p >= w_ &&
        std::memcmp(b_ + 2 * p - w_, b_ + p, w_ - p) == 0) {
      w_ = p;
      closes_.Truncate(i);
      opens_.Truncate(j);
    }
  }
  closes_.Push(w_);
}

ScanOutcome Scanner::ScanNested(size_t from) const {
  Scanner nested(b_ + from, n_ - from, settings_, comments_, true, level_ + 1);
  return nested.Run();
}

// ---- Words ----

void Scanner::Word() {
  const size_t start = w_;
  ReadWord();
  ReplaceLiteralWord();
  if (w_ > end_) return TrimCutWord();
  const std::string_view word(b_ + std::min(start, w_), w_ - std::min(start, w_));
  if (insert_ == InsertRule::kUndecided) {
    insert_ = word == "insert" || word == "replace" ? InsertRule::kArmed : InsertRule::kDisarmed;
  }
  if (word == "select" && start > 0 && b_[start - 1] == '(' && level_ + 1 < kMaxNesting) {
    return Subquery();
  }
  if (insert_ == InsertRule::kArmed && word == "set") SetClause();
}

// Reads a word through the whole buffer, lowering letters and turning runs of digits (and the hex
// digits around them) into "?": user123 gives user?, abc1 gives ?, x_deadbeef1 gives x_?.
void Scanner::ReadWord() {
  if (settings_.protect_all || settings_.protect != nullptr) {
    const size_t protected_end = ProtectedEnd();
    if (protected_end != kNone) CopyLowered(protected_end);
  }
  while (r_ < n_) {
    const char c = b_[r_];
    if (StartsHexRun()) {
      HexRun();
    } else if (Is(c, kLower | kUpper) || c == '$') {
      CopyLetters();
    } else if (c == '_') {
      Put(c);
      ++r_;
    } else {
      break;
    }
  }
}

// The bulk of a word, with the positions held in locals: stores into the buffer could otherwise
// alias the members and force a reload per byte.
void Scanner::CopyLetters() {
  char* const b = b_;
  const size_t n = n_;
  size_t r = r_;
  size_t w = w_;
  while (r < n && w < n && (Is(b[r], kLower | kUpper) || b[r] == '$')) b[w++] = Lower(b[r++]);
  r_ = r;
  w_ = w;
}

// The end of the word prefix kept whole, or kNone.
size_t Scanner::ProtectedEnd() const {
  if (settings_.protect_all) {
    size_t i = r_ + 1;
    while (i < n_ && (IsWord(b_[i]) || b_[i] == '$')) ++i;
    return i;
  }
  // A match anchored here is the leftmost match of the unread input exactly when that one starts
  // here, and anchoring spares a search through the rest of the buffer.
  const re2::StringPiece unread(b_ + r_, n_ - r_);
  re2::StringPiece match;
  if (!settings_.protect->Match(unread, 0, unread.size(), RE2::ANCHOR_START, &match, 1) ||
      match.empty()) {
    return kNone;
  }
  return r_ + match.size();
}

void Scanner::CopyLowered(size_t until) {
  while (r_ < until) Put(Lower(b_[r_++]));
}

// A digit starts a hex run, and so do hex letters right after "_" that lead to a digit.
bool Scanner::StartsHexRun() const {
  if (IsDigit(b_[r_])) return true;
  if (r_ == 0 || b_[r_ - 1] != '_' || !Is(b_[r_], kHexLetter)) return false;
  size_t i = r_;
  while (i < n_ && Is(b_[i], kHexLetter)) ++i;
  return i < n_ && IsDigit(b_[i]);
}

void Scanner::HexRun() {
  size_t run_end = r_;
  while (run_end < n_ && IsHex(b_[run_end])) ++run_end;
  const size_t run = run_end - r_;
  size_t tail = 0;
  while (tail < w_ && (IsHex(b_[w_ - 1 - tail]) || b_[w_ - 1 - tail] == '?')) ++tail;
  if (run > 1 || tail > 1) {
    w_ -= tail;
  } else if (tail == 1 && b_[w_ - 1] == '?') {
    --w_;
  }
  Put('?');
  r_ = run_end;
}

// NULL compared with "=" and the words TRUE and FALSE are values. The check looks at the end of
// the working text only; "is null" can never end in "=null", so it stays.
void Scanner::ReplaceLiteralWord() {
  size_t cut = 0;
  if (w_ >= 6 && (TextEndsWith("=null") || TextEndsWith("= null"))) {
    cut = 4;
  } else if (w_ >= 6 && TextEndsWith("true")) {
    cut = 4;
  } else if (w_ >= 7 && TextEndsWith("false")) {
    cut = 5;
  }
  if (cut == 0) return;
  w_ -= cut;
  Put('?');
}

// A word read past the scan end is cut off whole, with the separator before it.
void Scanner::TrimCutWord() {
  while (w_ > 0 && (IsLower(b_[w_ - 1]) || b_[w_ - 1] == '_' || b_[w_ - 1] == '?')) --w_;
  if (w_ > 0) --w_;
}

// "(select": the subquery is scanned by a nested scanner over the rest of the buffer, and its
// text is copied in here. Reading goes on where the nested scan stopped.
void Scanner::Subquery() {
  w_ -= 6;
  const size_t from = r_ - 6;
  std::memcpy(b_ + from, "select", 6);
  const ScanOutcome sub = ScanNested(from);
  bool closed = false;
  if (w_ + sub.text_len > end_) {
    // Only whole words fit: the longest beginning that ends with a blank.
    size_t len = std::min(sub.text_len, end_ - w_ + 1);
    while (len > 0 && b_[from + len - 1] != ' ') --len;
    std::memmove(b_ + w_, b_ + from, len);
    w_ += len;
  } else {
    std::memmove(b_ + w_, b_ + from, sub.text_len);
    w_ += sub.text_len;
    if (sub.closed && w_ < end_) {
      Put(')');
      closed = true;
    }
  }
  r_ = from + sub.read_end;
  if (sub.stopped) {
    state_ = State::kStopped;
    return;
  }
  if (closed) RepeatGroups();
}

// "set" of an INSERT ... SET whose text matches the column expression ends the statement. The
// scans around a subquery read on after it, so there the marker must not cover unread bytes.
void Scanner::SetClause() {
  if (!InsertColumnsMatch()) {
    insert_ = InsertRule::kDisarmed;
    return;
  }
  constexpr std::string_view kMarker = " <columns>";
  if (w_ + kMarker.size() <= (level_ == 0 ? n_ : r_)) PutMarker(kMarker);
  state_ = State::kEnded;
}

// ---- Lists ----

bool Scanner::EndsWith(std::string_view tail, size_t min_len, bool after_non_word) const {
  if (w_ < min_len || !TextEndsWith(tail)) return false;
  return !after_non_word || !IsWord(b_[w_ - tail.size() - 1]);
}

bool Scanner::AtInList() const { return EndsWith("in(", 5, true) || EndsWith("in (", 6, true); }

bool Scanner::AtValuesList() const {
  return EndsWith("value(", 7, true) || EndsWith("values(", 8, true) ||
         EndsWith("value (", 8, true) || EndsWith("values (", 9, true) ||
         EndsWith("field(", 7, false) || EndsWith("field (", 8, false);
}

// IN (...): values are dropped, names are kept in a reduced form, and a list that held values
// but wrote nothing gets one "?".
void Scanner::InList() {
  bool value = false;
  for (;;) {
    SkipWhitespace();
    if (r_ >= end_) break;
    const char c = b_[r_];
    if (c == '/' && r_ + 1 < end_ && b_[r_ + 1] == '*') {
      BlockComment();
    } else if (Is(c, kLower | kUpper)) {
      if (!value && AtInListSubquery()) return InListSubquery();
      value |= InListWord();
    } else if (InListValue(c)) {
      value = true;
    } else {
      break;
    }
  }
  if (value && w_ < end_ && w_ > 0 && b_[w_ - 1] == '(') Put('?');
  if (r_ < end_ && b_[r_] == ')') {
    ++r_;
    Put(')');
    RepeatGroups();
  }
}

bool Scanner::AtInListSubquery() const {
  return r_ + 6 <= end_ && EqualsLower({b_ + r_, 6}, "select") &&
         (r_ + 6 == end_ || !IsWord(b_[r_ + 6])) && level_ + 1 < kMaxNesting;
}

// Numbers and literals are skipped, operators kept; false for a byte that ends the list.
bool Scanner::InListValue(char c) {
  if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
    if (const size_t e = NumberEnd(r_); e != kNone) {
      r_ = e;
      return true;
    }
    if (c != '+' && c != '-') return false;
  }
  if (c == '\'' || c == '"') {
    SkipLiteral(c, c == '"' ? '\'' : '\0');
  } else if (c == '%' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' || c == '=' ||
             c == '>') {
    Put(c);
    ++r_;
  } else if (c == ',' || c == '?') {
    ++r_;
  } else {
    return false;
  }
  return true;
}

// A name in an IN list; true when it was NULL, which counts as a value.
bool Scanner::InListWord() {
  size_t word_end = r_;
  while (word_end < end_ && IsWord(b_[word_end])) ++word_end;
  if (EqualsLower({b_ + r_, word_end - r_}, "null")) {
    r_ = word_end;
    return true;
  }
  const size_t start = w_;
  ValueWord();
  if (w_ > start && b_[w_ - 1] == '_') b_[w_ - 1] = '?';
  SkipWhitespace();
  if (r_ < n_ && b_[r_] == ',') {
    Put(',');
    ++r_;
  }
  return false;
}

void Scanner::InListSubquery() {
  std::memcpy(b_ + r_, "select", 6);
  const ScanOutcome sub = ScanNested(r_);
  if (w_ + sub.text_len <= end_) {
    std::memmove(b_ + w_, b_ + r_, sub.text_len);
    w_ += sub.text_len;
    if (w_ < end_) {
      Put(')');
      RepeatGroups();
    }
  }
  r_ += sub.read_end;
  if (sub.stopped) state_ = State::kStopped;
}

// Writes the name at the read position reduced to its stable part: the digits, and a run of hex
// digits at its end, are cut off and marked with "_" (user1234 gives user_, a0b1c2d3 gives
// nothing). ":" and "=" count as "_".
void Scanner::ValueWord() {
  const size_t start = w_;
  long first_digit = -1;
  long hex_start = -1;
  size_t len = 0;
  for (; r_ < end_; ++r_, ++len) {
    char c = b_[r_];
    if (c == ':' || c == '=') {
      c = '_';
    } else if (!IsWord(c)) {
      break;
    }
    c = Lower(c);
    const auto at = static_cast<long>(len);
    if (IsDigit(c) && first_digit < 0) first_digit = at;
    if (IsHex(c)) {
      if (hex_start < 0) hex_start = at;
    } else if (c != '_') {
      hex_start = -1;
    }
    Put(c);
  }
  // The word starts with a letter, so it is never empty and has no digit at 0.
  const auto e = static_cast<long>(len);
  if (hex_start == 0 && e > 3) {
    w_ = start;
    return;
  }
  long cut;
  if (first_digit < 0) {
    cut = hex_start > 0 && e - hex_start >= 4 ? hex_start : e;
  } else {
    cut = hex_start > 0 && hex_start < first_digit ? hex_start : first_digit;
  }
  if (cut == e) return;
  w_ = start + static_cast<size_t>(cut);
  if (b_[w_ - 1] != '_') Put('_');
}

// VALUES (...) and FIELD (...): the whole list, tuples included, becomes "?)" or ")", followed by
// "," when the text goes on with another tuple.
void Scanner::ValuesList() {
  const ValuesSeen seen = SkipValues();
  bool closed = false;
  if (w_ < end_) {
    if (seen.value) Put('?');
    if (w_ < end_) {
      Put(')');
      closed = true;
      if (seen.more_tuples && r_ < end_) Put(',');
    }
  }
  if (r_ >= end_) return;
  if (IsSpace(b_[r_ - 1])) Put(' ');
  if (closed) RepeatGroups();
}

// Reads to the end of the list: the ")" that closes it (and those of further tuples), up to a
// byte that cannot continue it.
Scanner::ValuesSeen Scanner::SkipValues() {
  int count = 1;
  ValuesSeen seen;
  while (r_ < end_) {
    const char c = b_[r_];
    if (c == '"' || c == '\'') {
      SkipLiteral(c, c == '"' ? '\'' : '\0');
      seen.value = true;
      continue;
    }
    if (c == ')' && count == 0) break;
    if (c == '/' && r_ + 2 < end_ && b_[r_ + 1] == '*') {
      BlockComment();
      continue;
    }
    if (c == '(') {
      ++count;
      seen.more_tuples = false;
    } else if (c == ')') {
      --count;
    } else if (c == ',') {
      seen.more_tuples = count == 0;
    } else if (c == '/') {
      // not a comment: skipped
    } else if (count > 0) {
      seen.value = seen.value || !IsSpace(c);
    } else if (Is(c, kTerminator) || (c == '!' && r_ + 1 < n_ && b_[r_ + 1] == '=')) {
      break;
    }
    ++r_;
  }
  return seen;
}

}  // namespace

ScanOutcome Scan(char* buf, size_t len, const ScanSettings& settings, std::string* comments) {
  Scanner scanner(buf, len, settings, comments, false, 0);
  return scanner.Run();
}

}  // namespace pd::digest
