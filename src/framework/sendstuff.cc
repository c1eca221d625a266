#include "framework/sendstuff.h"

#include <fmt/format.h>

#include <optional>
#include <random>

#include "base/crypto.h"
#include "log/log.h"

namespace pd::sendstuff {
namespace {

constexpr size_t kVarsChCapacity = 10;
// Re-armings in a row after which new sets no longer postpone the report.
constexpr int kMaxArms = 10;
// Below this many pending entries the "hammered" line lists them.
constexpr size_t kMaxListedVars = 50;

int DrawUniform(int n) {
  thread_local std::mt19937 generator = [] {
    std::vector<uint8_t> seed = crypto::RandomBytes(4);
    return std::mt19937(uint32_t{seed[0]} << 24 | uint32_t{seed[1]} << 16 | uint32_t{seed[2]} << 8 |
                        uint32_t{seed[3]});
  }();
  return std::uniform_int_distribution<int>(0, n - 1)(generator);
}

// A map as Go's %v shows it: map[k1:v1 k2:v2].
std::string FormatVars(const Vars& vars) {
  std::string out = "map[";
  const char* sep = "";
  for (const auto& [name, value] : vars) {
    out += fmt::format("{}{}:{}", sep, name, value);
    sep = " ";
  }
  return out + "]";
}

class Uploader {
 public:
  Uploader(VarsClient& client, uint64_t host, polytick::Subscriber& sub, checkin::State& state,
           SendVarsOptions opts)
      : client_(client), host_(host), sub_(sub), state_(state), opts_(std::move(opts)) {
    if (!opts_.random) opts_.random = DrawUniform;
  }

  void Run(Chan<Vars>& vars) {
    bool vars_open = true;
    for (;;) {
      std::optional<Vars> set;
      std::optional<polytick::Time> tick;
      Select select;
      if (vars_open) select.Recv(vars, &set);  // first: sets queued before a tick go with it
      select.Recv(sub_.C(), &tick);
      int which = select.Wait();
      if (vars_open && which == 0) {
        if (set) {
          Merge(*set);
          continue;
        }
        vars_open = false;  // closed: what is pending still goes out
        if (pending_.empty()) return;
        continue;
      }
      if (!tick) {
        if (!pending_.empty()) {
          log::Warnf("exiting SendVarsToAPI with {} unsent variables", pending_.size());
        }
        return;
      }
      if (OnTick() && !vars_open) return;
    }
  }

 private:
  void Merge(const Vars& set) {
    for (const auto& [name, value] : set) pending_[name] = value;
    if (set.empty() || arms_ >= kMaxArms) return;
    if (arms_ == kMaxArms - 1 && !hammered_) {
      if (pending_.size() < kMaxListedVars) {
        log::Printf("SendVarsToAPI hammered by {}", FormatVars(pending_));
      } else {
        log::Printf("SendVarsToAPI hammered by {} vars", pending_.size());
      }
      hammered_ = true;
    }
    int period = opts_.retry_min_ticks + opts_.random(opts_.retry_spread_ticks);
    sub_.SetPeriod(period, period - opts_.arm_delay_ticks);
    ++arms_;
  }

  // Reports what is pending; true when nothing is left (sent, or nothing to send).
  bool OnTick() {
    if (!pending_.empty()) {
      log::Printf("sending {} variables to API", pending_.size());
      Result<apiclient::HttpAnswer> answer = client_.ReportVariables(host_, pending_);
      if (!answer) return Failed(fmt::format("{}", answer.error()));
      if (answer->Code != 200) return Failed(fmt::format("{} {}", answer->Code, answer->Status));
    }
    sub_.SetPeriod(0, 0);
    state_.Ok();
    pending_.clear();
    arms_ = 0;
    return true;
  }

  // Keeps the pending set and the armed period: the next try comes a period later.
  bool Failed(const std::string& why) {
    state_.Error("");
    log::Warnf("error sending variables: {}", why);
    arms_ = 0;
    return false;
  }

  VarsClient& client_;
  const uint64_t host_;
  polytick::Subscriber& sub_;
  checkin::State& state_;
  SendVarsOptions opts_;
  Vars pending_;
  int arms_ = 0;  // re-armings since the last send attempt
  bool hammered_ = false;
};

}  // namespace

std::unique_ptr<Chan<Vars>> NewVarsCh() { return std::make_unique<Chan<Vars>>(kVarsChCapacity); }

void SendVarsToAPI(Chan<Vars>& vars, VarsClient& client, uint64_t host, polytick::Ticker& ticker,
                   SendVarsOptions opts) {
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout("SendVarsToAPI", std::chrono::nanoseconds(0));
  checkin::ExitGuard exit(state);
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  struct Unsubscribe {
    polytick::Subscriber& sub;
    ~Unsubscribe() { sub.Unsubscribe(); }
  } unsubscribe{*sub};
  sub->SetPeriod(0, 0);
  Uploader(client, host, *sub, *state, std::move(opts)).Run(vars);
}

}  // namespace pd::sendstuff
