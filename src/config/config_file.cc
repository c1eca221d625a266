/*
 * Loads a configuration file from disk under a byte limit and decodes its text as one JSON object
 * into option name -> printed text. LoadConfigFile reads the whole file in chunks and reports
 * open, read and size failures as LoadedFile states. DecodeConfigObject then refuses over-deep
 * nesting, parse failures and non-objects as kSyntax errors, and renders each member through
 * PrintForm, which recurses through PrintArray and PrintObject. Library exceptions are caught
 * here, and only their trimmed message survives.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace pd::config {

namespace {

using Json = nlohmann::json;

// Declared ahead because PrintArray and PrintObject recurse into it for nested values.
std::string PrintForm(const Json& v);

std::string PrintArray(const Json& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += PrintForm(v[i]);
  }
  return out + "]";
}

// Keys come out in the json object's sorted order: {"b":1,"a":[2]} prints as map[a:[2] b:1].
std::string PrintObject(const Json& v) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, member] : v.items()) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + PrintForm(member);
  }
  return out + "]";
}

std::string PrintForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers are read as doubles whatever their digits, so 1000000 prints as 1e+06.
      return text::FormatFloatG(v.get<double>());
    case Json::value_t::array:
      return PrintArray(v);
    case Json::value_t::object:
      return PrintObject(v);
    default:
      return "<nil>";
  }
}

// "[json.exception.parse_error.101] parse error at ..." without the library's bracketed tag.
std::string DecoderMessage(const Json::exception& e) {
  std::string_view what = e.what();
  // Without a "] " after the opening bracket, the message is kept whole.
  if (what.starts_with('[')) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A negative descriptor means open failed, so there is nothing to close; copying is deleted so
  // each descriptor is closed once.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::map<std::string, std::string>> DecodeConfigObject(std::string_view content) {
  // Depth is measured on the raw text before parsing, so too-deep input is refused without
  // building a document.
  if (text::JSONNestingDepth(content, kMaxConfigDepth) > kMaxConfigDepth) {
    return Error(fmt::format("JSON nested deeper than {} levels", kMaxConfigDepth),
                 ErrorKind::kSyntax);
  }
  Json doc;
  try {
    doc = Json::parse(content.begin(), content.end());
  } catch (const Json::exception& e) {
    return Error(DecoderMessage(e), ErrorKind::kSyntax);
  }
  if (!doc.is_object()) {
    return Error(fmt::format("JSON value is {}, not an object", doc.type_name()),
                 ErrorKind::kSyntax);
  }
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : doc.items()) members.emplace(name, PrintForm(value));
  return members;
}

LoadedFile LoadConfigFile(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that a FIFO without a writer cannot hold start-up.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return {LoadedFile::State::kNotOpened, "", Error::FromErrno("open " + path, errno)};
  }
  LoadedFile file;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {LoadedFile::State::kUnreadable, "", Error::FromErrno("read " + path, errno)};
    // End of file: state keeps its default kRead, and content holds everything read.
    if (n == 0) return file;
    file.content.append(buf, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly max_bytes is accepted and at most one buffer
    // beyond the limit is held before refusing.
    if (file.content.size() > max_bytes) {
      return {LoadedFile::State::kTooLarge, "",
              Error(fmt::format("{}: configuration file larger than {} bytes", path, max_bytes))};
    }
  }
}

}  // namespace pd::config
