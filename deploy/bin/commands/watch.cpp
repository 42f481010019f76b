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
#include "base/duration.h"
#include "base/event_loop.h"
#include "base/one_line.h"
#include "base/process_guard.h"
#include "commands/heartbeat.h"
#include "commands/kept_connection.h"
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
  Watch(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration, ClientSource& source,
        Endpoint service, std::vector<Endpoint> passes, int signalFd, TransferSet& connections, const WatchPeers& peers)
      : run_(run),
        log_(log),
        lines_(run.service.id),
        registration_(registration),
        source_(source),
        service_(std::move(service)),
        loop_(connections.loop()),
        signals_(loop_, signalFd, child, run.stop.signals, [this](const Event& event) { note(event); }),
        // With a heartbeat, each look is answered by the next pass.
        lookWait_(passes.empty() ? run.watch.wait : std::min(run.watch.wait, heartbeatInterval(run))),
        set_(&connections),
        watchKept_(connections.kept(TransferSet::Use::kLook)),
        policy_(lookWait_),
        send_(peers.send ? peers.send : Heartbeat::Send(sendRequest)),
        chance_(peers.chance) {
    if (!passes.empty()) heartbeat_.emplace(run, secrets, log, child, std::move(passes), 1 - jitter(), now());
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
  /// API_REGISTRY_WATCH=poll, nor where the passes watch.
  [[nodiscard]] bool holdsLooks() const { return !run_.watch.poll && !passesWatch(); }
  /// Over HTTP/1.1 with the heartbeat, no look is held: it would keep a
  /// connection of its own beside the passes', which find a lost
  /// registration themselves (the agent's "Unknown check ID"). The watch
  /// then looks once, to confirm, and else only after a look that failed,
  /// or when the agent closes the passes' idle connection. Over HTTP/2 the
  /// held look is a stream of the passes' connection.
  [[nodiscard]] bool passesWatch() const { return heartbeat_ && kept_.overHttp1() && !run_.watch.poll; }
  /// Says what a step of the policy asks for, and takes its next look.
  void follow(const LookPolicy::Step& step, const SendFailure* failure = nullptr);
  /// The heartbeat's passes, one round, when they are due; a check that
  /// the agent does not know is noted in lostByPass_.
  bool passIfDue();
  /// The registration sent again: at once after lost contact (the agent
  /// restarted), else within the budget.
  bool registerAgain(bool afterLostContact);
  /// Sleeps `pause` (a stop or the service's end cuts it short); false then.
  /// `untilDropped`: the loop's wait, which also watches the passes' idle
  /// connection where they watch: the agent closes it when it stops or
  /// restarts, and a look at once finds out which, rather than the next
  /// pass a third of a TTL later.
  bool sleep(milliseconds pause, bool untilDropped = false);
  double jitter() { return chance_ ? chance_() : std::uniform_real_distribution<double>(0, 1)(random_); }
  [[nodiscard]] Clock::time_point now() const { return loop_.now(); }
  /// What the service manager is told while all is well.
  [[nodiscard]] std::string registeredStatus() const { return "Registered " + inQuotes(run_.service.id); }
  /// What the next request presents: keepRegistered made the first read,
  /// after which the source keeps what it read last.
  [[nodiscard]] Client client() { return *source_.client(); }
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
  const Log& log_;
  WatchLines lines_;
  const Request& registration_;
  ClientSource& source_;
  Endpoint service_;
  std::optional<Heartbeat> heartbeat_;
  /// The run's one wait: the signal descriptor, the transfers' sockets and timer.
  EventLoop& loop_;
  /// The signal descriptor as the loop's client: an end noted at once, and
  /// a transfer's stop check reads the note.
  SignalClient signals_;
  milliseconds lookWait_;
  std::string hash_;  ///< of the last answer; empty: the next look is answered at once
  // The supervisor's, which outlive the watch: the stop's requests ride
  // their connections.
  TransferSet* set_;
  std::unique_ptr<Transfer>& watchKept_;
  KeptConnection kept_;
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

bool Watch::look(bool confirming) {
  const bool held = !hash_.empty() && holdsLooks();
  const Request request{
      .url = lookUrl(service_.url, held ? hash_ : std::string(), lookWait_), .serviceId = run_.service.id, .get = true};
  // The heartbeat's passes run beside the look, each at its tick.
  const auto start = now();
  const auto answer = send_(request, client(),
                            {.stopCame = stop_,
                             .exchange = lookBound(held, lookWait_),
                             .wakeFd = signals_.fd(),
                             .kept = &watchKept_,
                             .shared = set_,
                             .yieldAt = heartbeat_ ? std::optional(heartbeat_->dueAt()) : std::nullopt,
                             .yield = &yield_});
  kept_.note(watchKept_);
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
  const bool restarted = kept_.restarted(held, confirming, answer->newConnection) || policy_.contactLost();
  follow(policy_.answered(start, now(), held ? hash_ : std::string(), answer->contentHash, jitter(),
                          answer->unknownService));
  if (run_.watch.poll && !answer->unknownService) nextLook_ = std::max(nextLook_, now() + kPollEvery);
  if (answer->unknownService) {
    log_.warning(confirming ? lines_.checkGone() : lines_.gone());
    return registerAgain(restarted);
  }
  hash_ = answer->contentHash;
  // Where the passes watch, the next look is the one that they ask for.
  if (passesWatch()) nextLook_ = Clock::time_point::max();
  if (const std::string drifted = drift_.fields(hash_, registration_.body.view(), answer->body); !drifted.empty())
    log_.warning(lines_.drift(drifted));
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
  if (!heartbeat_) return true;
  const Client sent = client();
  const bool answeredBefore = kept_.known();
  const Heartbeat::Round round = heartbeat_->passIfDue(
      {.client = sent, .set = *set_, .stopCame = stop_, .signalFd = signals_.fd(), .send = send_, .loop = loop_});
  kept_.note(set_->kept(TransferSet::Use::kPass));
  if (round.ended) note(*round.ended);
  if (ended_) return false;
  if (round.contactLost) policy_.lostContact();
  lostByPass_ = round.lost;
  if (round.lost) kept_.lostByPass(answeredBefore && round.lostOnNewConnection);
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
  // A stop that comes while the PUT is under way waits for its answer, up to
  // half the stop's bound: a PUT abandoned once it reached the agent could
  // land after the deregistration and leave the service registered. The
  // transfer then asks every second, since the signal has been taken.
  const milliseconds grace = run_.stop.timeout / 2;
  const auto registered = send_(registration_, client(),
                                {.stopCame = [this, grace] { return stopCame() && now() >= endedAt_ + grace; },
                                 // On the watch's own connection where it is free: one past
                                 // the agent's per-client limit would be refused.
                                 .kept = &set_->kept(TransferSet::Use::kRegistration),
                                 .shared = set_});
  kept_.note(set_->kept(TransferSet::Use::kRegistration));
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

bool Watch::sleep(milliseconds pause, bool untilDropped) {
  if (ended_) return false;
  bool closed = false;
  const bool watchingIdle = untilDropped && run_.watch.on && passesWatch() && signals_.fd() >= 0 &&
                            kept_.watchIdle(loop_, [this, &closed](Clock::time_point lookAt) {
                              closed = true;
                              nextLook_ = lookAt;
                            });
  signals_.waitUntil(now() + std::max(pause, milliseconds(0)),
                     [this, &closed] { return ended_.has_value() || closed; });
  if (watchingIdle) kept_.unwatchIdle(loop_);
  return !ended_;
}

Event Watch::run() {
  for (;;) {
    if (!passIfDue()) return *ended_;
    if (lostByPass_) {
      lostByPass_ = false;
      // Where no look is held, one look first says how it was lost.
      if (run_.watch.on && passesWatch()) {
        if (!look(true)) return *ended_;
        continue;
      }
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
    if (!sleep(std::chrono::duration_cast<milliseconds>(next - now()), true)) return *ended_;
  }
}

}  // namespace

Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                     ClientSource& source, int signalFd, TransferSet* connections, const WatchPeers& peers) {
  if (connections == nullptr) return nextEvent(child, std::nullopt, run.stop.signals);
  const auto files = source.client();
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
  Watch watch(run, secrets, log, child, registration, source, std::move(*service), std::move(*passes), signalFd,
              *connections, peers);
  return watch.run();
}
