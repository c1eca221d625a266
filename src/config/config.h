// The agent's registry of named options. Every component declares the settings it needs with
// `Add`, bound to a variable of its own; `Parse` fills them at start-up from, in falling
// precedence, the command line, environment variables (<EnvPrefix>_HOST_ID for option host-id),
// JSON configuration files in list order and cloud parameter-store paths in list order, and
// remembers which source gave each value. Values applied later with `SetMultipleWithSource` (the
// configuration fetched from the API) only fill options that no source set. A lower source never
// replaces a value that a higher one set, even an equal one.
//
// The registry also prints its usage, as text and as JSON, and ends the process (through pd::Exit,
// status 0) for the version, build-version, help and help-json options.
//
// Not thread-safe: declaring, parsing and reading the current configuration all happen on the
// start-up task before other tasks run; afterwards the bound variables are only read.
#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/values.h"

namespace pd::config {

// A program version: text that prints as itself.
class Version {
 public:
  Version(std::string text = "") : text_(std::move(text)) {}  // NOLINT: plain text converts
  Version(const char* text) : text_(text) {}                  // NOLINT
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// What usage output and the current configuration show in place of a sensitive option's value.
inline constexpr std::string_view kSensitiveValue = "<sensitive>";

struct CurrentOption {
  std::string Value;   // the printed value; "<sensitive>" for sensitive options
  std::string Source;  // "cmdline", "args", "environ", "cfgfile", "awsps", a caller's name, or ""
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// What Parse takes from the process: its arguments after the program name, its environment
// (NAME=value entries) and where the version and help texts go. Tests pass their own.
struct Process {
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::ostream* out = &std::cout;

  // This process's arguments (from /proc/self/cmdline), environment and standard output.
  static Process Current();
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set with the built-in options on the first call; on every call empties the
  // bundle values and the recorded sources.
  void Init();

  // Declares option `name` bound to `*value`; the variable's value now is the default. Values that
  // bring their own Set/String (StringSlice, bundle, ...) are used as they are and must outlive the
  // registry; other variables get a kind from BindVariable (values.h). An unsupported type or a
  // second declaration of a name is a Panic.
  template <class T>
  void Add(T* value, std::string_view name, std::string_view usage) {
    EnsureOptionSet();
    if constexpr (std::is_base_of_v<Value, T>) {
      if (value == nullptr) throw Panic("nil variable for option " + std::string(name));
      flags_->Var(static_cast<Value*>(value), name, usage);
    } else {
      flags_->Var(BindVariable(value, name), name, usage);
    }
  }

  // Leaves options out of the ordinary usage output.
  void Hide(const std::vector<std::string>& names);
  // Options whose values are never printed nor reported.
  void MarkSensitive(const std::vector<std::string>& names);

  // Fills the options from all sources (source name "cmdline" for the process's arguments) and
  // returns the first error. Ends the process for version, build-version, help and help-json.
  Status Parse(const Process& process = Process::Current());
  // The same with the caller's argument list in place of the process's (source name "args").
  Status Parse(std::vector<std::string> args, const Process& process = Process::Current());

  // Applies option name -> text as `source` to the options that no source has set yet; a bundle
  // option named here selects its preset when none is selected, and the preset's values come
  // after the plain ones. Refused values are dropped.
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);

  // Every declared option, hidden ones included, with its value, source and sensitivity.
  CurrentOptions CurrentConfig();

  // The text usage, or the JSON description. Hidden options appear only with `showHidden`.
  void Usage(bool showHidden, std::ostream& out = std::cout);
  void UsageJSON(bool showHidden, bool indent, std::ostream& out = std::cout);
  // The JSON description with hidden options and their scopes, ending with a line break.
  std::string MarshalJSON();

  // The options named by environment entries <EnvPrefix>_NAME=value: NAME lower-cased with "_"
  // turned into "-". A later entry for the same option wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // The option set itself, for callers that declare options on it directly.
  FlagSet& Flags() {
    EnsureOptionSet();
    return *flags_;
  }

 private:
  void EnsureOptionSet();
  void DeclareBuiltins();
  Status parse(const std::optional<std::vector<std::string>>& args, const Process& process);
  Status collectBundleHits(const std::vector<std::string>& args, const std::string& source,
                           const std::vector<std::string>& environment);
  Status prePass(const std::vector<std::string>& args, const std::string& source,
                 const std::vector<std::string>& environment);
  void collect(const std::string& source, std::set<std::string>& collected,
               const FlagSet::Bookkeeping& start);
  Status parseArguments(const std::vector<std::string>& args, const std::string& source);
  void exitForVersion(std::ostream& out);
  void exitForHelp(std::ostream& out);
  Status setMultiple(const std::string& source, const std::map<std::string, std::string>& values);
  Status readFiles();
  Status readFile(const std::string& path);
  Status applyBundles(const std::string& source);
  Status createSsmClient();
  Status applyParameterStore();
  bool IsHidden(std::string_view name) const;
  std::string Description(bool showHidden, bool indent);

  std::unique_ptr<FlagSet> flags_;

 public:
  std::string Name;
  pd::config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::string ParameterStorePrefix;

 private:
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  // Option values gathered from bundle selections, per source name.
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  // Which source gave each option's current value; options at their default are absent.
  std::map<std::string, std::string> sources_;
  std::unique_ptr<SsmClient> ssmClient_;

 public:
  std::string BuildVersion;

 private:
  // The exit options, one set per registry (the agent has one registry; tests have many).
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace pd::config
