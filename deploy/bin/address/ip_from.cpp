// SPDX-License-Identifier: Apache-2.0
#include "address/ip_from.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "address/host_address.h"
#include "base/read_file.h"

namespace {

bool inPrefix(const IpAddress& address, const AddressSource& prefix) {
  if (address.family != prefix.network.family) return false;
  for (unsigned bit = 0; bit < prefix.bits; ++bit) {
    // Bit 10, for example, is in byte 1 under mask 0x80 >> 2 = 0x20.
    const unsigned mask = 0x80u >> (bit % 8);
    if ((address.bytes[bit / 8] & mask) != (prefix.network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// Tests the ten fixed bits of fe80::/10: 0xc0 keeps the top two bits of the second byte, so fe80
// to febf match and fec0 does not.
bool linkLocal(const IpAddress& address) {
  return address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

/// "lo 127.0.0.1 ::1, eth0 10.88.0.5 fd00::5".
std::string listing(const std::vector<InterfaceAddress>& interfaces) {
  std::string out;
  std::string current;
  bool first = true;
  for (const InterfaceAddress& entry : interfaces) {
    // Relies on the entries of one interface being adjacent, as machineInterfaces returns them;
    // scattered ones would repeat the name. `first` is kept apart from `current` because a name
    // may itself be empty.
    if (first || entry.interface != current) {
      if (!first) out += ", ";
      out += entry.interface;
      current = entry.interface;
      first = false;
    }
    if (entry.address.family != AF_UNSPEC) out.append(" ").append(entry.address.text());
  }
  return out.empty() ? "no interface" : out;
}

/// The kernel's rules for an interface name (dev_valid_name).
bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  // The cast matters: std::isspace is undefined for a negative char, which a byte above 0x7f can
  // be.
  return std::ranges::none_of(name, [](char c) {
    return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0';
  });
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> machineInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected("API_REGISTRY_IP_FROM: listing this machine's interfaces: " + systemReason(errno));
  // Frees the list on every return; names and addresses are copied below because the entries die
  // with it.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  // Each interface's addresses together, the interfaces in the order of
  // their first address and each keeping the kernel's order; then those with
  // none, known by their link entry alone.
  std::vector<std::pair<std::string, std::vector<IpAddress>>> withAddresses;
  std::vector<std::string> names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name == nullptr ? "" : entry->ifa_name;
    // Recorded before the family filter, so that an interface with only a link entry is still
    // reported at the end.
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    // getifaddrs may leave ifa_addr null for an interface without an address.
    const int family = entry->ifa_addr == nullptr ? AF_UNSPEC : entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Copied out of the socket address by its family's own layout.
    IpAddress address;
    address.family = family;
    if (family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, entry->ifa_addr, sizeof v4);
      std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
    } else {
      sockaddr_in6 v6;
      std::memcpy(&v6, entry->ifa_addr, sizeof v6);
      std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
    }
    auto group = std::ranges::find(withAddresses, name, &decltype(withAddresses)::value_type::first);
    // insert may reallocate, so `group` is taken anew from its result.
    if (group == withAddresses.end()) group = withAddresses.insert(group, {name, {}});
    group->second.push_back(address);
  }
  std::vector<InterfaceAddress> out;
  for (const auto& [name, addresses] : withAddresses)
    for (const IpAddress& address : addresses) out.push_back({name, address});
  for (const std::string& name : names)
    if (std::ranges::find(withAddresses, name, &decltype(withAddresses)::value_type::first) == withAddresses.end())
      out.push_back({name, {}});
  return out;
}

// The whole text must be a literal: "10.1" or an address followed by "/8" gives none. For IPv4 the
// last 12 bytes stay zero.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const { return addressText(family, bytes.data()); }

// The forms are tried in a fixed order: a name that reads as an address is taken as the address,
// and a value with a slash is never tried as an interface.
std::expected<AddressSource, std::string> parseAddressSource(std::string_view value) {
  const std::string text(value);
  AddressSource source;
  source.value = text;
  if (const auto address = IpAddress::parse(text)) {
    source.kind = AddressSource::Kind::kAddress;
    source.network = *address;
    return source;
  }
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    const auto network = IpAddress::parse(text.substr(0, slash));
    const std::string bits = text.substr(slash + 1);
    // An unparsed network also gets 128 here, but the next condition rejects it.
    const unsigned most = network && network->family == AF_INET ? 32 : 128;
    if (network && !bits.empty() && bits.size() <= 3 &&
        std::ranges::all_of(bits, [](char c) { return c >= '0' && c <= '9'; }) && std::stoul(bits) <= most) {
      source.kind = AddressSource::Kind::kPrefix;
      source.network = *network;
      source.bits = static_cast<unsigned>(std::stoul(bits));
      return source;
    }
  } else if (isInterfaceName(text)) {
    source.kind = AddressSource::Kind::kInterface;
    return source;
  }
  return std::unexpected("API_REGISTRY_IP_FROM=\"" + text +
                         "\" is not an address, an interface name or a network prefix (such as 10.0.0.0/8)");
}

std::expected<std::string, std::string> chooseAddress(const AddressSource& source,
                                                      const std::vector<InterfaceAddress>& interfaces) {
  const auto none = [&](std::string_view why) {
    return std::unexpected("API_REGISTRY_IP_FROM=\"" + source.value + "\": " + std::string(why) +
                           "; this machine has " + listing(interfaces));
  };
  switch (source.kind) {
    case AddressSource::Kind::kAddress:
      // Rewritten from the parsed bytes, so "FD00:0::5" comes out as "fd00::5".
      return source.network.text();
    case AddressSource::Kind::kPrefix:
      for (const InterfaceAddress& entry : interfaces)
        if (entry.address.family != AF_UNSPEC && inPrefix(entry.address, source)) return entry.address.text();
      return none("no address of this machine is in the prefix");
    case AddressSource::Kind::kInterface: {
      bool exists = false;
      const InterfaceAddress* ipv6 = nullptr;
      for (const InterfaceAddress& entry : interfaces) {
        if (entry.interface != source.value) continue;
        // Set before the address is looked at, so an interface with only fe80::1 is reported as
        // having no address to register, not as missing.
        exists = true;
        if (entry.address.family == AF_INET) return entry.address.text();
        if (entry.address.family == AF_INET6 && !linkLocal(entry.address) && ipv6 == nullptr) ipv6 = &entry;
      }
      if (ipv6 != nullptr) return ipv6->address.text();
      return none(exists ? "the interface has no address to register" : "no such interface");
    }
  }
  // Each case above returns, so only a kind outside the enumeration gets here.
  return none("no address");
}
