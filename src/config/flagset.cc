/*
 * Keeps the declared options in formal_ by name, the names that count as set in actual_, and the
 * command line not yet consumed in args_. Var and Declare fill formal_. Set and Parse change bound
 * variables through each Flag's Value, and add a name to actual_ only when the value accepted its
 * text. Parse calls parseOne repeatedly; each call takes one option off the front of args_ and
 * hands it to parseValue, which may take the following argument as the value.
 */
#include "config/flagset.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "base/text.h"

namespace pd::config {

namespace {

// A command-line refusal keeps the value's error as its cause, so callers can still tell a syntax
// error from a number out of range.
Error Refused(std::string message, const Error& cause) {
  return Error::WithCause(std::move(message), cause.kind(), cause);
}

}  // namespace

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  Declare(value, nullptr, name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  // The raw pointer is taken before the owner is moved, since the order in which Declare's
  // arguments are initialised is unspecified.
  Value* raw = value.get();
  Declare(raw, std::move(value), name, usage);
}

void FlagSet::Declare(Value* value, std::unique_ptr<Value> owned, std::string_view name,
                      std::string_view usage) {
  if (value == nullptr) throw Panic(fmt::format("nil value for flag {}", text::Quote(name)));
  if (name.starts_with('-')) throw Panic(fmt::format("flag {} begins with -", text::Quote(name)));
  if (name.find('=') != std::string_view::npos) {
    throw Panic(fmt::format("flag {} contains =", text::Quote(name)));
  }
  if (formal_.contains(name)) {
    throw Panic(name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name));
  }
  // DefValue is the variable's text at declaration, so the default shown is whatever the variable
  // held then.
  Flag flag{std::string(name), std::string(usage), value, value->String(), std::move(owned)};
  formal_.emplace(flag.Name, std::move(flag));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error(fmt::format("no such flag -{}", name));
  // A refused text may already have changed the variable (the kinds in values.h store zero or a
  // limit), but the name is not added to actual_.
  Status set = it->second.value->Set(text);
  if (!set) return set;
  actual_.insert(it->first);
  return {};
}

Status FlagSet::Parse(std::vector<std::string> arguments) {
  // parsed_ is set even when parsing later fails.
  parsed_ = true;
  args_ = std::move(arguments);
  for (;;) {
    Result<bool> seen = parseOne();
    if (!seen) return seen.error();
    if (!*seen) return {};
  }
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because name below is a view into it and the front element is erased before name is
  // last used.
  const std::string arg = args_.front();
  // A lone "-" or a word without a leading '-' stops parsing and stays in args_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(minuses);
  // "---x", "-=x" and "--=x" are refused here.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error(fmt::format("bad flag syntax: {}", arg));
  }
  // Removed before lookup, so after an unknown-flag or value error the offending argument is no
  // longer in args_.
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Example: "--port=80" gives name "port" and value "80"; "-port=" gives an empty value that is
  // still passed to Set.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error(fmt::format("flag provided but not defined: -{}", name));
  Status parsed = parseValue(it->second, name, has_value, std::move(value));
  if (!parsed) return parsed.error();
  actual_.insert(it->first);
  return true;
}

Status FlagSet::parseValue(Flag& flag, std::string_view name, bool has_value, std::string value) {
  if (flag.value->IsBoolFlag()) {
    // A bool option never takes the next argument: for "-v false", "false" stays behind and ends
    // the options.
    if (!has_value) {
      if (Status set = flag.value->Set("true"); !set) {
        return Refused(fmt::format("invalid boolean flag {}: {}", name, set.error()), set.error());
      }
      return {};
    }
    if (Status set = flag.value->Set(value); !set) {
      return Refused(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(value), name,
                                 set.error()),
                     set.error());
    }
    return {};
  }
  // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as n's value.
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return Error(fmt::format("flag needs an argument: -{}", name));
  if (Status set = flag.value->Set(value); !set) {
    return Refused(
        fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name, set.error()),
        set.error());
  }
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const std::string& name : actual_) fn(formal_.find(name)->second);
}

void FlagSet::RestoreBookkeeping(Bookkeeping saved) {
  actual_ = std::move(saved.actual);
  parsed_ = saved.parsed;
  args_ = std::move(saved.args);
}

}  // namespace pd::config
