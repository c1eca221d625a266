// How the API stand-in answers: a rules file holding a JSON array of rules, read again whenever
// the file changed. The first rule that matches a request answers it; without a match the answer
// is 200 with an empty body.
//
// Matching (all optional): "method"; "path" (exact; a trailing "*" makes it a prefix; a pattern
// with "?" is compared with path?query); "body_contains" (in the decoded body); "times" (the rule
// answers that many requests, then no longer matches; counts start afresh when the file changes).
// Answer: "status" (200, or 302 with "redirect"), "reason" (the standard one of the status),
// "headers" ([[name, value], ...]), "body" (a text, or any other JSON value written as JSON),
// "delay_ms" (wait before answering), "redirect" (its Location), "close" (close the connection
// without answering), "close_delimited" (no Content-Length; the connection closes after the body),
// "body_bytes" (that many "x" bytes after "body", made as they are sent: answers of any size).
// Unknown keys and values of the wrong kind make the file unusable: every request then gets 500
// with the reason in the body, so a broken test setup cannot pass unnoticed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http1.h"

namespace pd::standin {

struct Rule {
  std::optional<std::string> method, path, body_contains;
  std::optional<uint64_t> times;  // answers left; none: no limit
  Response response;
  std::chrono::milliseconds delay{0};
  bool close = false;
};

// Throws std::exception with the reason for a rule that is not well formed.
Rule ParseRule(const nlohmann::json& j);

// Thread-safe.
class RuleBook {
 public:
  explicit RuleBook(std::string path) : path_(std::move(path)) {}

  // The rule that answers the request (the default answer when none matches); counts one use of
  // a rule with "times".
  Rule Answer(const Request& req, const std::string& decoded_body);

 private:
  struct Signature {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    time_t sec = 0;
    long nsec = 0;
    bool operator==(const Signature&) const = default;
  };

  void Reload();

  const std::string path_;
  std::mutex mu_;     // guards the fields below
  Signature loaded_;  // of the file the rules came from
  std::vector<Rule> rules_;
  std::string error_;  // why that file cannot be used; empty when it can
};

}  // namespace pd::standin
