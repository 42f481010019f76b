// SPDX-License-Identifier: Apache-2.0
#include "preparation/run.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "address/host_address.h"
#include "address/ip_from.h"
#include "agent/url.h"
#include "base/bounds.h"
#include "base/one_line.h"
#include "document/registration_template.h"
#include "process/supervision.h"

std::string templatePath() { return env("API_REGISTRY_TEMPLATE", kTemplatePath); }

std::expected<Run, std::string> prepareRun(Command command, Secrets& secrets) {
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
    // The grace is the supervisor's alone: deregister-service sends no signal.
    auto stop = parseStopSettings(env("API_REGISTRY_DRAIN", ""), env("API_REGISTRY_MAINTENANCE", ""),
                                  command == Command::kSupervise ? env("API_REGISTRY_STOP_GRACE", "") : "",
                                  env("API_REGISTRY_STOP_TIMEOUT", ""));
    if (!stop) return std::unexpected(std::move(stop.error()));
    run.stop = *stop;
  }
  if (command == Command::kSupervise) {
    auto signals = parseStopSignals(env("API_REGISTRY_STOP_SIGNALS", ""));
    if (!signals) return std::unexpected(std::move(signals.error()));
    run.stop.signals = std::move(*signals);
    auto watch = parseWatchSettings(env("API_REGISTRY_WATCH", ""), env("API_REGISTRY_WATCH_WAIT", ""),
                                    env("API_REGISTRY_HEARTBEAT", ""));
    if (!watch) return std::unexpected(std::move(watch.error()));
    run.watch = *watch;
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
    if (command == Command::kSupervise)
      bound.stopped = [&stops = run.stop.signals] { return pendingStop(stops).has_value(); };
    const HostAddress host = findHostAddress(bound);
    if (command == Command::kDeregister)
      run.stopTimeSpent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lookupStart);
    const bool filled = regData->view().find(kAddressMarker) != std::string_view::npos;
    if (filled && command != Command::kDeregister)
      if (std::string doubt = doubtfulAddress(host); !doubt.empty()) run.warnings.push_back(std::move(doubt));
    if (filled && command == Command::kDeregister) run.unsureId = unresolvedText(host);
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
      const auto ttl = parseDuration("the TTL of the check " + inQuotes(check.id), check.ttl, std::chrono::hours(168));
      if (!ttl || *ttl <= std::chrono::milliseconds(0))
        return std::unexpected(run.templatePath + ": " +
                               (ttl ? "the TTL of the check " + inQuotes(check.id) + " is 0" : ttl.error()));
      run.heartbeat.push_back(Run::DrivenCheck{std::move(check.id), *ttl});
    }
    if (run.heartbeat.empty())
      return std::unexpected(run.templatePath +
                             ": API_REGISTRY_HEARTBEAT is on, but the document has no check with a \"TTL\" for it "
                             "to pass");
  }
  if (command == Command::kDeregister) run.document = Bytes();
  return run;
}

std::optional<std::string> refreshToken(Run& run, Secrets& secrets) {
  if (run.client.tokenFile.empty()) return std::nullopt;
  auto token = readTokenFile(run.client.tokenFile);
  if (!token) {
    if (run.tokenFileFailing) return std::nullopt;
    run.tokenFileFailing = true;
    return token.error() + "; the token read last is used";
  }
  run.tokenFileFailing = false;
  if (*token != run.client.token) {
    secrets.add(*token);
    run.client.token = std::move(*token);
  }
  return std::nullopt;
}

std::chrono::milliseconds heartbeatInterval(const Run& run) {
  std::chrono::milliseconds shortest = std::chrono::hours(168);
  for (const auto& check : run.heartbeat) shortest = std::min(shortest, check.ttl);
  return std::max(shortest / 3, std::chrono::milliseconds(1000));
}
