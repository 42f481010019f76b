// SPDX-License-Identifier: Apache-2.0
// The middle of a registration's life: an agent that restarts without its
// data forgets every service registered through its API, and nothing tells
// the service. The watch asks the agent to hold a look at the registration
// until it changes, and registers it again when it is gone. It never gives
// up while the service runs: only the stop and the service's own end end it.
#include "commands/watch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/endpoint.h"
#include "agent/transfer.h"
#include "agent/url.h"
#include "base/duration.h"
#include "base/event_loop.h"
#include "base/one_line.h"
#include "commands/heartbeat.h"
#include "commands/watch_lines.h"
#include "registration/drift.h"
#include "registration/look_policy.h"
#include "registration/reregistration_budget.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Watch {
 public:
  Watch(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
        const std::function<void()>& refresh, ClientFiles files, Endpoint service, std::vector<Endpoint> passes,
        int signalFd, const WatchPeers& peers)
      : run_(run),
        secrets_(secrets),
        log_(log),
        lines_(run.service.id),
        child_(child),
        registration_(registration),
        refresh_(refresh),
        files_(std::move(files)),
        service_(std::move(service)),
        loop_(peers.now ? peers.now : Clock::now, peers.wait ? peers.wait : EventLoop::Wait(::poll)),
        signals_(loop_, signalFd, child, run.stop.signals, [this](const Event& event) { note(event); }),
        // With a heartbeat, each look is answered by the next pass.
        lookWait_(passes.empty() ? run.watch.wait : std::min(run.watch.wait, heartbeatInterval(run))),
        policy_(lookWait_),
        send_(peers.send ? peers.send : Heartbeat::Send(sendRequest)),
        chance_(peers.chance) {
    if (!passes.empty()) heartbeat_.emplace(run, secrets, log, child, std::move(passes), 1 - jitter(), now());
    // Without a set (no memory for it), each request runs on its own.
    if (auto set = TransferSet::open(&loop_)) set_ = std::move(*set);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Event run();

 private:
  // Each step returns false once the service's run has ended (ended_).
  /// One look at the registration, and what its answer asks for; held by
  /// the agent once a hash is known.
  bool look();
  /// Says what a step of the policy asks for, and takes its next look.
  void follow(const LookPolicy::Step& step, const SendFailure* failure = nullptr);
  /// The heartbeat's passes, one round, when they are due; a check that
  /// the agent does not know is noted in lostByPass_.
  bool passIfDue();
  /// The registration sent again: at once after lost contact (the agent
  /// restarted), else within the budget.
  bool registerAgain(bool afterLostContact);
  /// Sleeps `pause` (a stop or the service's end cuts it short); false then.
  bool sleep(milliseconds pause);
  double jitter() { return chance_ ? chance_() : std::uniform_real_distribution<double>(0, 1)(random_); }
  [[nodiscard]] Clock::time_point now() const { return loop_.now(); }
  /// What the service manager is told while all is well.
  [[nodiscard]] std::string registeredStatus() const { return "Registered " + inQuotes(run_.service.id); }
  [[nodiscard]] Client client() const { return files_.client(run_.client, secrets_); }
  /// The stop check: takes what has come, and notes an end.
  bool stopCame() {
    if (!ended_) signals_.takeNow();
    return ended_.has_value();
  }
  /// Notes `event` as the end of the service's run; what comes from then
  /// on is the stop's, taken where it waits.
  void note(const Event& event) {
    if (event.kind == Event::Kind::kTimeout || ended_) return;
    ended_ = event;
    endedAt_ = now();
    signals_.leave();
  }

  Run& run_;
  Secrets& secrets_;
  const Log& log_;
  WatchLines lines_;
  pid_t child_;
  const Request& registration_;
  const std::function<void()>& refresh_;
  ClientFiles files_;
  Endpoint service_;
  std::optional<Heartbeat> heartbeat_;
  /// The one wait: the signal descriptor, the transfers' sockets and timer.
  EventLoop loop_;
  /// The signal descriptor as the loop's client: an end noted at once, and
  /// a transfer's stop check reads the note.
  SignalClient signals_;
  milliseconds lookWait_;
  std::string hash_;  ///< of the last answer; empty: the next look is answered at once
  std::unique_ptr<Transfer> watchKept_;
  // After the transfers, so that it goes first: closing its connections
  // still runs their TLS callbacks.
  std::unique_ptr<TransferSet> set_;
  /// As a transfer asks it: the loop's note, where the descriptor is its client.
  const StopCheck stop_ = [this] { return signals_.fd() >= 0 ? ended_.has_value() : stopCame(); };
  /// While a look is held, the passes run beside it when their tick comes.
  const Yield yield_ = [this]() -> std::optional<Clock::time_point> {
    if (!passIfDue() || lostByPass_) return std::nullopt;
    return heartbeat_->dueAt();
  };
  bool lostByPass_ = false;
  Clock::time_point nextLook_ = loop_.now();  ///< after a failed look: not before its pause
  std::optional<Event> ended_;
  Clock::time_point endedAt_;
  ReRegistrationBudget budget_;
  LookPolicy policy_;
  DriftOnce drift_;
  std::minstd_rand random_{std::random_device{}()};
  Heartbeat::Send send_;
  std::function<double()> chance_;
};

bool Watch::look() {
  std::string url = service_.url;
  // Under API_REGISTRY_WATCH=poll no look is held: each is answered at once.
  const bool held = !hash_.empty() && !run_.watch.poll;
  if (held) {
    url.append(url.find('?') == std::string::npos ? "?" : "&").append("hash=").append(queryValue(hash_));
    url.append("&wait=").append(agentWaitText(lookWait_));
  }
  const Request request{.url = std::move(url), .serviceId = run_.service.id, .get = true};
  refresh_();
  // The agent holds the look for the wait, plus up to a sixteenth of it.
  const milliseconds bound = held ? lookWait_ + lookWait_ / 16 + seconds(30) : milliseconds(kExchangeTimeout);
  // The heartbeat's passes run beside the look, each at its tick.
  const auto start = now();
  const auto answer = send_(request, client(),
                            {.stopCame = stop_,
                             .exchange = bound,
                             .wakeFd = signals_.fd(),
                             .kept = &watchKept_,
                             .shared = set_.get(),
                             .yieldAt = heartbeat_ ? std::optional(heartbeat_->dueAt()) : std::nullopt,
                             .yield = &yield_});
  if (ended_) return false;
  if (!answer && answer.error().stopped()) return true;  // a pass found the registration lost
  if (!answer) {
    hash_.clear();
    follow(policy_.failed(answer.error(), now(), jitter()), &answer.error());
    return true;
  }
  // A held look's connection that had to be made again, answered with the
  // agent's 404: the agent dropped the connection and came back without
  // its data, too quickly for a look to find it away. An operator's removal
  // answers the held look on its own connection.
  const bool restarted = policy_.contactLost() || (held && answer->newConnection);
  follow(policy_.answered(start, now(), held ? hash_ : std::string(), answer->contentHash, jitter(),
                          answer->status == 404));
  if (run_.watch.poll && answer->status != 404) nextLook_ = std::max(nextLook_, now() + kPollEvery);
  if (answer->status == 404) {
    log_.warning(lines_.gone());
    return registerAgain(restarted);
  }
  hash_ = answer->contentHash;
  if (const std::string drifted = drift_.fields(hash_, registration_.body.view(), answer->body); !drifted.empty())
    log_.warning(lines_.drift(drifted));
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
  if (!heartbeat_) return true;
  const Client sent = client();
  const Heartbeat::Round round = heartbeat_->passIfDue({.refresh = refresh_,
                                                        .client = sent,
                                                        .set = set_.get(),
                                                        .stopCame = stop_,
                                                        .signalFd = signals_.fd(),
                                                        .send = send_,
                                                        .loop = loop_});
  if (round.ended) note(*round.ended);
  if (ended_) return false;
  if (round.contactLost) policy_.lostContact();
  lostByPass_ = round.lost;
  return true;
}

bool Watch::registerAgain(bool afterLostContact) {
  hash_.clear();
  run_.notify.status("Registering " + inQuotes(run_.service.id) + " again: the agent had lost it", log_);
  // After lost contact the agent restarted: that is no removal to limit.
  if (!afterLostContact) {
    if (!sleep(std::chrono::duration_cast<milliseconds>(budget_.nextAt(now()) - now()))) return false;
    if (budget_.count(now())) log_.warning(lines_.reaper());
  }
  // An agent that comes back is not hit by every supervisor of the host in
  // the same millisecond.
  if (afterLostContact && !sleep(milliseconds(static_cast<long>(jitter() * 500)))) return false;
  policy_.registered();
  refresh_();
  // A stop that comes while the PUT is under way waits for its answer, up to
  // half the stop's bound: a PUT abandoned once it reached the agent could
  // land after the deregistration and leave the service registered. The
  // transfer then asks every second, since the signal has been taken.
  const milliseconds grace = run_.stop.timeout / 2;
  const auto registered = send_(registration_, client(),
                                {.stopCame = [this, grace] { return stopCame() && now() >= endedAt_ + grace; },
                                 // On the watch's own connection where it is free: one past
                                 // the agent's per-client limit would be refused.
                                 .shared = set_.get()});
  if (ended_) {
    // What the wait took is the stop's, and its requests have that less.
    run_.stopTimeSpent += std::chrono::duration_cast<milliseconds>(now() - endedAt_);
    if (registered) log_.line("Successfully registered");
    return false;
  }
  if (!registered) {
    // Said as it is; the next look finds the registration still gone.
    log_.error(registered.error().text);
    nextLook_ = policy_.failed(registered.error(), now(), jitter()).nextLook;
    return true;
  }
  log_.line("Successfully registered");
  run_.notify.status(registeredStatus(), log_);
  // The new checks start critical: passed at once.
  if (heartbeat_) heartbeat_->passNow(now());
  return true;
}

bool Watch::sleep(milliseconds pause) {
  if (!ended_) signals_.waitUntil(now() + std::max(pause, milliseconds(0)), [this] { return ended_.has_value(); });
  return !ended_;
}

Event Watch::run() {
  for (;;) {
    if (!passIfDue()) return *ended_;
    if (lostByPass_) {
      lostByPass_ = false;
      log_.warning(lines_.checkGone());
      if (!registerAgain(policy_.contactLost())) return *ended_;
      continue;
    }
    if (run_.watch.on && now() >= nextLook_) {
      if (!look()) return *ended_;
      continue;
    }
    // Until the next look or pass, whichever is due first.
    const Clock::time_point next = !heartbeat_      ? nextLook_
                                   : !run_.watch.on ? heartbeat_->dueAt()
                                                    : std::min(nextLook_, heartbeat_->dueAt());
    if (!sleep(std::chrono::duration_cast<milliseconds>(next - now()))) return *ended_;
  }
}

}  // namespace

Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                     const std::function<void()>& refresh, int signalFd, const WatchPeers& peers) {
  if (!run.watch.on && run.heartbeat.empty()) return nextEvent(child, std::nullopt, run.stop.signals);
  auto files = loadClientFiles(run.client);
  auto service = agentEndpoint(run.agent, serviceTarget(run.service), secrets);
  auto passes = heartbeatPasses(run, secrets, child);
  std::optional<std::string> failure = !passes    ? std::optional(passes.error())
                                       : !files   ? std::optional(files.error())
                                       : !service ? std::optional(service.error())
                                                  : std::nullopt;
  if (failure) {
    log.error(*failure + "; the registration is not kept");
    return nextEvent(child, std::nullopt, run.stop.signals);
  }
  Watch watch(run, secrets, log, child, registration, refresh, std::move(*files), std::move(*service),
              std::move(*passes), signalFd, peers);
  return watch.run();
}
