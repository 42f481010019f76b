// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

/// The machine's own address as the name service knows it: the first address
/// found for the host name, in its standard text form. Falls back to the host
/// name itself when it does not resolve, and to "" when there is no host
/// name. Never fails and never logs.
[[nodiscard]] std::string getIP();

/// Why `ip`, as getIP gave it, is probably not an address that the agent's
/// clients can reach: a loopback address (a stock host name resolves to
/// 127.0.1.1), or the host name itself, or nothing, when no address was
/// found. Empty when it is some other address.
[[nodiscard]] std::string doubtfulAddress(std::string_view ip);

/// An address in its standard text form: dotted decimal for IPv4 and for
/// IPv4-mapped IPv6, RFC 5952 for the rest of IPv6, without brackets or zone.
[[nodiscard]] std::string addressText(const sockaddr& address);
/// The same of an address given by its family and its bytes (4 or 16, in
/// network order).
[[nodiscard]] std::string addressText(int family, const void* bytes);
