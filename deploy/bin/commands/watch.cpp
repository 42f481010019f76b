// SPDX-License-Identifier: Apache-2.0
// The middle of a registration's life: an agent that restarts without its
// data forgets every service registered through its API, and nothing tells
// the service. The watch asks the agent to hold a look at the registration
// until it changes, and registers it again when it is gone. It never gives
// up while the service runs: only the stop and the service's own end end it.
#include "commands/watch.h"

#include <poll.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/answers.h"
#include "agent/endpoint.h"
#include "agent/transfer.h"
#include "agent/url.h"
#include "base/duration.h"
#include "base/one_line.h"
#include "commands/health_ticks.h"
#include "commands/watch_lines.h"
#include "registration/drift.h"
#include "registration/heartbeat_schedule.h"
#include "registration/look_policy.h"
#include "registration/reregistration_budget.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// What an exchange freed (a handshake's, an answer's reading, a closed
/// connection's) goes back to the system: between requests the supervisor
/// keeps what the watch holds, for the service's whole life.
void returnFreePages() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

class Watch {
 public:
  Watch(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration, ClientSource& source,
        Endpoint service, std::vector<Endpoint> passes, int signalFd,
        TransferSet& connections)
      : run_(run),
        secrets_(secrets),
        log_(log),
        lines_(run.service.id),
        child_(child),
        registration_(registration),
        source_(source),
        service_(std::move(service)),
        passes_(std::move(passes)),
        signals_(signalFd),
        watchKept_(connections.kept(TransferSet::Use::kLook)),
        passKept_(connections.kept(TransferSet::Use::kPass)),
        set_(&connections),
        watching_(run.watch.on),
        // With a heartbeat, each look is answered by the next pass.
        lookWait_(passes_.empty() ? run.watch.wait : std::min(run.watch.wait, heartbeatInterval(run))),
        policy_(lookWait_) {
    if (!passes_.empty()) schedule_.emplace(heartbeatInterval(run), Clock::now(), 1 - jitter());
    if (run.health) health_.emplace(run, secrets, log, child, passes_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Event run();

 private:
  // Each step returns false once the service's run has ended (ended_).
  /// One look at the registration, and what its answer asks for; held by
  /// the agent once a hash is known, where holdsLooks() says so.
  /// `confirming`: a pass found the check unknown, and the look says how
  /// the registration was lost before it is sent again.
  bool look(bool confirming = false);
  /// Whether the agent is asked to hold a look: not under
  /// API_REGISTRY_WATCH=poll, nor where the passes watch (passesWatch).
  [[nodiscard]] bool holdsLooks() const { return !run_.watch.poll && !passesWatch(); }
  /// Over HTTP/1.1 with the heartbeat, no look is held: it would keep a
  /// connection of its own beside the passes', which find a lost
  /// registration themselves (the agent's "Unknown check ID"). The watch
  /// then looks once, to confirm, and else only after a look that failed.
  /// Over HTTP/2 the held look is a stream of the passes' connection.
  [[nodiscard]] bool passesWatch() const { return schedule_ && overHttp1_.value_or(false) && !run_.watch.poll; }
  /// After each request: notes the protocol of the first answer, which
  /// decides passesWatch(), and the connection kept for the next request.
  void noteConnection(const std::unique_ptr<Transfer>& transfer) {
    if (!overHttp1_ && transfer) overHttp1_ = transfer->overHttp1();
    idleSocket_ = transfer ? transfer->keptSocket() : -1;
  }
  /// Where the passes watch, the loop's wait also watches their kept connection,
  /// idle until the next request: the agent closes it when it stops or
  /// restarts, and a look at once finds out which, rather than the next
  /// pass a third of a TTL later. False once the run has ended.
  bool sleepWatchingConnection(Clock::time_point until);
  /// Says what a step of the policy asks for, and takes its next look.
  void follow(const LookPolicy::Step& step, const SendFailure* failure = nullptr);
  /// The heartbeat's passes, one round, when they are due; a check that
  /// the agent does not know is noted in lostByPass_.
  bool passIfDue();
  /// The registration sent again: at once after lost contact (the agent
  /// restarted), else within the budget.
  bool registerAgain(bool afterLostContact);
  /// Sleeps `pause` (a stop or the service's end cuts it short); false then.
  /// `untilDropped`: the loop's wait, which ends early when the agent
  /// closes the kept connection (sleepWatchingConnection).
  bool sleep(milliseconds pause, bool untilDropped = false);
  double jitter() { return std::uniform_real_distribution<double>(0, 1)(random_); }
  /// What the service manager is told while all is well.
  [[nodiscard]] std::string registeredStatus() const { return "Registered " + inQuotes(run_.service.id); }
  /// What the next request presents: keepRegistered made the first read,
  /// after which the source keeps what it read last.
  [[nodiscard]] Client client() { return *source_.client(); }
  /// The loop's own stop check: takes what has come, and notes an end.
  bool stopCame() {
    if (!ended_) {
      const Event event = nextEvent(child_, Clock::now(), run_.stop.signals);
      if (event.kind != Event::Kind::kTimeout) {
        ended_ = event;
        endedAt_ = Clock::now();
      }
    }
    return ended_.has_value();
  }

  Run& run_;
  Secrets& secrets_;
  const Log& log_;
  WatchLines lines_;
  pid_t child_;
  const Request& registration_;
  ClientSource& source_;
  Endpoint service_;
  std::vector<Endpoint> passes_;       ///< one per check that the heartbeat passes
  std::optional<HealthTicks> health_;  ///< with API_REGISTRY_HEALTH: what each tick sends
  int signals_;                        ///< the supervisor's, not the watch's to close
  // The supervisor's, which outlive the watch: the stop's requests ride
  // their connections.
  std::unique_ptr<Transfer>& watchKept_;
  std::unique_ptr<Transfer>& passKept_;
  TransferSet* set_;
  bool watching_;
  milliseconds lookWait_;
  std::string hash_;  ///< of the last answer; empty: the next look is answered at once
  /// While a look is held, the passes run beside it when their tick comes.
  const Yield yield_ = [this]() -> std::optional<Clock::time_point> {
    if (!passIfDue() || lostByPass_) return std::nullopt;
    return schedule_->dueAt();
  };
  bool lostByPass_ = false;
  /// The pass that found the check unknown came on a new connection: the
  /// agent dropped the kept one, as a restart does.
  bool lostOnNewConnection_ = false;
  std::optional<bool> overHttp1_;  ///< of the first answer; none: none came yet
  int idleSocket_ = -1;            ///< of the connection kept between requests; -1: none
  bool dropped_ = false;           ///< the agent closed the kept connection: the next look says why
  Clock::time_point droppedAt_{};
  std::optional<HeartbeatSchedule> schedule_;
  Clock::time_point nextLook_ = Clock::now();  ///< after a failed look: not before its pause
  bool passFailing_ = false;
  std::optional<Event> ended_;
  Clock::time_point endedAt_;
  ReRegistrationBudget budget_;
  LookPolicy policy_;
  std::optional<std::string> driftHash_;  ///< the hash whose drift was looked for last
  std::minstd_rand random_{std::random_device{}()};
};

bool Watch::look(bool confirming) {
  std::string url = service_.url;
  // Under API_REGISTRY_WATCH=poll no look is held: each is answered at once.
  const bool held = !hash_.empty() && holdsLooks();
  if (held) {
    url.append(url.find('?') == std::string::npos ? "?" : "&").append("hash=").append(queryValue(hash_));
    url.append("&wait=").append(agentWaitText(lookWait_));
  }
  const Request request{.url = std::move(url), .serviceId = run_.service.id, .get = true};
  // The agent holds the look for the wait, plus up to a sixteenth of it.
  const milliseconds bound = held ? lookWait_ + lookWait_ / 16 + seconds(30) : milliseconds(kExchangeTimeout);
  // The heartbeat's passes run beside the look, each at its tick.
  const auto start = Clock::now();
  const auto answer = sendRequest(request, client(),
                                  {.stopCame = [this] { return stopCame(); },
                                   .exchange = bound,
                                   .wakeFd = signals_,
                                   .kept = &watchKept_,
                                   .shared = set_,
                                   .yieldAt = schedule_ ? std::optional(schedule_->dueAt()) : std::nullopt,
                                   .yield = &yield_});
  noteConnection(watchKept_);
  if (ended_) return false;
  if (!answer && answer.error().stopped()) return true;  // a pass found the registration lost
  if (!answer) {
    hash_.clear();
    follow(policy_.failed(answer.error(), Clock::now(), jitter()), &answer.error());
    return true;
  }
  // A held look's connection that had to be made again, answered with the
  // agent's 404: the agent dropped the connection and came back without
  // its data, too quickly for a look to find it away. An operator's removal
  // answers the held look on its own connection.
  const bool restarted =
      policy_.contactLost() || ((held || dropped_) && answer->newConnection) || (confirming && lostOnNewConnection_);
  dropped_ = false;
  follow(policy_.answered(start, Clock::now(), held ? hash_ : std::string(), answer->contentHash, jitter(),
                          answer->unknownService));
  if (run_.watch.poll && !answer->unknownService) nextLook_ = std::max(nextLook_, Clock::now() + kPollEvery);
  if (answer->unknownService) {
    log_.warning(confirming ? lines_.checkGone() : lines_.gone());
    return registerAgain(restarted);
  }
  hash_ = answer->contentHash;
  // Where the passes watch, the next look is the one that a pass asks for.
  if (passesWatch()) nextLook_ = Clock::time_point::max();
  // Another writer may have replaced the registration: said once a hash,
  // and nothing is sent, since it may be right and a fight would flap.
  if (driftHash_ != hash_ || hash_.empty()) {
    driftHash_ = hash_;
    if (const std::string drifted = driftedFields(registration_.body.view(), answer->body); !drifted.empty())
      log_.warning(lines_.drift(drifted));
  }
  // The service is there, but not the check that the heartbeat passes:
  // sent again, as a pass's loss is where no look confirms it.
  if (confirming) {
    log_.warning(lines_.checkGone());
    return registerAgain(restarted);
  }
  // Before the next look waits, for minutes, held.
  returnFreePages();
  return true;
}

void Watch::follow(const LookPolicy::Step& step, const SendFailure* failure) {
  for (const LookPolicy::Line line : {step.before, step.line}) {
    lines_.say(log_, line, failure, pauseText(step.pause), pauseText(lookWait_));
    // The service manager hears of contact, not of each look.
    if (line == LookPolicy::Line::kLostContact) run_.notify.status("Lost contact with the agent", log_);
    if (line == LookPolicy::Line::kAnswersAgain) run_.notify.status(registeredStatus(), log_);
  }
  nextLook_ = step.nextLook;
}

bool Watch::passIfDue() {
  if (!schedule_ || !schedule_->due(Clock::now())) return true;
  // Bounded as a stop's request and by the tick, and not tried again: the
  // next pass is. A slow pass must not let a short TTL lapse.
  const milliseconds bound = std::min(run_.stop.timeout, heartbeatInterval(run_));
  // With a health probe, the service is asked first: pass, warn or fail.
  const std::vector<Endpoint>* sent = &passes_;
  if (health_) {
    const auto verdict = health_->tick(bound, signals_);
    if (!verdict) {
      ended_ = verdict.error();
      return false;
    }
    sent = *verdict;
  }
  bool lost = false;
  std::optional<std::string> failure;
  for (const Endpoint& pass : *sent) {
    const auto passed = sendRequest(Request{.url = pass.url, .target = pass.target}, client(),
                                    {.until = Clock::now() + bound,
                                     .within = bound,
                                     .budget = run_.stop.timeout,
                                     .stopCame = [this] { return stopCame(); },
                                     .wakeFd = signals_,
                                     .kept = &passKept_,
                                     .shared = set_});
    const bool answeredBefore = overHttp1_.has_value();
    noteConnection(passKept_);
    if (ended_) return false;
    if (passed) continue;
    // The agent knows no such check: it has lost the registration.
    if (passed.error().unknownCheck) {
      lost = true;
      lostOnNewConnection_ = answeredBefore && passKept_ && passKept_->newConnection();
      break;
    }
    if (passed.error().reply == Reply::kRefused || passed.error().reply == Reply::kTimedOut) policy_.lostContact();
    if (!failure) failure = passed.error().text;
  }
  schedule_->passed(Clock::now());
  // Without a kept connection, each pass made and closed one.
  returnFreePages();
  lostByPass_ = lost;
  if (lost) return true;
  if (failure && !passFailing_) log_.warning("The heartbeat failed: " + *failure);
  if (failure && !passFailing_) run_.notify.status("Registered, but the heartbeat fails", log_);
  if (!failure && passFailing_) log_.line("The heartbeat passes again");
  if (!failure && passFailing_) run_.notify.status(registeredStatus(), log_);
  passFailing_ = failure.has_value();
  return true;
}

bool Watch::registerAgain(bool afterLostContact) {
  hash_.clear();
  run_.notify.status("Registering " + inQuotes(run_.service.id) + " again: the agent had lost it", log_);
  // After lost contact the agent restarted: that is no removal to limit.
  if (!afterLostContact) {
    if (!sleep(std::chrono::duration_cast<milliseconds>(budget_.nextAt(Clock::now()) - Clock::now()))) return false;
    if (budget_.count(Clock::now())) log_.warning(lines_.reaper());
  }
  // An agent that comes back is not hit by every supervisor of the host in
  // the same millisecond.
  if (afterLostContact && !sleep(milliseconds(static_cast<long>(jitter() * 500)))) return false;
  policy_.registered();
  // A stop that comes while the PUT is under way waits for its answer, up to
  // half the stop's bound: a PUT abandoned once it reached the agent could
  // land after the deregistration and leave the service registered. The
  // transfer then asks every second, since the signal has been taken.
  const milliseconds grace = run_.stop.timeout / 2;
  const auto registered =
      sendRequest(registration_, client(),
                  {.stopCame = [this, grace] { return stopCame() && Clock::now() >= endedAt_ + grace; },
                   // On the watch's own connection where it is free: one past
                   // the agent's per-client limit would be refused.
                   .kept = &set_->kept(TransferSet::Use::kRegistration),
                   .shared = set_});
  noteConnection(set_->kept(TransferSet::Use::kRegistration));
  if (ended_) {
    // What the wait took is the stop's, and its requests have that less.
    run_.stopTimeSpent += std::chrono::duration_cast<milliseconds>(Clock::now() - endedAt_);
    if (registered) log_.line("Successfully registered");
    return false;
  }
  if (!registered) {
    // Said as it is; the next look finds the registration still gone.
    log_.error(registered.error().text);
    nextLook_ = policy_.failed(registered.error(), Clock::now(), jitter()).nextLook;
    return true;
  }
  log_.line("Successfully registered");
  run_.notify.status(registeredStatus(), log_);
  // The new checks start critical: passed at once.
  if (schedule_) schedule_->passNow(Clock::now());
  return true;
}

bool Watch::sleep(milliseconds pause, bool untilDropped) {
  if (ended_) return false;
  if (untilDropped && watching_ && passesWatch() && idleSocket_ >= 0 && signals_ >= 0)
    return sleepWatchingConnection(Clock::now() + std::max(pause, milliseconds(0)));
  const Event event = nextEvent(child_, Clock::now() + std::max(pause, milliseconds(0)), run_.stop.signals);
  if (event.kind != Event::Kind::kTimeout) {
    ended_ = event;
    endedAt_ = Clock::now();
  }
  return !ended_;
}

bool Watch::sleepWatchingConnection(Clock::time_point until) {
  for (;;) {
    // An idle HTTP/1.1 connection gets nothing until the next request but
    // its close.
    pollfd waits[] = {{signals_, POLLIN, 0}, {idleSocket_, POLLIN | POLLRDHUP, 0}};
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    const int ready = ::poll(waits, 2, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (ready > 0 && waits[1].revents != 0) {
      idleSocket_ = -1;
      dropped_ = true;
      // At most a look a second, whatever the agent does with its connections.
      nextLook_ = std::max(Clock::now(), droppedAt_ + seconds(1));
      droppedAt_ = Clock::now();
    }
    // What has come is taken as nextEvent takes it; a signal that is no
    // stop is passed on, and the wait goes on.
    const Event event = nextEvent(child_, Clock::now(), run_.stop.signals);
    if (event.kind != Event::Kind::kTimeout) {
      ended_ = event;
      endedAt_ = Clock::now();
      return false;
    }
    if (idleSocket_ < 0 || Clock::now() >= until || (ready < 0 && errno != EINTR)) return true;
  }
}

Event Watch::run() {
  for (;;) {
    if (!passIfDue()) return *ended_;
    if (lostByPass_) {
      lostByPass_ = false;
      // Where no look is held, one look first says how it was lost.
      if (watching_ && passesWatch()) {
        if (!look(true)) return *ended_;
        continue;
      }
      log_.warning(lines_.checkGone());
      if (!registerAgain(policy_.contactLost())) return *ended_;
      continue;
    }
    if (watching_ && Clock::now() >= nextLook_) {
      if (!look()) return *ended_;
      continue;
    }
    if (!watching_ && !schedule_) return nextEvent(child_, std::nullopt, run_.stop.signals);
    // Until the next look or pass, whichever is due first.
    const Clock::time_point next = !watching_   ? schedule_->dueAt()
                                   : !schedule_ ? nextLook_
                                                : std::min(nextLook_, schedule_->dueAt());
    if (!sleep(std::chrono::duration_cast<milliseconds>(next - Clock::now()), true)) return *ended_;
  }
}

}  // namespace

Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                     ClientSource& source, int signalFd, TransferSet& connections) {
  if (!run.watch.on && run.heartbeat.empty()) return nextEvent(child, std::nullopt, run.stop.signals);
  const auto files = source.client();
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
  Watch watch(run, secrets, log, child, registration, source, std::move(*service), std::move(passes), signalFd,
              connections);
  return watch.run();
}
