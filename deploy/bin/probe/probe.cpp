// SPDX-License-Identifier: Apache-2.0
#include "probe/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "base/duration.h"
#include "base/one_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kShownValueBytes = 200;

// The whole text must be the number: "80x" stops early and fails, as do an empty text and a sign.
// 70000 fits the unsigned value, so the range is checked before the narrowing cast.
std::optional<uint16_t> portNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// inet_pton takes numeric addresses alone, so no name is looked up. The IPv6 buffer is large
// enough for either family.
bool isAddress(const std::string& host) {
  in6_addr bytes{};
  return inet_pton(AF_INET, host.c_str(), &bytes) == 1 || inet_pton(AF_INET6, host.c_str(), &bytes) == 1;
}

}  // namespace

// An IPv6 host gets its brackets back, as in "tcp [::1]:8080", to keep its colons apart from the
// port's. For exec, the program shows as the path it was resolved to.
std::string Probe::text() const {
  switch (form) {
    case Form::kTcp:
      return "tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    case Form::kHttp:
      return url;
    case Form::kExec: {
      std::string line = "exec";
      for (const std::string& arg : argv) line += " " + arg;
      return line;
    }
    case Form::kNotify:
      return "notify";
  }
  return {};
}

milliseconds Probe::bound() const { return form == Form::kExec ? milliseconds(10'000) : milliseconds(1000); }

// Tries the forms in turn and connects to nothing. `port` serves only the bare "tcp", and `path`
// only the search for an exec program.
std::expected<Probe, std::string> parseProbe(std::string_view variable, std::string_view value,
                                             std::optional<long> port, bool notifyAllowed,
                                             std::optional<std::string_view> path) {
  const std::string name(variable);
  const std::string given = inQuotes(value, kShownValueBytes);
  // The two tcp branches do not set the form and rely on the default of Probe being kTcp.
  Probe probe;
  if (value == "tcp") {
    // The port arrives as a long, so its range must be checked before the cast: 65536 would
    // otherwise become 0.
    if (!port || *port <= 0 || *port > 65535)
      return std::unexpected(name + " is tcp, but the template has no \"Port\" between 1 and 65535: give tcp:PORT");
    probe.host = "127.0.0.1";
    probe.port = static_cast<uint16_t>(*port);
    return probe;
  }
  if (value.starts_with("tcp:")) {
    const std::string_view rest = value.substr(4);
    // The last colon splits host from port: "[::1]:8080" gives "[::1]" and "8080". With no colon
    // the rest is all port and the host stays loopback.
    const size_t colon = rest.rfind(':');
    std::string host = "127.0.0.1";
    std::string_view number = rest;
    if (colon != std::string_view::npos) {
      std::string_view hostPart = rest.substr(0, colon);
      if (hostPart.starts_with('[') && hostPart.ends_with(']')) hostPart = hostPart.substr(1, hostPart.size() - 2);
      host = hostPart == "localhost" ? "127.0.0.1" : std::string(hostPart);
      number = rest.substr(colon + 1);
      const bool bracketed = rest.starts_with('[');
      if (!isAddress(host) || (host.find(':') != std::string::npos) != bracketed)
        return std::unexpected(name + " names no address to connect to: " + given +
                               "; give tcp:PORT, tcp:HOST:PORT with an IPv4 address or localhost, or "
                               "tcp:[IPv6]:PORT");
    }
    const auto parsed = portNumber(number);
    if (!parsed) return std::unexpected(name + " names no port from 1 to 65535: " + given);
    probe.host = std::move(host);
    probe.port = *parsed;
    return probe;
  }
  if (value.starts_with("http://") || value.starts_with("https://")) {
    const size_t hostAt = value.find("//") + 2;
    if (hostAt >= value.size() || value[hostAt] == '/' ||
        std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
      return std::unexpected(name + " is not a URL to GET: " + given + "; give http://HOST:PORT/PATH");
    probe.form = Probe::Form::kHttp;
    probe.url = std::string(value);
    return probe;
  }
  if (value.starts_with("exec:")) {
    probe.form = Probe::Form::kExec;
    constexpr std::string_view kBlanks = " \t";
    const std::string_view rest = value.substr(5);
    // Arguments are split at blanks with no quoting, so none can contain one: "exec:check -q"
    // gives "check" and "-q".
    for (size_t begin = rest.find_first_not_of(kBlanks); begin != std::string_view::npos;
         begin = rest.find_first_not_of(kBlanks, begin)) {
      const size_t end = std::min(rest.find_first_of(kBlanks, begin), rest.size());
      probe.argv.emplace_back(rest.substr(begin, end - begin));
      begin = end;
    }
    if (probe.argv.empty()) return std::unexpected(name + " names no program after \"exec:\"");
    auto program = resolveProgram(probe.argv[0], path);
    if (!program) return std::unexpected(name + ": " + program.error().text);
    probe.argv[0] = std::move(*program);
    return probe;
  }
  if (value == "notify") {
    // A notification comes once, so it cannot answer a probe that is asked repeatedly.
    if (!notifyAllowed)
      return std::unexpected(name + " cannot be notify: a service says that it is ready once; give tcp, http or exec");
    probe.form = Probe::Form::kNotify;
    return probe;
  }
  return std::unexpected(name + " is not a probe: " + given +
                         "; give tcp, tcp:PORT, tcp:HOST:PORT, http://HOST:PORT/PATH, https://..., "
                         "exec:PROGRAM ARG..." +
                         (notifyAllowed ? " or notify" : ""));
}
