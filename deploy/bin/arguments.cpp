// SPDX-License-Identifier: Apache-2.0
#include "arguments.h"

#include <curl/curl.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#include <string_view>

#include "base/one_line.h"
#include "build_config.h"
#include "document/registration_template.h"
#include "preparation/settings.h"

// Turns the command line into an Invocation and composes the help and version texts. The parsing
// tests go from the most exact form to the loosest: an option alone, then "--", then "--dry-run
// --", and last whatever else begins with a dash, which is refused. A list that passes them all is
// a plain run of the command that the tool's own name chose. The order matters, since later tests
// index argv on the strength of counts that earlier ones have ruled out. In supervisor mode,
// program points into the caller's argv, which must outlive its use.
Invocation readArguments(int argc, char** argv) {
  Invocation invocation;
  // Only the exact name deregister-service (the last part of the name the
  // tool was run under) deregisters; any other name, a renamed copy
  // included, registers.
  const std::string_view name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is compared. For
  // "/usr/bin/deregister-service" the last slash is at 8 and the comparison starts at 9.
  const bool deregistration = name.substr(name.rfind('/') + 1) == "deregister-service";
  invocation.command = deregistration ? Command::kDeregister : Command::kRegister;
  // A missing argument and an empty one both become empty text, which matches no option and has no
  // leading dash, so both end as a plain run.
  const std::string_view first = argc >= 2 ? argv[1] : "";
  const bool option = first == "--help" || first == "--version" || first == "--dry-run";
  // The count must be exactly 2: "--help" with something after it goes on to the refusal. Past
  // this point, an option as the first argument also means that argv[2] is a real argument, which
  // the code below relies on.
  if (argc == 2 && option) {
    invocation.mode = first == "--help"      ? Invocation::Mode::kHelp
                      : first == "--version" ? Invocation::Mode::kVersion
                                             : Invocation::Mode::kDryRun;
    return invocation;
  }
  // deregister-service ignores a first "--", as it ignores every list.
  if (first == "--") {
    if (!deregistration) {
      invocation.command = Command::kSupervise;
      // With nothing after "--", this points at the null that ends argv, so program is then an
      // empty list and not a null pointer.
      invocation.program = argv + 2;
    }
    return invocation;
  }
  // Reading argv[2] is within bounds because "--dry-run" alone has returned above, so argc is at
  // least 3 here. Under deregister-service, "--dry-run --" skips this branch and is refused below.
  if (!deregistration && first == "--dry-run" && std::string_view(argv[2]) == "--") {
    invocation.mode = Invocation::Mode::kDryRun;
    invocation.command = Command::kSupervise;
    invocation.program = argv + 3;
    return invocation;
  }
  // A lone "-" is refused too. A first argument without the dash, such as "now", falls through to
  // a plain run, whatever follows it.
  if (first.starts_with('-')) {
    invocation.mode = Invocation::Mode::kRefused;
    // Names the argument that spoils the form. After a known option that is the one behind it, so
    // "--help --version" names "--version"; otherwise it is the first, so "--dryrun" names itself.
    invocation.refusal = "unknown argument " + inQuotes(option ? std::string_view(argv[2]) : first, 200) +
                         (deregistration ? ": the forms are --help, --version and --dry-run, each alone"
                                         : ": the forms are --help, --version and --dry-run, each alone, "
                                           "-- PROGRAM [ARGUMENT...] and --dry-run -- PROGRAM [ARGUMENT...]");
  }
  return invocation;
}

std::string helpText(Command command) {
  const bool deregistration = command == Command::kDeregister;
  std::string text;
  if (deregistration)
    text +=
        "Usage: deregister-service [--dry-run | --help | --version]\n"
        "\n"
        "Removes this service instance's registration from its registry agent: reads the\n"
        "registration template, fills in the host address, takes the service ID as the\n"
        "agent reads it, and sends one HTTPS PUT to the agent's deregistration endpoint.\n"
        "Run it at a stop, before the service is stopped.\n";
  else
    text +=
        "Usage: register-service [--dry-run | --help | --version]\n"
        "       register-service [--dry-run] -- PROGRAM [ARGUMENT...]\n"
        "\n"
        "Registers this service instance with its registry agent: reads the registration\n"
        "template, puts the host address in place of every __IP__, and sends the document\n"
        "with one HTTPS PUT to the agent's registration endpoint.\n"
        "\n"
        "With \"--\", it supervises PROGRAM: registers, runs PROGRAM as its child, keeps\n"
        "the registration true while it runs (registered again when the agent has lost\n"
        "it), passes signals on, and at SIGTERM or SIGINT (API_REGISTRY_STOP_SIGNALS)\n"
        "deregisters first, drains, and only then passes the stop on. Its exit status\n"
        "is then PROGRAM's.\n";
  text += std::string("\n") +
          (deregistration ? "Options (each alone):\n" : "Options (each alone, or --dry-run before \"--\"):\n") +
          "  --dry-run   do every step that needs no agent, then write the " +
          (deregistration ? "deregistration URL" : "filled document") +
          " to\n"
          "              standard output instead of sending it" +
          (deregistration ? "" : "; before \"--\", the same for\n              supervisor mode, which starts nothing") +
          "\n"
          "  --help      show this text\n"
          "  --version   show the version and the libraries' versions\n"
          "Any other option is refused (status 2); other arguments are ignored.\n"
          "\n"
          "Settings (environment; an empty value counts as unset):\n"
          "  API_REGISTRY_ADDR          the agent's host (default: " +
          std::string(kDefaultRegistryHost) +
          ")\n"
          "  API_REGISTRY_PORT          the agent's HTTPS port (default: " +
          std::string(kDefaultRegistryPort) +
          ")\n"
          "  API_REGISTRY_TEMPLATE      the template's path (default: " +
          std::string(kTemplatePath) +
          ")\n"
          "  API_REGISTRY_TOKEN         the ACL token, sent as X-Consul-Token (default: none)\n"
          "  API_REGISTRY_TOKEN_FILE    a file that holds the token instead (default: none)\n"
          "  API_REGISTRY_WAIT          how long a registration tries again while the agent is\n"
          "                             not ready, such as 30s or 2m (default: one attempt)\n"
          "  API_REGISTRY_IP_FROM       the address to register: an address, an interface or a\n"
          "                             prefix (default: the host name's first address)\n"
          "  API_REGISTRY_TLS_SERVER_NAME  the agent's name in its certificate (default: the host)\n"
          "  API_REGISTRY_CLIENT_CERT   a client certificate, PEM, with API_REGISTRY_CLIENT_KEY\n"
          "  API_REGISTRY_CLIENT_KEY    its private key, PEM (default: none offered)\n"
          "  API_REGISTRY_STOP_TIMEOUT  the bound on a stop's requests together (default: 5s,\n"
          "                             at most 60s)\n"
          "  API_REGISTRY_MAINTENANCE   1 or true: put the service in maintenance mode first at\n"
          "                             a stop (default: off)\n"
          "  API_REGISTRY_DRAIN         how long clients get to stop routing here at a stop\n"
          "                             (default: none)\n"
          "  API_REGISTRY_STOP_GRACE    with \"--\": how long the service gets after the stop\n"
          "                             signal before SIGKILL (default: never killed; with a\n"
          "                             deadline, the part of it kept for the service, 3s)\n"
          "  API_REGISTRY_STOP_DEADLINE  with \"--\": the whole stop, from the signal to the\n"
          "                             exit, from 1s to 1h: the runtime's grace period\n"
          "                             (default: none; each step takes what it takes)\n"
          "  API_REGISTRY_STOP_SIGNALS  with \"--\": the signals that start the stop, such as\n"
          "                             \"TERM INT QUIT\" (default: TERM INT)\n"
          "  API_REGISTRY_WATCH         with \"--\": 0 or false: do not watch the registration\n"
          "                             while the service runs; poll: look every 30s, no\n"
          "                             request held and no connection kept, for more\n"
          "                             supervisors behind one address than the agent's\n"
          "                             connection limit allows (default: watched)\n"
          "  API_REGISTRY_WATCH_WAIT    with \"--\": how long the agent holds each look, from 1s\n"
          "                             to 10m (default: 5m)\n"
          "  API_REGISTRY_HEARTBEAT     with \"--\": 1 or true: pass the template's TTL checks\n"
          "                             while the service runs (default: off)\n"
          "  API_REGISTRY_READY         with \"--\": start the service first and register it once\n"
          "                             ready: tcp, tcp:PORT, tcp:HOST:PORT, http(s)://...,\n"
          "                             exec:PROGRAM ARG... or notify (default: register first)\n"
          "  API_REGISTRY_READY_INTERVAL  with \"--\": the pause between probes, 100ms to 1m\n"
          "                             (default: 1s)\n"
          "  API_REGISTRY_READY_TIMEOUT  with \"--\": stop the service if it is not ready by then\n"
          "                             (default: no end)\n"
          "  API_REGISTRY_HEALTH        with \"--\" and the heartbeat: a probe as for READY (not\n"
          "                             notify) asked at each tick: warn, then fail (default: none)\n"
          "  API_REGISTRY_LOG_FORMAT    text, json (one object a line) or journal (a priority\n"
          "                             prefix, no time stamp) (default: text)\n"
          "  HTTPS_PROXY, https_proxy   the proxy for the agent (default: none)\n"
          "  NO_PROXY, no_proxy         hosts reached without the proxy\n"
          "  SSL_CERT_FILE, SSL_CERT_DIR  the trust store (default: the system's)\n"
          "  NOTIFY_SOCKET              with \"--\": tell the service manager (systemd\n"
          "                             Type=notify) when the service is registered\n"
          "  PATH                       with \"--\": where a PROGRAM without a \"/\" is looked up\n"
          "\n"
          "Exit status:\n"
          "  0    the agent answered 2xx" +
          (deregistration ? ", or its own 404 for an unknown service" : "") +
          "\n"
          "  1    nothing was delivered, or a setting or the template cannot be used\n"
          "  2    an unknown option\n" +
          (deregistration ? ""
                          : "  with \"--\": PROGRAM's status (128+N for signal N); 126 when PROGRAM\n"
                            "  cannot be run, 127 when it is not found, 128+N for a stop before it started\n") +
          "\n"
          "Log lines go to standard error. The manual page: man " +
          (deregistration ? "deregister-service" : "register-service") + "\n";
  return text;
}

std::string versionText() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("register-service ") + kVersion + "\n";
  text += std::string("libcurl ") + curl->version;
  if (curl->ssl_version != nullptr) text += std::string(", ") + curl->ssl_version;
  if (curl->nghttp2_version != nullptr) text += std::string(", nghttp2/") + curl->nghttp2_version;
  text += "\n";
  // The C library too: the static build carries its own, whose security
  // updates come only with a rebuild.
#ifdef __GLIBC__
  text += std::string("glibc ") + gnu_get_libc_version() + "\n";
#endif
  return text;
}
