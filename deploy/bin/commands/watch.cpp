// SPDX-License-Identifier: Apache-2.0
// The middle of a registration's life: an agent that restarts without its
// data forgets every service registered through its API, and nothing tells
// the service. The watch asks the agent to hold a look at the registration
// until it changes, and registers it again when it is gone.
#include "commands/watch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/attempts.h"
#include "agent/endpoint.h"
#include "agent/transfer.h"
#include "agent/url.h"
#include "base/duration.h"
#include "base/one_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// The wait of a look as the agent reads it: "300s", "3333ms".
std::string waitText(milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + "s" : std::to_string(wait.count()) + "ms";
}

/// Registrations made again: two at once, then one per 30 s, so that a
/// service that the agent keeps removing is not sent in a loop.
class Budget {
 public:
  /// When the next one may be sent.
  [[nodiscard]] Clock::time_point nextAt() const {
    return sent_.size() < 2 ? Clock::now() : std::max(Clock::now(), sent_[sent_.size() - 1] + kEvery);
  }
  /// Counts one; true when it is the third within ten minutes.
  bool count() {
    const auto now = Clock::now();
    sent_.push_back(now);
    // Two in a row, again, once a quiet spell has passed.
    if (sent_.size() >= 2 && now - sent_[sent_.size() - 2] > kEvery * 2) sent_.erase(sent_.begin(), sent_.end() - 1);
    return std::count_if(sent_.begin(), sent_.end(), [&](auto at) { return now - at <= std::chrono::minutes(10); }) ==
           3;
  }

 private:
  static constexpr seconds kEvery{30};
  std::vector<Clock::time_point> sent_;
};

class Watch {
 public:
  Watch(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
        const std::function<void()>& refresh, ClientFiles files, Endpoint service, std::vector<Endpoint> passes)
      : run_(run),
        secrets_(secrets),
        log_(log),
        child_(child),
        registration_(registration),
        refresh_(refresh),
        files_(std::move(files)),
        service_(std::move(service)),
        passes_(std::move(passes)),
        signals_(signalDescriptor()),
        watching_(run.watch.on),
        // With a heartbeat, each look is answered by the next pass.
        lookWait_(passes_.empty() ? run.watch.wait : std::min(run.watch.wait, heartbeatInterval(run))) {}
  ~Watch() {
    if (signals_ >= 0) close(signals_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Event run();

 private:
  // Each step returns false once the service's run has ended (ended_).
  /// One look at the registration, and what its answer asks for; held by
  /// the agent once a hash is known.
  bool look();
  /// The heartbeat's passes, when they are due.
  bool passIfDue();
  /// The registration sent again, within the budget.
  bool registerAgain();
  /// Sleeps `pause` (a stop or the service's end cuts it short); false then.
  bool sleep(milliseconds pause);
  /// The pause after the agent did not answer: 1 s doubling to 30 s, a
  /// quarter either way at random.
  milliseconds nextPause();
  [[nodiscard]] Client client() const { return files_.client(run_.client, secrets_); }
  /// The loop's own stop check: takes what has come, and notes an end.
  bool ended() {
    if (!ended_) {
      const Event event = nextEvent(child_, Clock::now(), run_.stop.signals);
      if (event.kind != Event::Kind::kTimeout) ended_ = event;
    }
    return ended_.has_value();
  }

  Run& run_;
  Secrets& secrets_;
  const Log& log_;
  pid_t child_;
  const Request& registration_;
  const std::function<void()>& refresh_;
  ClientFiles files_;
  Endpoint service_;
  std::vector<Endpoint> passes_;  ///< one per check that the heartbeat passes
  int signals_;
  bool watching_;
  milliseconds lookWait_;
  std::string hash_;  ///< of the last answer; empty: the next look is answered at once
  std::unique_ptr<Transfer> watchKept_;
  std::unique_ptr<Transfer> passKept_;
  Clock::time_point nextPass_ = Clock::now();
  Clock::time_point nextLook_ = Clock::now();  ///< after the agent did not answer: not before its pause
  bool passFailing_ = false;
  std::optional<Event> ended_;
  Budget budget_;
  milliseconds pause_{0};
  bool lostContact_ = false;
  std::minstd_rand random_{std::random_device{}()};
};

bool Watch::look() {
  const std::string quoted = inQuotes(run_.service.id);
  const std::string goesOn = "; the watch ends, and the service runs on";
  std::string url = service_.url;
  if (!hash_.empty()) {
    url.append(url.find('?') == std::string::npos ? "?" : "&").append("hash=").append(queryValue(hash_));
    url.append("&wait=").append(waitText(lookWait_));
  }
  const Request request{.url = std::move(url), .serviceId = run_.service.id, .get = true};
  refresh_();
  // The agent holds the look for the wait, plus up to a sixteenth of it.
  const milliseconds bound = hash_.empty() ? kExchangeTimeout : lookWait_ + lookWait_ / 16 + seconds(30);
  const auto answer = sendRequest(
      request, client(),
      {.stopRequested = [this] { return ended(); }, .exchange = bound, .wakeFd = signals_, .kept = &watchKept_});
  if (ended_) return false;
  const long status = answer ? answer->status : answer.error().status;
  // Any answer but a busy one: the agent is back.
  const bool answered = status != 0 && status < 500 && status != 429;
  if (answered && lostContact_) log_.line("The agent answers again");
  if (answered && lostContact_) run_.notify.status("Registered " + quoted, log_);
  if (answered) {
    lostContact_ = false;
    pause_ = milliseconds(0);
  }
  if (answer && answer->status == 404) {
    log_.warning("Service " + quoted + " is no longer registered with the agent: registering again");
    return registerAgain();
  }
  if (answer) {
    // An agent too old to hold the look answers each at once.
    if (answer->contentHash.empty()) {
      log_.error("The agent's answer to the watch of " + quoted +
                 " has no X-Consul-ContentHash: it cannot hold a look" + goesOn);
      watching_ = false;
    }
    hash_ = answer->contentHash;
    return true;
  }
  if (status == 401 || status == 403) {
    log_.error(answer.error().text + ": the token needs read access to the service" + goesOn);
    watching_ = false;
    return true;
  }
  if (answered) {
    log_.error(answer.error().text + goesOn);
    watching_ = false;
    return true;
  }
  // Not answered: the agent restarts, or is away. Said once.
  const milliseconds pause = nextPause();
  if (!lostContact_)
    log_.warning("Lost contact with the agent: " + answer.error().text + "; watching again in " + pauseText(pause));
  if (!lostContact_) run_.notify.status("Lost contact with the agent", log_);
  lostContact_ = true;
  hash_.clear();
  // The heartbeat's passes go on meanwhile.
  nextLook_ = Clock::now() + pause;
  return true;
}

bool Watch::passIfDue() {
  while (!passes_.empty() && Clock::now() >= nextPass_) {
    nextPass_ = Clock::now() + heartbeatInterval(run_);
    bool lost = false;
    std::optional<std::string> failure;
    for (const Endpoint& pass : passes_) {
      refresh_();
      // Bounded as a stop's request, and not tried again: the next pass is.
      const milliseconds bound = run_.stop.timeout;
      const auto passed = sendRequest(Request{.url = pass.url, .target = pass.target}, client(),
                                      {.until = Clock::now() + bound,
                                       .within = bound,
                                       .stopRequested = [this] { return ended(); },
                                       .wakeFd = signals_,
                                       .kept = &passKept_});
      if (ended_) return false;
      if (passed) continue;
      // The agent knows no such check (an older one: no such TTL): it has
      // lost the registration.
      const std::string& text = passed.error().text;
      if ((passed.error().status == 404 && text.find("Unknown check ID") != std::string::npos) ||
          (passed.error().status == 500 && text.find("does not have associated TTL") != std::string::npos)) {
        lost = true;
        break;
      }
      if (!failure) failure = text;
    }
    if (lost) {
      log_.warning("Service " + inQuotes(run_.service.id) +
                   " is no longer registered with the agent (its check is unknown): registering again");
      if (!registerAgain()) return false;
      nextPass_ = Clock::now();  // the new check starts critical: passed at once
      continue;
    }
    if (failure && !passFailing_) log_.warning("The heartbeat failed: " + *failure);
    if (failure && !passFailing_) run_.notify.status("Registered, but the heartbeat fails", log_);
    if (!failure && passFailing_) log_.line("The heartbeat passes again");
    if (!failure && passFailing_) run_.notify.status("Registered " + inQuotes(run_.service.id), log_);
    passFailing_ = failure.has_value();
  }
  return true;
}

bool Watch::registerAgain() {
  hash_.clear();
  run_.notify.status("Registering " + inQuotes(run_.service.id) + " again: the agent had lost it", log_);
  if (!sleep(std::chrono::duration_cast<milliseconds>(budget_.nextAt() - Clock::now()))) return false;
  if (budget_.count())
    log_.warning("Service " + inQuotes(run_.service.id) +
                 " was registered again 3 times within 10 minutes: a check that stays critical past its "
                 "DeregisterCriticalServiceAfter makes the agent remove it each time");
  refresh_();
  const auto registered =
      sendRequest(registration_, client(), {.stopRequested = [this] { return ended(); }, .wakeFd = signals_});
  if (ended_) return false;
  if (!registered) {
    log_.error(registered.error().text);
    return sleep(nextPause());
  }
  log_.line("Successfully registered");
  run_.notify.status("Registered " + inQuotes(run_.service.id), log_);
  return true;
}

bool Watch::sleep(milliseconds pause) {
  if (ended_) return false;
  const Event event = nextEvent(child_, Clock::now() + std::max(pause, milliseconds(0)), run_.stop.signals);
  if (event.kind != Event::Kind::kTimeout) ended_ = event;
  return !ended_;
}

milliseconds Watch::nextPause() {
  pause_ = std::min(pause_ == milliseconds(0) ? milliseconds(1000) : pause_ * 2, milliseconds(30'000));
  std::uniform_real_distribution<double> quarter(0.75, 1.25);
  return milliseconds(static_cast<long long>(static_cast<double>(pause_.count()) * quarter(random_)));
}

Event Watch::run() {
  for (;;) {
    if (!passIfDue()) return *ended_;
    if (watching_ && Clock::now() >= nextLook_) {
      if (!look()) return *ended_;
      continue;
    }
    if (!watching_ && passes_.empty()) return nextEvent(child_, std::nullopt, run_.stop.signals);
    // Until the next look or pass, whichever is due first.
    const Clock::time_point next = !watching_        ? nextPass_
                                   : passes_.empty() ? nextLook_
                                                     : std::min(nextLook_, nextPass_);
    if (!sleep(std::chrono::duration_cast<milliseconds>(next - Clock::now()))) return *ended_;
  }
}

}  // namespace

Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                     const std::function<void()>& refresh) {
  if (!run.watch.on && run.heartbeat.empty()) return nextEvent(child, std::nullopt, run.stop.signals);
  auto files = loadClientFiles(run.client);
  auto service = agentEndpoint(run.agent, serviceTarget(run.service), secrets);
  std::vector<Endpoint> passes;
  std::optional<std::string> failure = !files     ? std::optional(files.error())
                                       : !service ? std::optional(service.error())
                                                  : std::nullopt;
  const std::string note = "The service runs as pid " + std::to_string(child);
  for (const auto& check : run.heartbeat) {
    auto pass = agentEndpoint(run.agent, checkTarget(run.service, "pass", check.id, note), secrets);
    if (!pass) failure = pass.error();
    if (pass) passes.push_back(std::move(*pass));
  }
  if (failure) {
    log.error(*failure + "; the registration is not kept");
    return nextEvent(child, std::nullopt, run.stop.signals);
  }
  Watch watch(run, secrets, log, child, registration, refresh, std::move(*files), std::move(*service),
              std::move(passes));
  return watch.run();
}

void failChecks(Run& run, Secrets& secrets, const Log& log, int waitStatus, const std::function<void()>& refresh) {
  if (run.heartbeat.empty()) return;
  const auto files = loadClientFiles(run.client);
  if (!files) return;
  const Client client = files->client(run.client, secrets);
  const std::string note = "The service " + endText(waitStatus);
  for (const auto& check : run.heartbeat) {
    const auto fail = agentEndpoint(run.agent, checkTarget(run.service, "fail", check.id, note), secrets);
    if (!fail) continue;
    refresh();
    const auto bound = run.stop.timeout;
    const auto failed = sendRequest(Request{.url = fail->url, .target = fail->target}, client,
                                    {.until = Clock::now() + bound, .within = bound});
    if (!failed) log.error(failed.error().text);
  }
}
