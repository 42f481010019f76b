// SPDX-License-Identifier: Apache-2.0
#include "address/ip_from.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

InterfaceAddress at(const char* interface, const char* address) {
  InterfaceAddress entry{interface, {}};
  if (address != nullptr) entry.address = IpAddress::parse(address).value();
  return entry;
}

// As getifaddrs lists them, grouped by interface.
const std::vector<InterfaceAddress> kMachine = {
    at("lo", "127.0.0.1"),      at("lo", "::1"),         at("eth0", "fe80::1"),
    at("eth0", "2001:db8::5"),  // no IPv4: its first IPv6 that is not link-local
    at("eth1", "198.51.100.7"), at("eth1", "192.0.2.9"), at("eth1", "2001:db8:1::9"),
    at("eth2", "fe80::2"),      at("down0", nullptr),
};
const char* const kListing =
    "; this machine has lo 127.0.0.1 ::1, eth0 fe80::1 2001:db8::5, eth1 198.51.100.7 192.0.2.9 2001:db8:1::9, "
    "eth2 fe80::2, down0";

}  // namespace

TEST(AddressSource, ChoosesByAddressInterfaceOrPrefix) {
  struct Case {
    const char* value;
    const char* address;  // nullptr: `failure`
    const char* failure;
  };
  const Case cases[] = {
      // An address is taken as it is, in the tool's text form.
      {"203.0.113.9", "203.0.113.9", nullptr},
      {"2001:DB8:0:0::5", "2001:db8::5", nullptr},
      {"::ffff:203.0.113.1", "203.0.113.1", nullptr},
      // An interface: its first IPv4 address, else its first IPv6 one that is not link-local.
      {"eth1", "198.51.100.7", nullptr},
      {"eth0", "2001:db8::5", nullptr},
      {"eth2", nullptr, "API_REGISTRY_IP_FROM=\"eth2\": the interface has no address to register"},
      {"down0", nullptr, "API_REGISTRY_IP_FROM=\"down0\": the interface has no address to register"},
      {"eth9", nullptr, "API_REGISTRY_IP_FROM=\"eth9\": no such interface"},
      // A prefix: the first address inside it, interfaces in the kernel's order.
      {"192.0.2.0/24", "192.0.2.9", nullptr},
      {"2001:db8::/32", "2001:db8::5", nullptr},
      {"2001:db8:1::/48", "2001:db8:1::9", nullptr},
      {"0.0.0.0/0", "127.0.0.1", nullptr},
      {"10.0.0.0/8", nullptr, "API_REGISTRY_IP_FROM=\"10.0.0.0/8\": no address of this machine is in the prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto source = parseAddressSource(c.value);
    ASSERT_TRUE(source) << source.error();
    const auto chosen = chooseAddress(*source, kMachine);
    if (c.address != nullptr) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, c.address);
    } else {
      ASSERT_FALSE(chosen) << *chosen;
      EXPECT_EQ(chosen.error(), std::string(c.failure) + kListing);
    }
  }
}

TEST(AddressSource, RefusesWhatIsNoneOfTheThree) {
  for (const char* value : {"10.0.0.0/33", "2001:db8::/129", "eth 0", "a/b", "10.0.0.0/", "10.0.0.0/-1",
                            "abcdefghijklmnop", "fe80::1%eth0", ".."}) {
    const auto source = parseAddressSource(value);
    ASSERT_FALSE(source) << value;
    EXPECT_EQ(source.error(), "API_REGISTRY_IP_FROM=\"" + std::string(value) +
                                  "\" is not an address, an interface name or a network prefix (such as 10.0.0.0/8)");
  }
}
