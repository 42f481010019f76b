// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <netinet/in.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// An IPv4 or IPv6 address as its family and bytes, with no socket address
/// type punned into another.
struct IpAddress {
  int family = AF_UNSPEC;                 ///< AF_INET, AF_INET6, or AF_UNSPEC: none
  std::array<unsigned char, 16> bytes{};  ///< the first 4 of an IPv4 address
  /// The address literal `text`, or none.
  [[nodiscard]] static std::optional<IpAddress> parse(const std::string& text);
  /// Its standard text form, as addressText writes it.
  [[nodiscard]] std::string text() const;
};

/// One address of one of the machine's interfaces; an interface without an
/// address is listed once with none (family AF_UNSPEC).
struct InterfaceAddress {
  std::string interface;
  IpAddress address{};
};

/// The machine's interfaces and their IPv4 and IPv6 addresses, in the
/// kernel's order (getifaddrs), or why they cannot be listed.
[[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> machineInterfaces();

/// API_REGISTRY_IP_FROM, read: an address literal, an interface name, or a
/// network prefix in CIDR form.
struct AddressSource {
  enum class Kind { kAddress, kInterface, kPrefix } kind = Kind::kAddress;
  std::string value;    ///< as the setting holds it
  IpAddress network{};  ///< the address, or the prefix's network
  unsigned bits = 0;    ///< of a prefix
};

/// The setting read, or the failure that names it: a value that is none of
/// the three forms (an interface name follows the kernel's rules: 1 to 15
/// bytes, no blank, "/" or ":").
[[nodiscard]] std::expected<AddressSource, std::string> parseAddressSource(std::string_view value);

/// The address that `source` chooses among `interfaces`, in the tool's text
/// form: an address literal as it is (never checked against the
/// interfaces); an interface's first IPv4 address, else its first IPv6 one
/// that is not link-local; the first address inside a prefix. When none
/// fits, a failure that names the setting and lists every interface with
/// its addresses.
[[nodiscard]] std::expected<std::string, std::string> chooseAddress(const AddressSource& source,
                                                                    const std::vector<InterfaceAddress>& interfaces);
