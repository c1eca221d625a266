/*
 * Fills the registry's options in layers and records which source gave each value. Parse first
 * runs a pass over the command line, environment and files that only learns which bundle presets
 * each source selects, then undoes that pass's bookkeeping. It then applies the command line,
 * environment, configuration files and parameter store in falling precedence, each source's
 * presets alongside its own values. Every layer goes through setMultiple or readFile, which skip
 * options already set, so the first source to set an option keeps it. Version options end the
 * process after the command line, and help options after all sources, so help shows final values.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/process.h"
#include "base/text.h"
#include "config/config_file.h"

namespace pd::config {

namespace {

// Source names stored in sources_ and used as keys of bundles_; the command line is recorded as
// "cmdline" or "args" instead, chosen in parse.
const std::string kEnvironSource = "environ";
const std::string kFileSource = "cfgfile";
const std::string kParameterStoreSource = "awsps";

// The process's own arguments after the program name.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a NUL, so the last one moves start to the size and the loop stops
  // without an empty trailing entry. Empty arguments in the middle are kept. Example: "pd\0-v\0"
  // gives "pd", "-v", and the program name "pd" is then dropped.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

Process Process::Current() {
  Process p;
  p.args = ProcessArguments();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) p.environment.emplace_back(*e);
  return p;
}

void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    DeclareBuiltins();
    // These names are added only on the first call, so repeated Init does not duplicate them.
    hidden_.insert(hidden_.end(), {"h", "build-version"});
    sensitive_.clear();
  }
  // Because parse calls Init, each Parse starts with no recorded sources or presets.
  bundles_.clear();
  sources_.clear();
}

void Config::EnsureOptionSet() {
  // Only the first call does anything, so Add, Hide and MarkSensitive never clear recorded
  // sources.
  if (!flags_) Init();
}

void Config::DeclareBuiltins() {
  Add(&ConfigFile, "config-file", "Read configuration from this array of files");
  Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  Add(&version_, "version", "Show version and exit");
  Add(&build_version_, "build-version", "Show build version and exit");
  Add(&help_, "help", "Show this usage message");
  // help and h share help_, so either one turns help on.
  Add(&help_, "h", "Show this usage message");
  Add(&help_json_, "help-json", "Show this usage message as JSON");
}

void Config::Hide(const std::vector<std::string>& names) {
  EnsureOptionSet();
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::MarkSensitive(const std::vector<std::string>& names) {
  EnsureOptionSet();
  sensitive_.insert(names.begin(), names.end());
}

bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

Status Config::Parse(const Process& process) { return parse(std::nullopt, process); }

Status Config::Parse(std::vector<std::string> args, const Process& process) {
  return parse(std::move(args), process);
}

Status Config::parse(const std::optional<std::vector<std::string>>& caller_args,
                     const Process& process) {
  Init();
  // Environment entries are split at their first '=', so a prefix holding one could never name an
  // option.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  const std::string source = caller_args ? "args" : "cmdline";
  const std::vector<std::string>& args = caller_args ? *caller_args : process.args;
  std::ostream& out = process.out != nullptr ? *process.out : std::cout;
  // Runs before any value is applied, so that each source's presets are known when that source's
  // turn comes.
  if (Status s = collectBundleHits(args, source, process.environment); !s) return s;
  if (!ParameterStorePrefix.empty()) {
    if (Status s = createSsmClient(); !s) return s;
  }
  // Presets chosen on the command line go in first; parseArguments then overwrites any option the
  // arguments name, so an explicit argument beats a preset from the same source.
  if (Status s = applyBundles(source); !s) return s;
  if (Status s = parseArguments(args, source); !s) return s;
  // Version output needs none of the environment, files or parameter store to succeed.
  exitForVersion(out);
  (void)setMultiple(kEnvironSource, Normalize(process.environment));
  if (Status s = applyBundles(kEnvironSource); !s) return s;
  if (Status s = readFiles(); !s) return s;
  if (Status s = applyBundles(kFileSource); !s) return s;
  if (Status s = applyParameterStore(); !s) return s;
  // Help runs only after every source, so it prints final values.
  exitForHelp(out);
  return {};
}

// A trial pass over the command line, the environment and the files that only finds out which
// presets the bundle options select in each source; the bookkeeping is undone afterwards.
Status Config::collectBundleHits(const std::vector<std::string>& args, const std::string& source,
                                 const std::vector<std::string>& environment) {
  // ConfigFile is saved beside the flag bookkeeping because the pass below writes it, and the real
  // pass starts from the value it had before.
  FlagSet::Bookkeeping saved = flags_->SaveBookkeeping();
  std::string saved_config_file = ConfigFile;
  Status result = prePass(args, source, environment);
  flags_->RestoreBookkeeping(std::move(saved));
  ConfigFile = std::move(saved_config_file);
  // The pass's setMultiple and readFile calls recorded sources; clearing them keeps only the real
  // pass's records.
  sources_.clear();
  return result;
}

Status Config::prePass(const std::vector<std::string>& args, const std::string& source,
                       const std::vector<std::string>& environment) {
  // collect rewinds to this bookkeeping after each source, so every later source sees all options
  // unset and can still select bundles.
  const FlagSet::Bookkeeping start = flags_->SaveBookkeeping();
  std::set<std::string> collected;
  if (Status s = flags_->Parse(args); !s) return s;
  collect(source, collected, start);
  (void)setMultiple(kEnvironSource, Normalize(environment));
  collect(kEnvironSource, collected, start);
  if (ConfigFile.empty()) return {};
  if (Status s = readFiles(); !s) return s;
  collect(kFileSource, collected, start);
  return {};
}

void Config::collect(const std::string& source, std::set<std::string>& collected,
                     const FlagSet::Bookkeeping& start) {
  // Visit reaches options set since the last rewind; collected keeps each bundle option counted
  // for the highest source only. Example: if the command line and environment both set bundle X,
  // X's preset is stored under the command-line source alone.
  flags_->Visit([&](const Flag& flag) {
    auto* b = dynamic_cast<const bundle*>(flag.value);
    if (b == nullptr || !collected.insert(flag.Name).second) return;
    std::map<std::string, std::string>& values = bundles_[source];
    for (auto& [name, text] : b->Values()) values[name] = text;
  });
  flags_->RestoreBookkeeping(start);
}

Status Config::parseArguments(const std::vector<std::string>& args, const std::string& source) {
  std::map<std::string, std::string> snapshot;
  // An option is recorded as coming from `source` only when parsing changes its printed value; one
  // missing from the snapshot compares against empty text.
  flags_->Visit([&](const Flag& flag) { snapshot[flag.Name] = flag.value->String(); });
  if (Status s = flags_->Parse(args); !s) return s;
  flags_->Visit([&](const Flag& flag) {
    auto before = snapshot.find(flag.Name);
    std::string previous = before == snapshot.end() ? "" : before->second;
    if (flag.value->String() != previous) sources_[flag.Name] = source;
  });
  return {};
}

void Config::exitForVersion(std::ostream& out) {
  // version wins over build-version when both are set.
  if (version_) {
    out << Name << " version " << Version.String() << "\n";
  } else if (build_version_) {
    out << BuildVersion << "\n";
  } else {
    return;
  }
  out.flush();
  Exit(0);
}

void Config::exitForHelp(std::ostream& out) {
  // help-json wins over help when both are set.
  if (help_json_) {
    UsageJSON(false, false, out);
  } else if (help_) {
    Usage(false, out);
  } else {
    return;
  }
  out.flush();
  Exit(0);
}

Status Config::setMultiple(const std::string& source,
                           const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  std::set<std::string> already_set;
  // Options set when the call starts are skipped even for an equal text, which keeps a lower
  // source from replacing a higher one. Every remaining value is tried; the first refusal is
  // returned at the end, and refused options record no source.
  flags_->Visit([&](const Flag& flag) { already_set.insert(flag.Name); });
  std::optional<Error> failure;
  for (const auto& [name, text] : values) {
    if (already_set.contains(name)) continue;
    if (Status s = flags_->Set(name, text); !s) {
      if (!failure) failure = s.error();
      continue;
    }
    sources_[name] = source;
  }
  if (failure) return *failure;
  return {};
}

Status Config::readFiles() {
  if (ConfigFile.empty()) return {};
  // Files are read in list order; a value an earlier file set makes later files skip that option.
  for (const std::string& path : SplitList(ConfigFile)) {
    if (Status s = readFile(path); !s) return s;
  }
  return {};
}

Status Config::readFile(const std::string& path) {
  LoadedFile file = LoadConfigFile(path);
  switch (file.state) {
    case LoadedFile::State::kNotOpened:
      // A file that cannot be opened is an error only when config-file was set explicitly; an
      // unreadable file is always skipped and a too-large one always fails.
      if (flags_->IsSet("config-file")) return *file.error;
      return {};
    case LoadedFile::State::kUnreadable:
      return {};
    case LoadedFile::State::kTooLarge:
      return *file.error;
    case LoadedFile::State::kRead:
      break;
  }
  auto members = DecodeConfigObject(file.content);
  if (!members) return members.error().Wrap(path);
  for (const auto& [name, text] : *members) {
    // Names already set and names no option declares are skipped; the first refused value stops
    // with its error.
    if (flags_->IsSet(name) || flags_->Lookup(name) == nullptr) continue;
    if (Status s = flags_->Set(name, text); !s) return s;
    sources_[name] = kFileSource;
  }
  return {};
}

Status Config::applyBundles(const std::string& source) {
  // operator[] adds an empty entry for a source without presets, and setMultiple returns at once
  // on it.
  return setMultiple(source, bundles_[source]);
}

Status Config::createSsmClient() {
  auto client = NewSsmClient();
  if (!client) return client.error();
  ssmClient_ = std::move(*client);
  return {};
}

Status Config::applyParameterStore() {
  if (!ParameterStorePrefix.empty() && ssmClient_ == nullptr) {
    // The paths can differ from those the trial pass saw when a file and a higher source disagree.
    if (Status s = createSsmClient(); !s) return s;
  }
  ParameterStoreValues read = readParameterStore(ssmClient_.get(), ParameterStorePrefix);
  (void)setMultiple(kParameterStoreSource, read.values);
  if (read.error) return *read.error;
  return {};
}

void Config::SetMultipleWithSource(const std::string& source,
                                   const std::map<std::string, std::string>& values) {
  EnsureOptionSet();
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> from_bundles;
  // VisitAll reaches every declared option, set or not; a bundle that already has a selection, or
  // refuses the text, adds nothing.
  flags_->VisitAll([&](const Flag& flag) {
    auto given = values.find(flag.Name);
    if (given == values.end()) return;
    auto* b = dynamic_cast<bundle*>(flag.value);
    if (b == nullptr) {
      plain[flag.Name] = given->second;
      return;
    }
    if (!b->selected().empty() || !b->Set(given->second)) return;
    for (auto& [name, text] : b->Values()) from_bundles[name] = text;
  });
  (void)setMultiple(source, plain);
  (void)setMultiple(source, from_bundles);
}

CurrentOptions Config::CurrentConfig() {
  EnsureOptionSet();
  CurrentOptions current;
  flags_->VisitAll([&](const Flag& flag) {
    bool is_sensitive = sensitive_.contains(flag.Name);
    auto source = sources_.find(flag.Name);
    current[flag.Name] =
        CurrentOption{is_sensitive ? std::string(kSensitiveValue) : flag.value->String(),
                      source == sources_.end() ? "" : source->second, is_sensitive};
  });
  return current;
}

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& environment) const {
  // The prefix match is case-sensitive. Example: EnvPrefix "PD" and "PD_HOST_ID=a=b" give host-id
  // -> "a=b", since only the first '=' splits; "pd_host_id=x" is not matched.
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> values;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    size_t eq = entry.find('=');
    // Entries without '=' are skipped, as are those whose first '=' lies inside the prefix.
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = text::Lower(entry.substr(prefix.size(), eq - prefix.size()));
    std::replace(name.begin(), name.end(), '_', '-');
    // The map keeps the later entry when two name the same option.
    values[name] = entry.substr(eq + 1);
  }
  return values;
}

}  // namespace pd::config
