#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pd {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric:
      return "*errors.errorString";
    case ErrorKind::kServerReply:
      return "redis.Error";
    case ErrorKind::kProtocol:
      return "redis.protocolError";
    case ErrorKind::kNetwork:
      return "*net.OpError";
    case ErrorKind::kNameResolution:
      return "*net.DNSError";
    case ErrorKind::kConnectionRefused:
      return "*net.OpError";
    case ErrorKind::kTimeout:
      return "*net.OpError";
    case ErrorKind::kURL:
      return "*url.Error";
    case ErrorKind::kHTTPStatus:
      return "*errors.errorString";
    case ErrorKind::kIO:
      return "*fs.PathError";
    case ErrorKind::kSyntax:
      return "*strconv.NumError";
    case ErrorKind::kRange:
      return "*strconv.NumError";
    case ErrorKind::kEOF:
      return "*errors.errorString";
    case ErrorKind::kCanceled:
      return "*errors.errorString";
    case ErrorKind::kClosed:
      return "*errors.errorString";
  }
  return "*errors.errorString";
}

Error::Error(std::string message, ErrorKind kind, int code)
    : message_(std::move(message)), kind_(kind), code_(code) {}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::FromErrno(std::string_view context, int err) {
  ErrorKind kind = ErrorKind::kIO;
  if (err == ECONNREFUSED) kind = ErrorKind::kConnectionRefused;
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::kTimeout;
  std::string text = ErrnoText(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(std::move(text), kind, err);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view context) const {
  Error wrapped(std::string(context) + ": " + message_, kind_, code_);
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

Error Error::WithCause(std::string message, ErrorKind kind, const Error& cause) {
  Error e(std::move(message), kind, cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace pd
