/*
 * Finds database credentials and connects with them, retrying until a connection is made or the
 * call is cancelled. ConnectToDB builds an Orchestration whose Run loops over attempts: each
 * starts from the credentials file's pick, read once per call through newCredsContainer and
 * credsContainer::GetCredsForHostPort, may fetch API credentials with backoff, merges file entries
 * over them, may swap root credentials for a monitoring user, then asks the Connector to connect.
 * Results go to the API as asserts and to the feature and check-in state. A call counter lets only
 * the first call log its sources and start check-in sending.
 */
#include "framework/dbagent.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/config_file.h"
#include "host/uptime.h"
#include "log/log.h"
#include "sched/robustly.h"

namespace pd::metricagent {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A credentials file is an object of texts, or an object of objects of texts.
constexpr int kMaxCredentialsDepth = 2;

// Every credentials-file problem is reported with ErrorKind::kSyntax.
Error FileError(std::string message) { return Error(std::move(message), ErrorKind::kSyntax); }

// The file's JSON value. Errors give offsets and kinds only: the text may hold passwords, so
// neither it nor the parser's own message (which quotes what it read last) appears.
Result<Json> ParseCredentialsJson(std::string_view content) {
  // The parser would take a NUL byte for the end of the text.
  if (size_t nul = content.find('\0'); nul != std::string_view::npos) {
    return FileError(fmt::format("invalid json: NUL byte at offset {}", nul));
  }
  bool too_deep = false;
  // Returning false makes the parser drop the too-deep value instead of failing, so the flag is
  // what turns that drop into an error below.
  Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxCredentialsDepth) too_deep = true;
    return depth <= kMaxCredentialsDepth;
  };
  Json value;
  std::optional<size_t> syntax_error;
  try {
    value = Json::parse(content, limit);
  } catch (const Json::parse_error& e) {
    // Only the byte offset is kept, since the exception's message would quote file text.
    syntax_error = e.byte;
  }
  // Nesting first: neither shape nests deeper, whatever follows.
  if (too_deep) {
    return FileError(
        fmt::format("invalid json: nested deeper than {} levels", kMaxCredentialsDepth));
  }
  if (syntax_error) {
    return FileError(fmt::format("invalid json: syntax error at offset {}", *syntax_error));
  }
  return value;
}

// An object whose members are all texts; `where` names it in the error ("" for the whole file).
Result<Credentials> FlatObject(const Json& object, const std::string& where) {
  Credentials out;
  // Stops at the first member that is not a text, so a file mixing texts and objects fails here
  // and newCredsContainer falls back to PerServer.
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) {
      return FileError(fmt::format("invalid json: value of {}{} is {}, not a text", where,
                                   text::Quote(key), value.type_name()));
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

// Each member name is a host:port binding and each value an object of texts; e.g. {"db1:3306":
// {"user": "u"}} maps host db1, port 3306 to user u. The first bad value or name fails the whole
// file.
Result<credsContainer> PerServer(const Json& object) {
  std::map<HostPort, Credentials> credentials;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_object()) {
      return FileError(fmt::format("invalid json: value of {} is {}, not an object",
                                   text::Quote(name), value.type_name()));
    }
    auto creds = FlatObject(value, text::Quote(name) + ".");
    if (!creds) return creds.error();
    // The value is checked before the name, so an entry bad in both reports its value.
    auto hp = GetHostPortFromBinding(name);
    if (!hp) {
      return FileError(
          fmt::format("invalid host:port {} ({})", text::Quote(name), hp.error().message()));
    }
    credentials[*hp] = std::move(*creds);
  }
  return credsContainer(std::move(credentials));
}

Result<std::string> ReadCredentialsFile(const std::string& path) {
  // A file over kMaxCredentialsFileBytes is reported as an I/O error naming the limit.
  config::LoadedFile file = config::LoadConfigFile(path, kMaxCredentialsFileBytes);
  if (file.state == config::LoadedFile::State::kTooLarge) {
    return Error(
        fmt::format("{}: credentials file larger than {} bytes", path, kMaxCredentialsFileBytes),
        ErrorKind::kIO);
  }
  if (file.error) return *file.error;
  return std::move(file.content);
}

// An empty map counts as no credentials, the same as an absent one.
bool HasEntries(const std::optional<Credentials>& creds) { return creds && !creds->empty(); }

// `over`'s entries put over `base` (created when absent).
void Merge(std::optional<Credentials>& base, const Credentials& over) {
  if (!base) base.emplace();
  // Keys from `over` replace the same keys in `base`; keys only in `base` stay.
  for (const auto& [key, value] : over) (*base)[key] = value;
}

// Counts ConnectToDB calls in the process when ConnectOptions gives no counter of its own; Run
// treats the call that finds it at zero as the first.
std::atomic<uint64_t> process_calls{0};

// What the credentials file gives for this agent, worked out once per call.
struct FileCredentials {
  credsContainer container;
  // Readable lines on where credentials came from, later joined and logged by LogSources.
  std::vector<std::string> sources;
  // The file's pick for this agent; absent or empty when nothing matched.
  std::optional<Credentials> creds;
};

// A file that fails to load leaves no credentials and one error line; an empty container leaves
// both empty. Otherwise each comma-separated binding piece is tried in order and the first with
// entries wins; e.g. "bad, db1:3306" notes the invalid piece, then takes db1:3306's entry.
FileCredentials ReadFileCredentials(const std::string& path, const std::string& binding) {
  FileCredentials out;
  auto container = newCredsContainer(path);
  if (!container) {
    out.sources.push_back("[file] " + container.error().message());
    return out;
  }
  out.container = std::move(*container);
  if (out.container.Len() == 0) return out;
  out.sources.push_back(fmt::format("[file] {} credentials", out.container.Len()));
  if (!binding.empty()) {
    for (std::string_view piece : text::Split(binding, ",")) {
      auto hp = GetHostPortFromBinding(piece);
      if (!hp) {
        out.sources.push_back("invalid binding " + text::Quote(piece));
        continue;
      }
      out.creds = out.container.GetCredsForHostPort(hp->host, hp->port);
      if (HasEntries(out.creds)) {
        out.sources.push_back(fmt::format("[file] binding {}:{} matches {}", hp->host, hp->port,
                                          KeySummary(*out.creds)));
        break;
      }
    }
  }
  // The ("", "") lookup can only match an entry whose host and port are both "*", since an empty
  // text is no wildcard and equals no parsed host or port.
  if (!HasEntries(out.creds)) {
    out.creds = out.container.GetCredsForHostPort("", "");
    if (HasEntries(out.creds)) {
      out.sources.push_back("[file] using catch-all " + KeySummary(*out.creds));
    }
  }
  return out;
}

// One call of ConnectToDB.
class Orchestration {
 public:
  // Holds references to defaults, cancel, api and opts, so they must outlive the object;
  // ConnectToDB uses it within one expression.
  Orchestration(Connector& connector, const Credentials& defaults, const Signal& cancel,
                apiclient::Client& api, const ConnectOptions& opts)
      : connector_(connector),
        defaults_(defaults),
        cancel_(cancel),
        api_(api),
        opts_(opts),
        feature_(opts.db_connection ? opts.db_connection
                                    : features::Default().Find("DB Connection")),
        checkins_(opts.checkins ? opts.checkins : checkin::Default().shared_from_this()),
        limiter_(log::ErrLogger("ConnectToDB:", opts.error_interval, true, opts.steady)) {
    if (!feature_) throw Panic("ConnectToDB: the feature \"DB Connection\" is not registered");
    // Backoff indexes size() - 1, which needs at least one entry.
    if (opts.backoff.empty()) throw Panic("ConnectToDB: empty backoff table");
  }

  std::optional<Connected> Run();

 private:
  // This attempt's credentials from the API merged with those of the file, and its sources.
  struct Found {
    std::optional<Credentials> api;
    std::optional<Credentials> file;
    std::vector<std::string> sources;
  };

  // Clamps to the last entry, so once the table runs out each wait repeats its final delay; e.g.
  // with {1s, 5s, 30s}, index 7 gives 30s.
  std::chrono::nanoseconds Backoff(int index) const {
    return opts_.backoff[std::min<size_t>(static_cast<size_t>(index), opts_.backoff.size() - 1)];
  }
  // False when the call was cancelled during the wait.
  bool Wait(std::chrono::nanoseconds d) const { return Select().On(cancel_).For(d).Wait() != 0; }
  // False when cancelled; otherwise fills the API's part of `found`.
  bool FetchFromAPI(Found& found);
  bool TakeAnswer(const apiclient::ValueReply<apiclient::StringMap>& reply, Found& found);
  // The credentials to use; none when the attempt must start again.
  std::optional<Credentials> SetupMonitoringUser(Credentials creds);
  void LogSources(const std::vector<std::string>& sources, const Credentials& creds);
  void ReportFailure(const std::optional<Credentials>& api, const Error& err);
  Status SendAssert(const std::string& message, bool passed, const std::string& severity);

  Connector& connector_;
  const Credentials& defaults_;
  const Signal& cancel_;
  apiclient::Client& api_;
  const ConnectOptions& opts_;
  std::shared_ptr<features::Feature> feature_;
  std::shared_ptr<checkin::Registry> checkins_;
  // Collects fetch errors reported by TakeAnswer; built with opts.error_interval.
  log::currentError limiter_;
  FileCredentials file_;
  int fetch_ = -1;  // fetches of credentials made by this call, less one
  std::string logged_sources_;
};

std::optional<Connected> Orchestration::Run() {
  std::atomic<uint64_t>& calls = opts_.calls ? *opts_.calls : process_calls;
  // fetch_add returns the old count, so only the call that moves it from zero is first; nothing
  // here lowers it again.
  const bool first = calls.fetch_add(1) == 0;
  std::optional<Connected> connected;
  {
    // The block ends exit_guard's scope before the check-in sender is started below.
    std::shared_ptr<checkin::State> state = checkins_->Start("connectToDB");
    checkin::ExitGuard exit_guard(state);
    // Read once per call; each attempt starts from this pick, while TakeAnswer only adds
    // API-matched file entries to that attempt's copy.
    file_ = ReadFileCredentials(opts_.credentials_file, opts_.binding);
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) {
        // From the second attempt on, the check-in and the feature show the failure until a
        // connection succeeds.
        state->Unfinished("");
        feature_->SetStateExtra(features::ServiceState::SetupRequired,
                                features::ServiceStateSeverity::Error,
                                "Can't connect to DB; check credentials");
        // Without fetching nothing else would pace a new attempt (after a failed monitoring-user
        // set-up), so it waits as a fetch would.
        if (!opts_.fetch_config && !Wait(Backoff(attempt - 1))) break;
      }
      // Fresh per attempt: API credentials start absent and sources start from the file's lines.
      Found found{std::nullopt, file_.creds, file_.sources};
      if (opts_.fetch_config && !FetchFromAPI(found)) break;
      // File entries win over API ones key by key and the result is marked as from the file; with
      // no API credentials the merge starts an empty map, so file-only credentials take this path
      // too.
      if (HasEntries(found.file)) {
        Merge(found.api, *found.file);
        (*found.api)["source"] = "file";
      }
      // With neither API nor file entries, the caller's defaults are used.
      Credentials creds = HasEntries(found.api) ? *found.api : defaults_;
      // Root credentials are swapped for a monitoring user unless their source is "environment"; a
      // failed swap starts a new attempt.
      if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
        auto user = SetupMonitoringUser(std::move(creds));
        if (!user) continue;
        creds = std::move(*user);
      }
      // LogSources also skips a repeat of the line it last logged.
      if (first) LogSources(found.sources, creds);
      auto tried = connector_.TryConnecting(creds, opts_.binding);
      if (tried) {
        state->Ok();
        feature_->SetState(features::ServiceState::Ok);
        (void)SendAssert("Connected to the database successfully.", true, "warn");
        connected = std::move(*tried);
        break;
      }
      // Without API fetching there is nothing new to wait for, so a failed connection goes to
      // robustly::Fatalf instead of another attempt.
      if (!opts_.fetch_config) {
        robustly::Fatalf(2, "cannot connect to db @ {{{}}} + {{{}}} : {}", LoggingDSN(creds),
                         opts_.binding, tried.error());
      }
      ReportFailure(found.api, tried.error());
    }
  }
  // Only the first call starts the background sender, and only once connected; the lambda holds
  // its own shared_ptr to the registry.
  if (connected && first) {
    robustly::GoRobust("dbCheckins",
                       [checkins = checkins_, host = opts_.host_id] { checkins->Send(host); });
  }
  return connected;
}

// The first fetch of the whole call waits zero; later ones wait Backoff(fetch_), and fetch_
// carries over between attempts so delays keep growing. A 200 or 404 ends fetching even when
// TakeAnswer rejected it: a 404 with no file credentials is logged once and the attempt goes on
// with the defaults. Other statuses and transport errors are fetched again.
bool Orchestration::FetchFromAPI(Found& found) {
  for (std::optional<int> last_status;;) {
    if (last_status == 404 || last_status == 200) return true;
    if (!Wait(fetch_ < 0 ? 0ns : Backoff(fetch_))) return false;
    auto reply = api_.Hosts.GetCredentials(opts_.host_id, connector_.HostType());
    ++fetch_;
    if (reply.response) last_status = reply.response->status_code;
    if (TakeAnswer(reply, found)) return true;
  }
}

// True when fetching is over for this attempt.
bool Orchestration::TakeAnswer(const apiclient::ValueReply<apiclient::StringMap>& reply,
                               Found& found) {
  // An empty map with no error means the API holds none; fetching stops without API credentials.
  if (reply.error.ok()) {
    if (reply.value.empty()) return true;
    Credentials& api = found.api.emplace(reply.value);
    // The credential-type header becomes the "source" key; with no response it is empty.
    const std::string type =
        reply.response ? reply.response->Header("X-Pd-Meta-Credential-Type") : std::string();
    found.sources.push_back(fmt::format("[api] {} {}", type, KeySummary(api)));
    api["source"] = type;
    api["source_db"] = Get(api, "db");
    // When the API names a host and port, the file's best entry for them is merged into found.file
    // over the binding pick, so it also wins over the API values in Run.
    if (!Get(api, "host").empty() && !Get(api, "port").empty()) {
      auto matching = file_.container.GetCredsForHostPort(api["host"], api["port"]);
      if (HasEntries(matching)) {
        found.sources.push_back(fmt::format("[file] API {}:{} matches {}", api["host"], api["port"],
                                            KeySummary(*matching)));
        Merge(found.file, *matching);
      }
    }
    return true;
  }
  const int status = reply.response ? reply.response->status_code : 0;
  // A 404 is an acceptable answer only when the file supplies credentials; otherwise it is logged
  // as a failure.
  if (status == 404 && HasEntries(found.file)) {
    found.sources.push_back("[api] no creds");
    return true;
  }
  if (reply.response) {
    // With a response, the status goes into the logged error; a transport error is passed on
    // unchanged.
    limiter_.Update(Error(
        fmt::format("HTTP {} can't get credentials: {}", status, reply.error.error().message()),
        reply.error.error().kind(), status));
  } else {
    limiter_.Update(reply.error.error());
  }
  return false;
}

std::optional<Credentials> Orchestration::SetupMonitoringUser(Credentials creds) {
  // Any failure returns none, which makes Run start another attempt; the user from SetupUser is
  // used only once the API has stored it.
  auto user = connector_.SetupUser(creds, opts_.binding);
  if (!user) {
    log::Warnln(user.error());
    Status sent = SendAssert(
        fmt::format("Could not setup monitoring-user using provided root credentials: {}",
                    user.error()),
        false, "warn");
    if (!sent) log::Warnln("error sending connection assert:", sent.error());
    return std::nullopt;
  }
  apiclient::Reply stored = api_.Hosts.SetCredentials(opts_.host_id, connector_.HostType(), *user);
  const int status = stored.response ? stored.response->status_code : 0;
  // Storing counts as done only with no error and a 200 or 204.
  if (!stored.error || (status != 200 && status != 204)) {
    log::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
               stored.error ? std::string("<nil>") : stored.error.error().message());
    return std::nullopt;
  }
  return std::move(*user);
}

void Orchestration::LogSources(const std::vector<std::string>& sources, const Credentials& creds) {
  std::string joined;
  for (const std::string& s : sources) joined += (joined.empty() ? "" : ", ") + s;
  // Sources equal to the last logged ones are not logged again in this call.
  if (joined == logged_sources_) return;
  logged_sources_ = joined;
  log::Println("credentials sources:", joined);
  log::Debugf("base credentials: {}", text::FormatStringMap(MaskPass(creds)));
}

void Orchestration::ReportFailure(const std::optional<Credentials>& api, const Error& err) {
  const uint32_t uptime = opts_.uptime ? opts_.uptime() : uptime::Uptime();
  const bool from_api = HasEntries(api);
  // Within the first kQuietStartSeconds of uptime, failures stay silent unless credentials with a
  // source other than "environment" were used; e.g. an early failure with only the defaults sends
  // nothing.
  if (uptime <= kQuietStartSeconds && !(from_api && Get(*api, "source") != "environment")) return;
  // from_api is also true for file-only credentials, since Run merges them into the API map with
  // source "file".
  const std::string message =
      from_api ? fmt::format("Could not connect to database using provided {} credentials: {}",
                             Get(*api, "source"), err)
               : "Did not find any credentials for connecting to the database.";
  Status sent = SendAssert(message, false, "crit");
  if (!sent) log::Warnln("error sending connection assert:", sent.error());
}

Status Orchestration::SendAssert(const std::string& message, bool passed,
                                 const std::string& severity) {
  const auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  apiclient::Assert a;
  a.Host = opts_.host_id;
  // Seconds since the epoch, narrowed to 32 bits.
  a.CheckTs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  a.Condition = "agent.db.connection";
  a.Message = message;
  a.Passed = passed;
  a.Severity = severity;
  // Only the post's error status is returned; callers decide whether to log it.
  return api_.Asserts.PostAsserts({a}).error;
}

}  // namespace

// Scores each entry by how many of host and port matched only through a "*" on either side; a
// field that differs with no "*" scores 3, which can't win. The lowest score wins and ties keep
// the earlier entry in map order. E.g. with db1:3306 and *:*, asking for db1:3306 scores 0 and 2
// and picks db1:3306; asking for db2:3306 picks *:*.
std::optional<Credentials> credsContainer::GetCredsForHostPort(const std::string& host,
                                                               const std::string& port) const {
  const Credentials* best = nullptr;
  int best_wildcards = 3;
  for (const auto& [hp, creds] : credentials_) {
    int wildcards = 0;
    for (const auto& [mine, theirs] : {std::pair(&hp.host, &host), std::pair(&hp.port, &port)}) {
      if (*mine == *theirs) continue;
      if (*mine != "*" && *theirs != "*") {
        wildcards = 3;
        break;
      }
      ++wildcards;
    }
    if (wildcards < best_wildcards) {
      best = &creds;
      best_wildcards = wildcards;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<credsContainer> newCredsContainer(const std::string& path) {
  // No path, a blank file and an empty object all give an empty container, not an error.
  if (path.empty()) return credsContainer();
  auto content = ReadCredentialsFile(path);
  if (!content) return content.error();
  std::string_view trimmed = text::TrimSpace(*content);
  if (trimmed.empty()) return credsContainer();
  // Anything but an object is refused before parsing, with no file text in the error.
  if (trimmed.front() != '{') return FileError("invalid json (does not start with '{')");
  auto json = ParseCredentialsJson(trimmed);
  if (!json) return json.error();
  if (!json->is_object()) return FileError("invalid json: not one object");
  // An object of texts applies to every server and is stored under *:*; otherwise each member must
  // be a per-server object.
  if (auto flat = FlatObject(*json, "")) {
    if (flat->empty()) return credsContainer();
    return credsContainer({{HostPort{"*", "*"}, std::move(*flat)}});
  }
  return PerServer(*json);
}

Result<HostPort> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return Error("unexpected ','", ErrorKind::kSyntax);
  // The last ':' splits, so the host may itself hold colons; e.g. "db1:3306" gives host db1 and
  // port 3306, while ":3306" and "db1:" are rejected here.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 1 || colon == text.size() - 1) {
    return Error("expected ':'", ErrorKind::kSyntax);
  }
  HostPort hp{std::string(text::TrimSpace(text.substr(0, colon))),
              std::string(text::TrimSpace(text.substr(colon + 1)))};
  // Only spaces on one side of the colon, e.g. " :3306", leave a part empty after trimming.
  if (hp.host.empty() || hp.port.empty()) return Error("extra spaces", ErrorKind::kSyntax);
  return hp;
}

// Lists keys only, never values, marking each key whose value is empty with "*"; e.g. user "u" and
// an empty password appear as user and password* inside parentheses, in the map's order.
std::string KeySummary(const Credentials& creds) {
  std::string out = "(";
  for (const auto& [key, value] : creds) {
    if (out.size() > 1) out += ",";
    out += key;
    if (value.empty()) out += "*";
  }
  return out + ")";
}

std::optional<Connected> ConnectToDB(Connector& connector, const Credentials& defaults,
                                     const Signal& cancel, apiclient::Client& api,
                                     const ConnectOptions& opts) {
  return Orchestration(connector, defaults, cancel, api, opts).Run();
}

}  // namespace pd::metricagent
