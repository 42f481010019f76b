// SPDX-License-Identifier: Apache-2.0
#include "preparation/run.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "address/host_address.h"
#include "address/ip_from.h"
#include "agent/token_source.h"
#include "agent/url.h"
#include "base/bounds.h"
#include "base/one_line.h"
#include "document/json_document.h"
#include "document/registration_template.h"
#include "process/supervision.h"

namespace {

/// The heartbeat's shortest tick: a TTL under three of them cannot be kept.
constexpr std::chrono::milliseconds kShortestTick{100};

/// API_REGISTRY_READY, its interval and time-out, and API_REGISTRY_HEALTH,
/// into `run`; `tcp` takes the document's "Port".
std::expected<void, std::string> readinessSettings(Run& run) {
  const char* path = std::getenv("PATH");
  const auto searched = path == nullptr ? std::nullopt : std::optional<std::string_view>(path);
  const auto port = servicePort(run.document.view());
  if (const std::string value = env("API_REGISTRY_READY", ""); !value.empty()) {
    auto probe = parseProbe("API_REGISTRY_READY", value, port, true, searched);
    if (!probe) return std::unexpected(std::move(probe.error()));
    run.ready.probe = std::move(*probe);
  }
  if (const std::string value = env("API_REGISTRY_READY_INTERVAL", ""); !value.empty()) {
    const std::string outOfBounds =
        "API_REGISTRY_READY_INTERVAL must be at least 100ms and at most 1m: \"" + value + "\"";
    const auto interval = parseDuration("API_REGISTRY_READY_INTERVAL", value, std::chrono::minutes(1), outOfBounds);
    if (!interval) return std::unexpected(interval.error());
    if (*interval < std::chrono::milliseconds(100)) return std::unexpected(outOfBounds);
    run.ready.interval = *interval;
  }
  if (const std::string value = env("API_REGISTRY_READY_TIMEOUT", ""); !value.empty()) {
    const auto timeout = parseDuration("API_REGISTRY_READY_TIMEOUT", value, kLongestWait);
    if (!timeout) return std::unexpected(timeout.error());
    if (*timeout > std::chrono::milliseconds(0)) run.ready.timeout = *timeout;
  }
  if (const std::string value = env("API_REGISTRY_HEALTH", ""); !value.empty()) {
    if (!run.watch.heartbeat)
      return std::unexpected(std::string(
          "API_REGISTRY_HEALTH needs API_REGISTRY_HEARTBEAT: the probe's answer is told through the TTL checks"));
    auto probe = parseProbe("API_REGISTRY_HEALTH", value, port, false, searched);
    if (!probe) return std::unexpected(std::move(probe.error()));
    run.health = std::move(*probe);
  }
  return {};
}

/// Whether the service that `regData` names is made with the marker, or
/// cannot be told before it is filled: only then does what fills the marker
/// decide which service a deregistration removes.
bool serviceFromMarker(std::string_view regData, const Secrets& secrets) {
  const auto service = serviceIdentity(regData, secrets);
  if (!service) return true;
  return std::ranges::any_of(std::array{&service->id, &service->ns, &service->partition},
                             [](const std::string* part) { return part->find(kAddressMarker) != std::string::npos; });
}

}  // namespace

// Turns the environment and the template into one Run that a command can act on, and later keeps
// parts of it current. Preparation goes from settings to template to address, then substitutes the
// address into the template and reads from the filled document what a stop or a heartbeat needs.
// Each step returns the first failure as text, so a caller gets a complete Run or a reason.
// Secrets is shared with the caller and gains each token as it is read, both here and when the
// token is refreshed during the run.
std::string templatePath() { return env("API_REGISTRY_TEMPLATE", kTemplatePath); }

std::expected<Run, std::string> prepareRun(Command command, Secrets& secrets, SignalWake* wake) {
  Run run;
  run.agent = {env("API_REGISTRY_ADDR", kDefaultRegistryHost), env("API_REGISTRY_PORT", kDefaultRegistryPort)};
  run.client = clientSettingsFromEnvironment();
  run.client.defaultRegistryHost = env("API_REGISTRY_ADDR", "").empty();
  secrets.add(run.client.token);
  secrets.addSettingPassword(run.agent.addr);
  secrets.addSettingPassword(run.client.httpsProxy);

  if (auto checked = checkSettings(run.client); !checked) return std::unexpected(std::move(checked.error()));
  if (!run.client.tokenFile.empty()) {
    auto token = readTokenFile(run.client.tokenFile);
    if (!token) return std::unexpected(std::move(token.error()));
    run.client.token = std::move(*token);
    secrets.add(run.client.token);
  }
  // A registration waits for the agent; what acts at a stop is bounded by
  // the stop's own settings instead, since its time is the orchestrator's.
  if (command != Command::kDeregister) {
    auto wait = parseWait(env("API_REGISTRY_WAIT", ""));
    if (!wait) return std::unexpected(std::move(wait.error()));
    run.wait = *wait;
  }
  if (command != Command::kRegister) {
    // The grace and the deadline are the supervisor's alone: deregister-service
    // sends no signal, and its stop is the hook's, within the runtime's own.
    const bool supervising = command == Command::kSupervise;
    auto stop =
        parseStopSettings(env("API_REGISTRY_DRAIN", ""), env("API_REGISTRY_MAINTENANCE", ""),
                          supervising ? env("API_REGISTRY_STOP_GRACE", "") : "", env("API_REGISTRY_STOP_TIMEOUT", ""),
                          supervising ? env("API_REGISTRY_STOP_DEADLINE", "") : "");
    if (!stop) return std::unexpected(std::move(stop.error()));
    run.stop = *stop;
  }
  if (command == Command::kSupervise) {
    auto signals = parseStopSignals(env("API_REGISTRY_STOP_SIGNALS", ""));
    if (!signals) return std::unexpected(std::move(signals.error()));
    run.stop.signals = std::move(*signals);
    if (wake != nullptr) wake->watchStops(run.stop.signals);
    auto watch = parseWatchSettings(env("API_REGISTRY_WATCH", ""), env("API_REGISTRY_WATCH_WAIT", ""),
                                    env("API_REGISTRY_HEARTBEAT", ""));
    if (!watch) return std::unexpected(std::move(watch.error()));
    run.watch = *watch;
    run.notify = Notifier(env("NOTIFY_SOCKET", ""));
    run.client.closeAfterEach = run.watch.poll;
  }
  std::optional<AddressSource> addressSource;  // none: the name service's address
  if (const std::string value = env("API_REGISTRY_IP_FROM", ""); !value.empty()) {
    auto source = parseAddressSource(value);
    if (!source) return std::unexpected(std::move(source.error()));
    addressSource = std::move(*source);
  }

  run.templatePath = templatePath();
  auto regData = readFile(run.templatePath.c_str(), kTemplateLimit);
  if (!regData) return std::unexpected(std::move(regData.error()));

  std::string ip;
  if (addressSource) {
    const auto interfaces = machineInterfaces();
    if (!interfaces) return std::unexpected(interfaces.error());
    auto chosen = chooseAddress(*addressSource, *interfaces);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    ip = std::move(*chosen);
  } else {
    // The host's own lookup is part of a stop's time at deregister-service,
    // half of it at most; the supervisor leaves it at once for a stop.
    LookupBound bound;
    const auto lookupStart = std::chrono::steady_clock::now();
    if (command == Command::kDeregister) bound.until = lookupStart + run.stop.timeout / 2;
    if (command == Command::kSupervise) {
      bound.stopCame = [&stops = run.stop.signals] { return pendingStop(stops).has_value(); };
      bound.wakeFd = wake != nullptr ? wake->fd() : -1;
    }
    const HostAddress host = findHostAddress(bound);
    if (command == Command::kDeregister)
      run.stopTimeSpent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lookupStart);
    const bool filled = regData->view().find(kAddressMarker) != std::string_view::npos;
    if (filled && command != Command::kDeregister)
      if (std::string doubt = doubtfulAddress(host); !doubt.empty()) run.warnings.push_back(std::move(doubt));
    if (filled && command == Command::kDeregister && serviceFromMarker(regData->view(), secrets))
      run.unsureId = unresolvedText(host);
    ip = host.ip;
  }
  if (command != Command::kDeregister)
    for (std::string& warning : templateWarnings(regData->view(), ip)) run.warnings.push_back(std::move(warning));
  // The template becomes the document in its own memory: a large one is
  // never held twice.
  if (const auto filled = substituteMarker(*regData, ip); !filled)
    return std::unexpected(run.templatePath + ": " + filled.error());
  run.document = std::move(*regData);

  // What removes the registration names its service as the agent reads the
  // document.
  if (command != Command::kRegister) {
    auto service = serviceIdentity(run.document.view(), secrets);
    if (!service)
      return std::unexpected(run.templatePath + ": " + secrets.excerpt(service.error(), kTemplateFaultBytes));
    if (deregistrationTooLong(run.agent, *service)) return std::unexpected(run.templatePath + ": " + endpointTooLong());
    run.service = std::move(*service);
  }
  // The heartbeat passes the template's TTL checks; a template without one
  // has nothing for it to do.
  if (command == Command::kSupervise && run.watch.heartbeat) {
    for (TtlCheck& check : ttlChecks(run.document.view(), run.service.id)) {
      const std::string named = "the TTL of the check " + inQuotes(check.id, kTemplateFaultBytes);
      // Refused here, before anything is sent: the pass of such a check
      // would leave its endpoint's path.
      if (check.id == "." || check.id == "..")
        return std::unexpected(run.templatePath + ": the check ID " + inQuotes(check.id) +
                               " cannot be a segment of the endpoint's path");
      if (!check.isString)
        return std::unexpected(run.templatePath + ": " + named +
                               " is not a string, which the agent refuses: give a duration in quotes, such as \"15s\"");
      const auto ttl =
          parseAgentDuration(named, check.ttl, kLongestWait,
                             named + " is longer than 168h (7 days), the longest that the heartbeat passes: " +
                                 inQuotes(check.ttl, kTemplateFaultBytes));
      if (!ttl || *ttl <= std::chrono::milliseconds(0))
        return std::unexpected(run.templatePath + ": " + (ttl ? named + " is 0" : ttl.error()));
      if (*ttl < kShortestTick * 3)
        return std::unexpected(run.templatePath + ": " + named + ", " + pauseText(*ttl) +
                               ", is shorter than 300ms: no heartbeat can keep it passing");
      // The longest note, a pid's, on the longest pass endpoint.
      const EndpointTarget pass = checkTarget(run.service, "pass", check.id, "The service runs as pid 4194304");
      if (composeUrl(run.agent.addr, run.agent.port, pass.path, pass.query).size() > kLongestUrl)
        return std::unexpected(run.templatePath + ": the check ID " + inQuotes(check.id, kTemplateFaultBytes) +
                               " makes a pass endpoint longer than the " + std::to_string(kLongestUrl) +
                               " bytes of a URL that libcurl can send");
      run.heartbeat.push_back(Run::DrivenCheck{std::move(check.id), *ttl});
    }
    if (run.heartbeat.empty())
      return std::unexpected(run.templatePath +
                             ": API_REGISTRY_HEARTBEAT is on, but the document has no check with a \"TTL\" for it "
                             "to pass");
  }
  if (command == Command::kSupervise) {
    auto ready = readinessSettings(run);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  if (command == Command::kDeregister) run.document = Bytes();
  return run;
}

std::chrono::milliseconds heartbeatInterval(const Run& run) {
  std::chrono::milliseconds shortest = std::chrono::hours(168);
  for (const auto& check : run.heartbeat) shortest = std::min(shortest, check.ttl);
  // A short TTL is followed down: a tick of a second would let a TTL of
  // a second or two lapse between passes.
  return std::max(shortest / 3, kShortestTick);
}
