/*
 * Carries RESP commands over one network connection. Arg values are formatted into bulk strings,
 * buffered in bw_ and flushed on a Do or a Flush, and replies are parsed by the Reader from
 * 4096-byte reads. pending_ counts replies of commands sent without waiting, so the next Do or
 * Receive reads them first. The first network or protocol error is stored once in err_ and closes
 * the network connection; server error replies only become the Response's error. Dial applies the
 * options, connects, optionally starts TLS and authenticates, scrubbing the password from a failed
 * AUTH's message.
 */
#include "resp/conn.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "resp/netconn.h"
#include "resp/reader.h"

namespace pd::redis {

namespace {

// Output that would grow bw_ past this is flushed first; a single piece at least this long is
// written directly.
constexpr std::size_t kWriteBufferBytes = 4096;
constexpr std::size_t kReadChunkBytes = 4096;

// Shortest digits that read back as the same value; exponent form when the decimal exponent is
// below -4 or at least 6 (1e+06, 1.5e-05, 100000).
template <class F>
std::string_view FormatFloat(F v, std::span<char, 40> out) {
  // Fixed spellings, since to_chars would give "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char* const begin = out.data();
  char* const end = begin + out.size();
  // The shortest scientific form is computed first only to learn the decimal exponent. For
  // example, 1500000.0 gives "1.5e+06" (exponent 6, kept), while 0.00015 gives "1.5e-04" (exponent
  // -4), so the fixed form "0.00015" is returned.
  auto sci = std::to_chars(begin, end, v, std::chars_format::scientific);
  const std::string_view s(begin, static_cast<std::size_t>(sci.ptr - begin));
  int exp = 0;
  const std::size_t e = s.find('e');
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for the parse.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return s;
  // The fixed form overwrites the same scratch buffer, which is fine because the scientific view
  // is no longer used.
  auto fixed = std::to_chars(begin, end, v, std::chars_format::fixed);
  return {begin, static_cast<std::size_t>(fixed.ptr - begin)};
}

template <class I>
std::string_view FormatInt(I v, std::span<char, 40> out) {
  auto r = std::to_chars(out.data(), out.data() + out.size(), v);
  return {out.data(), static_cast<std::size_t>(r.ptr - out.data())};
}

}  // namespace

std::string_view Arg::Bytes(std::span<char, 40> scratch) const {
  switch (kind_) {
    case Kind::kBytes:
      return bytes_;
    case Kind::kInt:
      return FormatInt(i_, scratch);
    case Kind::kUint:
      return FormatInt(u_, scratch);
    case Kind::kDouble:
      return FormatFloat(d_, scratch);
    case Kind::kFloat:
      // A float is kept widened in d_, and is narrowed again so that it gets float digits: 0.1f
      // gives "0.1", not "0.10000000149011612".
      return FormatFloat(static_cast<float>(d_), scratch);
    case Kind::kBool:
      // The bool was stored in u_ by its constructor.
      return u_ != 0 ? "1" : "0";
    case Kind::kOwned:
      return owned_;
  }
  return {};
}

// Each option sets one field; with repeated options, the last one in the list wins.
DialOption DialConnectTimeout(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.connect_timeout = d; };
}
DialOption DialReadTimeout(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.read_timeout = d; };
}
DialOption DialWriteTimeout(std::chrono::nanoseconds d) {
  return [d](DialOptions& o) { o.write_timeout = d; };
}
DialOption DialPassword(std::string password) {
  return [p = std::move(password)](DialOptions& o) { o.password = p; };
}
DialOption DialUseTLS(bool use_tls) {
  return [use_tls](DialOptions& o) { o.use_tls = use_tls; };
}
DialOption DialTLSSkipVerify(bool skip) {
  return [skip](DialOptions& o) { o.skip_verify = skip; };
}
DialOption DialTLSCAFile(std::string path) {
  return [p = std::move(path)](DialOptions& o) { o.tls_ca_file = p; };
}
DialOption DialReplyLimits(ReplyLimits limits) {
  return [limits](DialOptions& o) { o.reply_limits = limits; };
}

namespace {

// One RESP connection.
class conn final : public Conn {
 public:
  conn(std::unique_ptr<NetConn> nc, const DialOptions& o)
      : conn_(std::move(nc)),
        readTimeout_(o.read_timeout),
        br_(o.reply_limits),
        writeTimeout_(o.write_timeout) {
    bw_.reserve(kWriteBufferBytes);
  }

  Status Close() override;
  // Locked because a reading task and a writing task may both reach err_.
  std::optional<Error> Err() override {
    std::lock_guard lock(mu_);
    return err_;
  }
  Response DoWithTimeout(std::chrono::nanoseconds timeout, std::string_view cmd,
                         std::span<const Arg> args) override;
  Response DoArgs(std::string_view cmd, std::span<const Arg> args) override {
    return DoWithTimeout(readTimeout_, cmd, args);
  }
  Status SendArgs(std::string_view cmd, std::span<const Arg> args) override;
  Status Flush() override;
  Response ReceiveWithTimeout(std::chrono::nanoseconds timeout) override;
  Response Receive() override { return ReceiveWithTimeout(readTimeout_); }

 private:
  // Only the first error is recorded and closes the network connection; later ones are just
  // returned.
  Error fatal(const Error& e);
  void armWriteDeadline() {
    if (writeTimeout_.count() != 0) conn_->SetWriteDeadline(DeadlineIn(writeTimeout_));
  }
  Status write(std::string_view bytes);
  Status writeLen(char prefix, std::size_t n);
  Status writeString(std::string_view s);
  Status writeCommand(std::string_view cmd, std::span<const Arg> args);
  Status flush();
  Result<Reply> readReply();
  Response readReplies(int pending, bool with_command);

  std::mutex mu_;
  int pending_ = 0;           // guarded by mu_
  std::optional<Error> err_;  // guarded by mu_
  const std::unique_ptr<NetConn> conn_;
  const std::chrono::nanoseconds readTimeout_;
  Reader br_;
  const std::chrono::nanoseconds writeTimeout_;
  std::string bw_;
  std::array<char, 32> lenScratch_;
  std::array<char, 40> numScratch_;
};

Error conn::fatal(const Error& e) {
  std::lock_guard lock(mu_);
  if (!err_) {
    err_ = e;
    (void)conn_->Close();
  }
  return e;
}

// A second Close, or a Close after a fatal error, returns the recorded error and does not close
// again.
Status conn::Close() {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  err_ = Error("kvwire: closed", ErrorKind::kClosed);
  return conn_->Close();
}

Status conn::write(std::string_view bytes) {
  // For example, with 4000 bytes buffered, a 200-byte piece flushes them and is then buffered,
  // while a 5000-byte piece flushes and is then written directly.
  if (bw_.size() + bytes.size() > kWriteBufferBytes) {
    if (Status s = flush(); !s) return s;
    if (bytes.size() >= kWriteBufferBytes) return conn_->Write(bytes.data(), bytes.size());
  }
  bw_.append(bytes);
  return {};
}

// "*3\r\n" or "$5\r\n": the last two scratch bytes are reserved for CRLF, and 29 digit places hold
// any size_t.
Status conn::writeLen(char prefix, std::size_t n) {
  lenScratch_[0] = prefix;
  char* end = lenScratch_.data() + lenScratch_.size() - 2;
  char* p = std::to_chars(lenScratch_.data() + 1, end, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  return write({lenScratch_.data(), static_cast<std::size_t>(p - lenScratch_.data())});
}

Status conn::writeString(std::string_view s) {
  if (Status st = writeLen('$', s.size()); !st) return st;
  if (Status st = write(s); !st) return st;
  return write("\r\n");
}

// For example, Do("GET", "k") writes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". numScratch_ can serve every
// argument because each payload is copied or written before the next one is formatted.
Status conn::writeCommand(std::string_view cmd, std::span<const Arg> args) {
  if (Status s = writeLen('*', 1 + args.size()); !s) return s;
  if (Status s = writeString(cmd); !s) return s;
  for (const Arg& a : args) {
    if (Status s = writeString(a.Bytes(numScratch_)); !s) return s;
  }
  return {};
}

Status conn::flush() {
  if (bw_.empty()) return {};
  Status s = conn_->Write(bw_.data(), bw_.size());
  // The buffer is dropped even when the write fails; every caller turns that failure into the
  // fatal error.
  bw_.clear();
  return s;
}

Result<Reply> conn::readReply() {
  Reply reply;
  for (;;) {
    // Already-buffered bytes are parsed before any read, so pipelined replies delivered together
    // need no further I/O.
    switch (br_.Read(reply)) {
      case Reader::State::kReply:
        return reply;
      case Reader::State::kFailed:
        return *br_.error();
      case Reader::State::kIncomplete:
        break;
    }
    std::span<char> space = br_.PrepareWrite(kReadChunkBytes);
    auto n = conn_->Read(space.data(), space.size());
    if (!n) return n.error();
    // A zero-length read is end of stream; it reads "unexpected EOF" when it cuts a reply short.
    if (*n == 0) return Error(br_.MidReply() ? "unexpected EOF" : "EOF", ErrorKind::kEOF);
    br_.CommitWrite(*n);
  }
}

Response conn::DoWithTimeout(std::chrono::nanoseconds timeout, std::string_view cmd,
                             std::span<const Arg> args) {
  int pending;
  {
    std::lock_guard lock(mu_);
    // Taking and zeroing the count under the lock hands every pending reply to this call.
    pending = pending_;
    pending_ = 0;
  }
  // An empty Do with nothing pending neither writes nor reads.
  if (cmd.empty() && pending == 0) return {};
  armWriteDeadline();
  if (!cmd.empty()) {
    if (Status s = writeCommand(cmd, args); !s) return {{}, fatal(s.error())};
  }
  if (Status s = flush(); !s) return {{}, fatal(s.error())};
  conn_->SetReadDeadline(DeadlineIn(timeout));
  return readReplies(pending, !cmd.empty());
}

Response conn::readReplies(int pending, bool with_command) {
  Response out;
  if (!with_command) {
    out.reply.type = ReplyType::kArray;
    // With no command, the result is an array of the pending replies, with error replies left
    // inside it as elements.
    out.reply.elements.reserve(static_cast<std::size_t>(pending));
  }
  const int total = with_command ? pending + 1 : pending;
  for (int i = 0; i < total; ++i) {
    auto r = readReply();
    if (!r) return {{}, fatal(r.error())};
    if (!with_command) {
      out.reply.elements.push_back(std::move(*r));
      continue;
    }
    out.reply = std::move(*r);
    // Only the first server error among all replies is kept. For example, with two pending replies
    // where the first is an error, out.err comes from it and out.reply is the command's own reply.
    if (out.reply.type == ReplyType::kError && !out.err) out.err = ServerError(out.reply.str);
  }
  return out;
}

Status conn::SendArgs(std::string_view cmd, std::span<const Arg> args) {
  {
    std::lock_guard lock(mu_);
    // Counted before writing, and SendArgs does not flush; the command goes out when the buffer
    // fills or on Flush or Do.
    ++pending_;
  }
  armWriteDeadline();
  if (Status s = writeCommand(cmd, args); !s) return fatal(s.error());
  return {};
}

Status conn::Flush() {
  armWriteDeadline();
  if (Status s = flush(); !s) return fatal(s.error());
  return {};
}

Response conn::ReceiveWithTimeout(std::chrono::nanoseconds timeout) {
  conn_->SetReadDeadline(DeadlineIn(timeout));
  auto r = readReply();
  if (!r) return {{}, fatal(r.error())};
  {
    std::lock_guard lock(mu_);
    // The guard keeps the count at zero when Receive is called with nothing pending.
    if (pending_ > 0) --pending_;
  }
  // A server error is returned without a reply and does not break the connection.
  if (r->type == ReplyType::kError) return {{}, ServerError(r->str)};
  return {std::move(*r), std::nullopt};
}

// `text` as a C-style quoted string would show it, without the quotes: \\ and the quote
// character escaped, the common control characters by letter, other unprintable bytes as \xhh.
std::string Escaped(std::string_view text, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::pair<char, char> kByLetter[] = {{'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                                        {'\t', 't'},  {'\a', 'a'}, {'\b', 'b'}};
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The table is checked first, so a backslash becomes "\\" even when it is also the quote; the
    // quote is checked next, then printable ASCII, and everything else becomes hex. For example,
    // p"w followed by a newline and quote '"' gives p\"w\n.
    const auto* letter = std::find_if(std::begin(kByLetter), std::end(kByLetter),
                                      [ch](const auto& e) { return e.first == ch; });
    if (letter != std::end(kByLetter)) {
      out += '\\';
      out += letter->second;
    } else if (ch == quote) {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The forms in which a server may echo an argument in an error line: as sent; with line breaks
// turned into blanks or dropped (an error reply is one line, so servers rewrite them); escaped as
// inside double or single quotes, C style or Go style.
std::vector<std::string> EchoForms(std::string_view password) {
  std::string blanked;
  std::string joined;
  for (const char c : password) {
    const bool line_break = c == '\r' || c == '\n';
    blanked += line_break ? ' ' : c;
    if (!line_break) joined += c;
  }
  // The first and last characters are cut off, which drops the quotes Quote adds around its
  // result.
  const std::string go_quoted = text::Quote(password);
  std::vector<std::string> forms = {
      std::string(password),  std::move(blanked),      std::move(joined),
      Escaped(password, '"'), Escaped(password, '\''), go_quoted.substr(1, go_quoted.size() - 2)};
  // Duplicates are removed, since a password without special bytes yields the same string in most
  // forms. Empty forms are dropped so that they are never searched for.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::erase(forms, std::string());
  return forms;
}

constexpr std::string_view kMask = "****";

// Masks every occurrence of `part` in `text`; false when there is none.
bool MaskAll(std::string& text, std::string_view part) {
  bool found = false;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + kMask.size())) {
    text.replace(at, part.size(), kMask);
    found = true;
  }
  return found;
}

// `e` with every trace of `password` in its text replaced by "****", in any form of EchoForms. A
// server that does not know AUTH echoes its arguments, cut short after about 128 bytes, so the
// longest leading part of at least 4 bytes found in the text is masked too; and a line break in
// the password ends the reply's line, so a leading part of any length that ends the text is.
// Longer parts go first over all forms: a short part of one form masked first would break up a
// longer part of another and leave its rest in clear.
Error WithoutPassword(const Error& e, std::string_view password) {
  constexpr std::size_t kShortestPart = 4;
  std::string text = e.message();
  const std::vector<std::string> forms = EchoForms(password);
  std::size_t longest = 0;
  for (const std::string& form : forms) longest = std::max(longest, form.size());
  std::vector<bool> masked(forms.size(), false);
  // Lengths run from the longest down across all forms. For example, with password "hunter22" and
  // a text cut to "...'hunt", lengths 8 to 5 find nothing, and at 4 "hunt" is masked.
  for (std::size_t len = longest; len > 0; --len) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // Once any prefix of a form is masked, its shorter prefixes are not tried.
      if (masked[i] || len > forms[i].size()) continue;
      const std::string_view part = std::string_view(forms[i]).substr(0, len);
      // A whole form is always searched for, even when it is shorter than four bytes; shorter
      // prefixes only count at the very end of the text.
      if (len == forms[i].size() || len >= kShortestPart) {
        masked[i] = MaskAll(text, part);
      } else if (text.ends_with(part)) {
        text.replace(text.size() - len, len, kMask);
        masked[i] = true;
      }
    }
  }
  // An untouched message returns the original error.
  if (text == e.message()) return e;
  return Error(std::move(text), e.kind(), e.code());
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::span<const DialOption> options) {
  DialOptions o;
  for (const DialOption& apply : options) apply(o);
  auto nc = NetConn::DialTCP(network, address, o.connect_timeout, o.keep_alive);
  if (!nc) return nc.error();
  if (o.use_tls) {
    // The host part of the address is used as the name for TLS.
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    const TLSOptions tls{hp->host, o.skip_verify, o.tls_ca_file};
    if (Status s = (*nc)->StartTLS(tls, DeadlineIn(o.connect_timeout)); !s) return s.error();
  }
  auto c = std::make_unique<conn>(std::move(*nc), o);
  if (!o.password.empty()) {
    const std::array<Arg, 1> auth{Arg(o.password)};
    // AUTH runs before the connection is handed out. A server error reply or a fatal error both
    // land in r.err.
    Response r = c->DoWithTimeout(o.read_timeout, "AUTH", auth);
    if (r.err) {
      (void)c->Close();
      return WithoutPassword(*r.err, o.password);
    }
  }
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace pd::redis
