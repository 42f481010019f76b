// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "agent/endpoint.h"
#include "base/duration.h"
#include "base/read_file.h"
#include "base/secrets.h"
#include "document/json_document.h"
#include "preparation/settings.h"
#include "probe/probe.h"
#include "process/notify.h"
#include "process/signal_wake.h"

/// What the tool was asked to do.
enum class Command {
  kRegister,    ///< register the service of the template
  kDeregister,  ///< remove that registration (run as deregister-service)
  kSupervise,   ///< register, run the service, deregister it first at its stop
};

/// Everything that a command needs, read and checked before anything is
/// sent: the settings, the filled document and, for the commands that
/// remove a registration, the service that it names.
struct Run {
  Agent agent;
  ClientSettings client;
  std::chrono::milliseconds wait{0};  ///< API_REGISTRY_WAIT, for a registration
  StopSettings stop;                  ///< for the commands that act at a stop
  WatchSettings watch;                ///< for the supervisor
  /// Of the stop's timeout, what the host's own lookup took before the
  /// stop's requests (deregister-service's).
  std::chrono::milliseconds stopTimeSpent{0};
  std::string templatePath;
  Bytes document;
  /// Said just before a registration is sent (and by its dry run): the
  /// address put in the document is probably not one that the agent's
  /// clients can reach, or the template probably does not say what was meant.
  std::vector<std::string> warnings;
  /// Of a deregistration: what filled the markers when nothing resolved
  /// (unresolvedText), so that the service ID is a guess, and the agent's
  /// word that it knows no such service says nothing of the one registered.
  std::string unsureId;
  ServiceIdentity service;  ///< for a deregistration and the supervisor
  /// Of the supervisor with API_REGISTRY_HEARTBEAT: the checks it passes.
  struct DrivenCheck {
    std::string id;
    std::chrono::milliseconds ttl;
  };
  std::vector<DrivenCheck> heartbeat;
  /// Of the supervisor with API_REGISTRY_READY: the service is started
  /// first and registered once the probe passes.
  struct Readiness {
    std::optional<Probe> probe;
    std::chrono::milliseconds interval{1000};          ///< API_REGISTRY_READY_INTERVAL
    std::optional<std::chrono::milliseconds> timeout;  ///< API_REGISTRY_READY_TIMEOUT; none: no end
  } ready;
  /// Of the heartbeat with API_REGISTRY_HEALTH: asked at each tick first.
  std::optional<Probe> health;
  /// Of the supervisor: the service manager that started it (NOTIFY_SOCKET).
  Notifier notify;
};

/// How often the heartbeat passes its checks: a third of the shortest TTL,
/// at least 100 ms.
[[nodiscard]] std::chrono::milliseconds heartbeatInterval(const Run& run);

/// The template's path: API_REGISTRY_TEMPLATE, else the fixed one.
[[nodiscard]] std::string templatePath();

/// The run's settings, template and document, step by step as the command
/// needs them; `secrets` learns every secret as it is read. The failure is
/// the line that ends the run: nothing has been sent. `wake`, the
/// supervisor's signal descriptor, is set to watch the stop signals once
/// they are known, and wakes the host's lookup for a stop.
[[nodiscard]] std::expected<Run, std::string> prepareRun(Command command, Secrets& secrets, SignalWake* wake = nullptr);
