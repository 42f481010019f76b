// SPDX-License-Identifier: Apache-2.0
#include "address/host_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

std::string textOf(const char* literal) {
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, literal, &v6.sin6_addr) == 1) {
    // The family must be set by hand, since inet_pton fills only the address bytes and a plain
    // sockaddr reference has nothing else to tell the two layouts apart.
    v6.sin6_family = AF_INET6;
    return addressText(reinterpret_cast<const sockaddr&>(v6));
  }
  sockaddr_in v4{};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; a bad literal is reported and the function goes on.
  EXPECT_EQ(::inet_pton(AF_INET, literal, &v4.sin_addr), 1) << literal;
  v4.sin_family = AF_INET;
  return addressText(reinterpret_cast<const sockaddr&>(v4));
}

}  // namespace

// An IPv4-mapped address comes out as plain IPv4. In "::ffff:0:102:304" the ffff stands one group
// too early for that form, so it stays IPv6.
TEST(AddressText, StandardTextForms) {
  struct Case {
    const char* address;
    const char* text;
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"::2:3", "::2:3"},  // not the dotted IPv4-compatible form
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:0:102:304", "::ffff:0:102:304"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(c.address), c.text) << c.address;
}

// Addresses that the agent's clients can probably not reach, and why.
TEST(DoubtfulAddress, LoopbackOrNoAddressAtAll) {
  // Ending shared by every doubt that is not empty, so that each warning names its remedy.
  const std::string fix = ": set API_REGISTRY_IP_FROM to the address, interface or prefix to register";
  struct Case {
    const char* ip;
    // False when ip holds the host name itself, or nothing, in place of an address; timedOut then
    // picks between the two wordings for a name.
    bool resolved;
    bool timedOut;
    // Empty when the address raises no doubt, as for the private fd00::5.
    std::string doubt;
  };
  const Case cases[] = {
      {"192.0.2.10", true, false, ""},
      {"fd00::5", true, false, ""},
      {"127.0.1.1", true, false,
       "__IP__ is filled with 127.0.1.1, a loopback address to which the host name resolves, which the agent's "
       "clients cannot reach" +
           fix},
      {"::1", true, false,
       "__IP__ is filled with ::1, a loopback address to which the host name resolves, which the agent's clients "
       "cannot reach" +
           fix},
      {"web-dns", false, false,
       "__IP__ is filled with the host name \"web-dns\", since it resolves to no address, and the agent's clients "
       "may not resolve it either" +
           fix},
      {"web-dns", false, true,
       "__IP__ is filled with the host name \"web-dns\", since its lookup did not end in time, and the agent's "
       "clients may not resolve it either" +
           fix},
      {"", false, false, "__IP__ is filled with nothing, since the host has no name to resolve" + fix},
  };
  for (const Case& c : cases) EXPECT_EQ(doubtfulAddress({c.ip, c.resolved, c.timedOut}), c.doubt) << c.ip;
}
