// SPDX-License-Identifier: Apache-2.0
// Each attempt waits in the rounds of an event loop beside the signal
// descriptor, so that a stop or the service's end is seen at once, never
// after an attempt's bound.
#include "probe/probe_attempt.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/easy_options.h"
#include "agent/transfer_set.h"
#include "base/duration.h"
#include "base/event_loop.h"
#include "base/one_line.h"
#include "base/read_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kShownValueBytes = 200;

/// A socket that closes with its scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

ProbeResult failed(std::string why) {
  return {.kind = ProbeResult::Kind::kFailed, .failure = std::move(why), .event = {}};
}
ProbeResult interrupted(const Event& event) {
  return {.kind = ProbeResult::Kind::kInterrupted, .failure = {}, .event = event};
}

/// The signal descriptor as a client of one attempt's loop: what comes is
/// taken as nextEvent takes it (the end of the probe's own program noted in
/// `other`), and an event that ends the wait is kept. Without a
/// descriptor, a look after each round, which is then 100 ms at most.
class AttemptSignals {
 public:
  AttemptSignals(EventLoop& loop, const ProbeWake& wake, OtherChild* other) : loop_(loop), wake_(wake), other_(other) {
    if (wake_.signalFd >= 0) loop_.watch(wake_.signalFd, POLLIN, [this](short) { look(); });
  }
  ~AttemptSignals() {
    if (wake_.signalFd >= 0) loop_.unwatch(wake_.signalFd);
  }
  AttemptSignals(const AttemptSignals&) = delete;
  AttemptSignals& operator=(const AttemptSignals&) = delete;

  /// One round of the loop, until `until` at the latest.
  void round(Clock::time_point until) {
    loop_.round(wake_.signalFd >= 0 ? until : std::min(until, Clock::now() + milliseconds(100)));
    if (wake_.signalFd < 0) look();
  }
  std::optional<Event> event;  ///< a stop signal or the service's end

 private:
  void look() {
    if (event) return;
    const Event came = nextEvent(wake_.child, Clock::now(), *wake_.stops, other_);
    if (came.kind != Event::Kind::kTimeout) event = came;
  }
  EventLoop& loop_;
  const ProbeWake& wake_;
  OtherChild* other_;
};

ProbeResult attemptTcp(const Probe& probe, Clock::time_point until, milliseconds bound, const ProbeWake& wake) {
  const std::string where = probe.text().substr(4);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const bool six = inet_pton(AF_INET6, probe.host.c_str(), &v6.sin6_addr) == 1;
  if (six) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(probe.port);
  } else {
    (void)inet_pton(AF_INET, probe.host.c_str(), &v4.sin_addr);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(probe.port);
  }
  Socket socket_{socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket_.fd < 0) return failed("connect to " + where + ": " + systemReason(errno));
  const auto* address = six ? reinterpret_cast<const sockaddr*>(&v6) : reinterpret_cast<const sockaddr*>(&v4);
  if (connect(socket_.fd, address, six ? sizeof v6 : sizeof v4) == 0) return {};
  if (errno != EINPROGRESS) return failed("connect to " + where + ": " + systemReason(errno));
  Event event;
  const Waited waited = waitForDescriptor(socket_.fd, POLLOUT, until, wake, event);
  if (waited == Waited::kInterrupted) return interrupted(event);
  if (waited == Waited::kTimeout) return failed("connect to " + where + ": no answer within " + pauseText(bound));
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(socket_.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return failed("connect to " + where + ": " + systemReason(error));
  return {};
}

/// The head is all that an answer needs: the body is not read.
size_t refuseBody(char*, size_t, size_t, void*) { return 0; }

ProbeResult attemptHttp(const Probe& probe, Clock::time_point until, milliseconds bound, const ProbeWake& wake) {
  const std::string where = "GET " + inQuotes(probe.url, kShownValueBytes);
  // The transfer's sockets and timer are clients of the attempt's loop,
  // beside the signal descriptor.
  EventLoop loop;
  auto transfers = TransferSet::open(&loop);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!transfers || !easy) return failed(where + ": cannot set up the transfer");
  CURLM* multi = (*transfers)->multi();
  char error[CURL_ERROR_SIZE] = {};
  EasyOptions options(easy.get());
  // The service's own endpoint: reached directly, whatever the proxy
  // settings say, and not verified (no certificate of a local endpoint
  // names its loopback address).
  options.set(CURLOPT_URL, probe.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_SSL_VERIFYPEER, 0L)
      .set(CURLOPT_SSL_VERIFYHOST, 0L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_FORBID_REUSE, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()))
      .set(CURLOPT_ERRORBUFFER, error)
      .set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(refuseBody))
      .set(CURLOPT_USERAGENT, "register-service");
  if (const auto set = options.result(); !set) return failed(where + ": " + set.error());
  if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) return failed(where + ": cannot start the transfer");
  AttemptSignals signals(loop, wake, nullptr);
  std::optional<CURLcode> done;
  while (!done) {
    if ((done = (*transfers)->takeEnd(easy.get()))) break;
    if (Clock::now() >= until) done = CURLE_OPERATION_TIMEDOUT;
    if (done) break;
    signals.round(until);
    if (signals.event) {
      (void)curl_multi_remove_handle(multi, easy.get());
      return interrupted(*signals.event);
    }
  }
  long status = 0;
  (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  (void)curl_multi_remove_handle(multi, easy.get());
  if (status >= 200 && status < 400) return {};
  if (status > 0) return failed(where + ": answered with status " + std::to_string(status));
  if (*done == CURLE_OPERATION_TIMEDOUT) return failed(where + ": no answer within " + pauseText(bound));
  return failed(where + ": " + (*error != '\0' ? std::string(error) : std::string(curl_easy_strerror(*done))));
}

ProbeResult attemptExec(const Probe& probe, Clock::time_point until, milliseconds bound, const ProbeWake& wake) {
  const std::string shown = inQuotes(probe.argv[0], kShownProgramBytes);
  std::vector<char*> argv;
  for (const std::string& arg : probe.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Not the service's other descriptors: a probe holds no listening socket.
  static const Descriptors kStandard{0, 1, 2};
  const auto started = startChild(probe.argv[0], argv.data(), kStandard, false);
  if (!started) return failed(started.error().text);
  OtherChild program{.pid = *started, .waitStatus = std::nullopt};
  Event event;
  Waited waited = Waited::kTimeout;
  while (!program.waitStatus) {
    waited = waitForDescriptor(-1, 0, until, wake, event, &program);
    if (waited != Waited::kReady) break;
  }
  if (!program.waitStatus) {
    // Past its bound, or no longer wanted: the program and whatever it
    // started go, and it is reaped here, so that no zombie is left.
    (void)kill(-program.pid, SIGKILL);
    int status = 0;
    while (waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (waited == Waited::kInterrupted) return interrupted(event);
    return failed(shown + " did not end within " + pauseText(bound) + ": killed");
  }
  if (waited == Waited::kInterrupted) return interrupted(event);
  if (WIFEXITED(*program.waitStatus) && WEXITSTATUS(*program.waitStatus) == 0) return {};
  return failed(shown + " " + endText(*program.waitStatus));
}

}  // namespace

Waited waitForDescriptor(int fd, short events, Clock::time_point until, const ProbeWake& wake, Event& interrupted,
                         OtherChild* other) {
  EventLoop loop;
  AttemptSignals signals(loop, wake, other);
  bool ready = false;
  if (fd >= 0) loop.watch(fd, events, [&ready](short) { ready = true; });
  for (;;) {
    signals.round(until);
    if (signals.event) {
      interrupted = *signals.event;
      return Waited::kInterrupted;
    }
    if (other != nullptr && other->waitStatus) return Waited::kReady;
    if (ready) return Waited::kReady;
    if (Clock::now() >= until) return Waited::kTimeout;
  }
}

ProbeResult attemptProbe(const Probe& probe, milliseconds bound, const ProbeWake& wake) {
  const auto until = Clock::now() + bound;
  switch (probe.form) {
    case Probe::Form::kTcp:
      return attemptTcp(probe, until, bound, wake);
    case Probe::Form::kHttp:
      return attemptHttp(probe, until, bound, wake);
    case Probe::Form::kExec:
      return attemptExec(probe, until, bound, wake);
    case Probe::Form::kNotify:
      break;
  }
  return failed("a notify probe has no attempts");
}
