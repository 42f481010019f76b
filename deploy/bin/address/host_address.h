// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/// Whether `address` (IPv4, or IPv6 without brackets) is a loopback
/// address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
[[nodiscard]] bool isLoopbackAddress(std::string_view address);

/// The machine's own address as the name service knows it: the first address
/// found for the host name, in its standard text form. Falls back to the host
/// name itself when it does not resolve, and to "" when there is no host
/// name. Never fails and never logs.
[[nodiscard]] std::string getIP();

/// How long the lookup of the host's own name may take: until `until`, and
/// not past a stop that `stopCame` reports, asked whenever `wakeFd` (a
/// signal descriptor) is readable; without one, every 50 ms. With neither,
/// as long as the system's resolver takes, as getIP waits.
struct LookupBound {
  std::optional<std::chrono::steady_clock::time_point> until{};
  std::function<bool()> stopCame{};
  int wakeFd = -1;
};

/// What getIP gives, and whether the name service gave it: false where the
/// result is the host name or nothing, because nothing resolved or the
/// lookup was abandoned at its bound.
struct HostAddress {
  std::string ip;
  bool resolved = false;
  bool timedOut = false;  ///< abandoned at the bound or for a stop
};
[[nodiscard]] HostAddress findHostAddress(const LookupBound& bound = {});

/// What `address` is when nothing resolved: "the host name "web-1", since
/// it resolves to no address", "nothing, since the host has no name to
/// resolve". Empty when the name service gave it.
[[nodiscard]] std::string unresolvedText(const HostAddress& address);

/// What a line about a doubtful address says to do.
inline constexpr std::string_view kIpFromFix =
    ": set API_REGISTRY_IP_FROM to the address, interface or prefix to register";

/// Why `address`, as findHostAddress gave it, is probably not an address that
/// the agent's clients can reach: a loopback address (a stock host name
/// resolves to 127.0.1.1), or the host name itself, or nothing, when no
/// address was found. Empty when it is some other address.
[[nodiscard]] std::string doubtfulAddress(const HostAddress& address);

/// An address in its standard text form: dotted decimal for IPv4 and for
/// IPv4-mapped IPv6, RFC 5952 for the rest of IPv6, without brackets or zone.
[[nodiscard]] std::string addressText(const sockaddr& address);
/// The same of an address given by its family and its bytes (4 or 16, in
/// network order).
[[nodiscard]] std::string addressText(int family, const void* bytes);
