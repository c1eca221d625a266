// The command-line option set under the registry: declared options with their value objects,
// default texts and the "counts as set" bookkeeping, setting by name, and the command-line syntax
//   -name  --name  -name=value  -name value  (a bool option alone means true)
// Parsing stops before the first argument that is not an option, before a lone "-" and after "--".
// Errors come back as values with the texts operators know ("flag provided but not defined: -x");
// the option set never prints and never exits. Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/values.h"

namespace pd::config {

struct Flag {
  std::string Name;
  std::string Usage;
  Value* value = nullptr;
  // The value's printed text when the option was declared.
  std::string DefValue;
  // Set when the option set made the value itself (a bound variable); empty for values that the
  // caller owns and must keep alive as long as the option set.
  std::unique_ptr<Value> owned;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option. A name declared twice, beginning with "-" or containing "=" is a
  // programming error (Panic).
  void Var(Value* value, std::string_view name, std::string_view usage);
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // "no such flag -<name>" for an unknown name; the value's refusal as it is (the option then does
  // not count as set); otherwise the option counts as set.
  Status Set(std::string_view name, std::string_view text);

  // Parses a command line (without the program name). Options that parse count as set.
  Status Parse(std::vector<std::string> arguments);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  bool Parsed() const { return parsed_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // All options, or only those that count as set; both in ascending byte order of names.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // What Parse and Set change besides the variables, so a trial pass can be undone.
  struct Bookkeeping {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };
  Bookkeeping SaveBookkeeping() const { return {actual_, parsed_, args_}; }
  void RestoreBookkeeping(Bookkeeping saved);

 private:
  // One option of the argument list: true when one was consumed, false at the end of the options.
  Result<bool> parseOne();
  Status parseValue(Flag& flag, std::string_view name, bool has_value, std::string value);
  void Declare(Value* value, std::unique_ptr<Value> owned, std::string_view name,
               std::string_view usage);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace pd::config
