// SPDX-License-Identifier: Apache-2.0
// Each attempt waits in one poll beside the signal descriptor, so that a
// stop or the service's end is seen at once, never after an attempt's bound.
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
#include "base/duration.h"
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
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!multi || !easy) return failed(where + ": cannot set up the transfer");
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
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return failed(where + ": cannot start the transfer");
  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    (void)curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
      if (message->msg == CURLMSG_DONE) done = message->data.result;
    if (done) break;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left <= milliseconds(0)) done = CURLE_OPERATION_TIMEDOUT;
    if (done) break;
    curl_waitfd woken{wake.signalFd, CURL_WAIT_POLLIN, 0};
    const bool withSignals = wake.signalFd >= 0;
    (void)curl_multi_poll(multi.get(), withSignals ? &woken : nullptr, withSignals ? 1 : 0,
                          static_cast<int>(std::min<long long>(left.count() + 1, withSignals ? left.count() + 1 : 100)),
                          nullptr);
    if (!withSignals || (woken.revents & CURL_WAIT_POLLIN) != 0) {
      const Event event = nextEvent(wake.child, Clock::now(), *wake.stops);
      if (event.kind != Event::Kind::kTimeout) {
        (void)curl_multi_remove_handle(multi.get(), easy.get());
        return interrupted(event);
      }
    }
  }
  long status = 0;
  (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  (void)curl_multi_remove_handle(multi.get(), easy.get());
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
  for (;;) {
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (fd >= 0) fds[count++] = {fd, events, 0};
    const nfds_t signalsAt = count;
    if (wake.signalFd >= 0) fds[count++] = {wake.signalFd, POLLIN, 0};
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    const long long timeout =
        std::max<long long>(0, wake.signalFd >= 0 ? left.count() : std::min<long long>(left.count(), 100));
    const int got = poll(fds, count, static_cast<int>(std::min<long long>(timeout, 1 << 30)));
    if (got < 0 && errno != EINTR) return Waited::kTimeout;
    if (wake.signalFd < 0 || (fds[signalsAt].revents & POLLIN) != 0) {
      const Event event = nextEvent(wake.child, Clock::now(), *wake.stops, other);
      if (event.kind != Event::Kind::kTimeout) {
        interrupted = event;
        return Waited::kInterrupted;
      }
    }
    if (other != nullptr && other->waitStatus) return Waited::kReady;
    if (fd >= 0 && fds[0].revents != 0) return Waited::kReady;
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
