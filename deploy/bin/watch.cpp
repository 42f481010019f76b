// SPDX-License-Identifier: Apache-2.0
// The middle of a registration's life: an agent that restarts without its
// data forgets every service registered through its API, and nothing tells
// the service. The watch asks the agent to hold a look at the registration
// until it changes, and registers it again when it is gone.
#include "watch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "attempts.h"
#include "duration.h"
#include "endpoint.h"
#include "one_line.h"
#include "transfer.h"
#include "url.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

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
        const std::function<void()>& refresh, ClientFiles files, Endpoint service)
      : run_(run),
        secrets_(secrets),
        log_(log),
        child_(child),
        registration_(registration),
        refresh_(refresh),
        files_(std::move(files)),
        service_(std::move(service)),
        signals_(signalDescriptor()) {}
  ~Watch() {
    if (signals_ >= 0) close(signals_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Event run();

 private:
  /// One look at the registration; `hash` empty: answered at once.
  std::expected<Response, SendFailure> look(const std::string& hash);
  /// What happened to the look, as a step of the watch: none to go on.
  bool registerAgain();
  /// Sleeps `pause` (a stop or the service's end cuts it short); false then.
  bool sleep(milliseconds pause);
  /// The pause after the agent did not answer: 1 s doubling to 30 s, a
  /// quarter either way at random.
  milliseconds nextPause();
  [[nodiscard]] Client client() const {
    return Client{run_.client, files_.identity ? &*files_.identity : nullptr, secrets_, files_.caFileContent};
  }
  /// The loop's own stop check: takes what has come, and notes an end.
  bool ended() {
    if (!ended_) {
      const Event event = nextEvent(child_, Clock::now(), run_.stop.signals);
      if (event.kind != Event::Kind::kTimeout) ended_ = event;
    }
    return ended_.has_value();
  }
  /// Runs the rest of the service's life without the watch.
  Event without() { return ended_ ? *ended_ : nextEvent(child_, std::nullopt, run_.stop.signals); }

  Run& run_;
  Secrets& secrets_;
  const Log& log_;
  pid_t child_;
  const Request& registration_;
  const std::function<void()>& refresh_;
  ClientFiles files_;
  Endpoint service_;
  int signals_;
  std::unique_ptr<Transfer> kept_;
  std::optional<Event> ended_;
  Budget budget_;
  milliseconds pause_{0};
  bool lostContact_ = false;
  std::minstd_rand random_{std::random_device{}()};
};

std::expected<Response, SendFailure> Watch::look(const std::string& hash) {
  refresh_();
  std::string url = service_.url;
  if (!hash.empty()) {
    const auto wait = std::chrono::duration_cast<seconds>(run_.watch.wait).count();
    url.append(url.find('?') == std::string::npos ? "?" : "&").append("hash=").append(queryValue(hash));
    url.append("&wait=").append(std::to_string(wait)).append("s");
  }
  Request request{std::move(url), Bytes(), false, run_.service.id};
  request.get = true;
  // The agent holds the look for the wait, plus up to a sixteenth of it.
  const milliseconds bound = hash.empty() ? kExchangeTimeout : run_.watch.wait + run_.watch.wait / 16 + seconds(30);
  return sendRequest(
      request, client(),
      {.stopRequested = [this] { return ended(); }, .exchange = bound, .wakeFd = signals_, .kept = &kept_});
}

bool Watch::registerAgain() {
  if (!sleep(std::chrono::duration_cast<milliseconds>(budget_.nextAt() - Clock::now()))) return false;
  if (budget_.count())
    log_.line("Service " + inQuotes(run_.service.id) +
              " was registered again 3 times within 10 minutes: a check that stays critical past its "
              "DeregisterCriticalServiceAfter makes the agent remove it each time");
  refresh_();
  const auto registered =
      sendRequest(registration_, client(), {.stopRequested = [this] { return ended(); }, .wakeFd = signals_});
  if (ended_) return false;
  if (!registered) {
    log_.line(registered.error().text);
    return sleep(nextPause());
  }
  log_.line("Successfully registered");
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
  const std::string quoted = inQuotes(run_.service.id);
  const std::string goesOn = "; the watch ends, and the service runs on";
  std::string hash;
  for (;;) {
    const auto answer = look(hash);
    if (ended_) return *ended_;
    if (answer && lostContact_) log_.line("The agent answers again");
    if (answer || (answer.error().status != 0 && answer.error().status < 500 && answer.error().status != 429)) {
      lostContact_ = false;
      pause_ = milliseconds(0);
    }
    if (answer && answer->status == 404) {
      log_.line("Service " + quoted + " is no longer registered with the agent: registering again");
      if (!registerAgain()) return without();
      hash.clear();
      continue;
    }
    if (answer) {
      // An agent too old to hold the look answers each at once.
      if (answer->contentHash.empty()) {
        log_.line("The agent's answer to the watch of " + quoted +
                  " has no X-Consul-ContentHash: it cannot hold a look" + goesOn);
        return without();
      }
      hash = answer->contentHash;
      continue;
    }
    const long status = answer.error().status;
    if (status == 401 || status == 403) {
      log_.line(answer.error().text + ": the token needs read access to the service" + goesOn);
      return without();
    }
    if (status != 0 && status < 500 && status != 429) {
      log_.line(answer.error().text + goesOn);
      return without();
    }
    // Not answered: the agent restarts, or is away. Said once.
    const milliseconds pause = nextPause();
    if (!lostContact_)
      log_.line("Lost contact with the agent: " + answer.error().text + "; watching again in " + pauseText(pause));
    lostContact_ = true;
    hash.clear();
    if (!sleep(pause)) return *ended_;
  }
}

}  // namespace

Event keepRegistered(Run& run, Secrets& secrets, const Log& log, pid_t child, const Request& registration,
                     const std::function<void()>& refresh) {
  if (!run.watch.on) return nextEvent(child, std::nullopt, run.stop.signals);
  auto files = loadClientFiles(run.client);
  auto service = agentEndpoint(run.agent, serviceTarget(run.service), secrets);
  if (!files || !service) {
    log.line((!files ? files.error() : service.error()) + "; the registration is not watched");
    return nextEvent(child, std::nullopt, run.stop.signals);
  }
  Watch watch(run, secrets, log, child, registration, refresh, std::move(*files), std::move(*service));
  return watch.run();
}
