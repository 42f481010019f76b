// SPDX-License-Identifier: Apache-2.0
#include "address/host_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/event_loop.h"
#include "base/one_line.h"

namespace {

std::string hostName() {
  // Room for the longest name the kernel allows and its terminating NUL:
  // with less, a name of exactly HOST_NAME_MAX bytes fails the query.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return {};
  name.back() = '\0';
  return name.data();
}

std::string ipv4Text(const void* address) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, address, text, sizeof text) ? text : "";
}

/// RFC 5952: lower-case hex without leading zeros, and the longest run of two
/// or more zero groups (the first, on a tie) written as "::". Written here
/// rather than taken from inet_ntop, which prints the deprecated
/// IPv4-compatible range (::a.b.c.d) in dotted form.
std::string ipv6Text(const in6_addr& address) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<unsigned>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);

  size_t bestStart = groups.size(), bestLength = 0;
  for (size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i >= 2 && end - i > bestLength) {
      bestStart = i;
      bestLength = end - i;
    }
    i = end;
  }

  std::string text;
  char group[8];
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::string addressText(int family, const void* bytes) {
  if (family == AF_INET) return ipv4Text(bytes);
  if (family != AF_INET6) return {};
  in6_addr v6;
  std::memcpy(&v6, bytes, sizeof v6);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ipv4Text(&v6.s6_addr[12]);
  return ipv6Text(v6);
}

std::string addressText(const sockaddr& address) {
  // Copied out by the family's own layout.
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    return addressText(AF_INET, &v4.sin_addr);
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    return addressText(AF_INET6, &v6.sin6_addr);
  }
  return {};
}

namespace {

using AddressList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

/// How often a stop is asked for where nothing wakes the wait for it.
constexpr std::chrono::milliseconds kUnwokenStep{50};

AddressList lookUp(const std::string& host) {
  // Both families, no AI_ADDRCONFIG: the first answer is taken whatever it
  // is, in the order that the system's resolver configuration gives.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return AddressList(nullptr);
  return AddressList(found);
}

/// A lookup in a thread of its own, so that the run can leave it at its
/// bound: the resolver's own time-outs (resolv.conf may make them minutes)
/// are not the run's. An abandoned thread finishes into the state that it
/// shares, or dies with the process. Its end is told through `ended`, so
/// that the wait is the rounds of a loop beside the run's signal descriptor.
struct PendingLookup {
  std::mutex mutex;
  std::optional<AddressList> found;
  int ended[2] = {-1, -1};  ///< a pipe: the thread writes a byte when it is done
  ~PendingLookup() {
    for (const int fd : ended)
      if (fd >= 0) close(fd);
  }
};

std::optional<AddressList> lookUpWithin(const std::string& host, const LookupBound& bound) {
  auto pending = std::make_shared<PendingLookup>();
  if (pipe2(pending->ended, O_CLOEXEC | O_NONBLOCK) != 0) return lookUp(host);
  try {
    std::thread([pending, host] {
      AddressList found = lookUp(host);
      const std::lock_guard lock(pending->mutex);
      pending->found = std::move(found);
      (void)!write(pending->ended[1], "", 1);
    }).detach();
  } catch (const std::system_error&) {
    return lookUp(host);  // no thread to be had: the lookup as it always was
  }
  const auto done = [&] {
    const std::lock_guard lock(pending->mutex);
    return pending->found.has_value();
  };
  // The thread's pipe and the signal descriptor, clients of one loop.
  EventLoop loop;
  loop.watch(pending->ended[0], POLLIN, [](short) {});
  if (bound.wakeFd >= 0) loop.watch(bound.wakeFd, POLLIN, [](short) {});
  for (;;) {
    if (done()) {
      const std::lock_guard lock(pending->mutex);
      return std::move(*pending->found);
    }
    if (bound.stopCame && bound.stopCame()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (bound.until && now >= *bound.until) return std::nullopt;
    // Without a descriptor that a stop makes readable, in short steps.
    const bool woken = bound.wakeFd >= 0 || !bound.stopCame;
    std::optional<std::chrono::steady_clock::time_point> wake = bound.until;
    if (!woken) wake = std::min(bound.until.value_or(now + kUnwokenStep), now + kUnwokenStep);
    loop.round(wake);
  }
}

}  // namespace

HostAddress findHostAddress(const LookupBound& bound) {
  const std::string host = hostName();
  std::optional<AddressList> list;
  if (bound.until || bound.stopCame)
    list = lookUpWithin(host, bound);
  else
    list = lookUp(host);
  if (!list) return {host, false, true};
  if (!*list) return {host, false, false};
  const std::string text = addressText(*(*list)->ai_addr);
  if (text.empty()) return {host, false, false};
  return {text, true, false};
}

std::string getIP() { return findHostAddress().ip; }

std::string unresolvedText(const HostAddress& address) {
  if (address.resolved) return {};
  if (address.ip.empty()) return "nothing, since the host has no name to resolve";
  return "the host name " + inQuotes(address.ip) +
         (address.timedOut ? ", since its lookup did not end in time" : ", since it resolves to no address");
}

bool isLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string doubtfulAddress(const HostAddress& address) {
  const std::string& text = address.ip;
  if (!address.resolved)
    return "__IP__ is filled with " + unresolvedText(address) +
           (text.empty() ? "" : ", and the agent's clients may not resolve it either") + std::string(kIpFromFix);
  if (!isLoopbackAddress(text)) return {};
  return "__IP__ is filled with " + text +
         ", a loopback address to which the host name resolves, which the agent's clients cannot reach" +
         std::string(kIpFromFix);
}
