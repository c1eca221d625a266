// Programming errors ("unexpected failure"): an impossible state, an option declared twice, a
// report after a task said it exited. They are thrown as `Panic`; robust tasks catch them and run
// again, and the main task turns an escaped one into exit status 125. Expected failures (a refused
// connection, a bad reply, a missing file) are never Panics: they are `Result` values (error.h).
#pragma once

#include <stdexcept>
#include <string>

namespace pd {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace pd
