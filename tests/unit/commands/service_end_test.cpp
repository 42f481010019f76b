// SPDX-License-Identifier: Apache-2.0
#include "commands/service_end.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "agent/endpoint.h"

namespace {

// A port where nothing listens: the deregistration fails at once.
const Agent kNobody{"127.0.0.1", "1"};

struct EndCase {
  const char* name;
  Agent agent;              // where the checks' fails go
  const char* certificate;  // API_REGISTRY_CLIENT_CERT and _KEY; empty: none
  const char* warning;      // the line that says why no check was set to failing
};

}  // namespace

// A check that is not set to failing at the service's end is never silent:
// its line names it, or the file that kept them all from going.
TEST(EndOfService, SaysEachCheckThatItCannotSetToFailing) {
  const EndCase cases[] = {
      {"endpoint", {"127.0.0.1", "1/x"}, "", "The check \"service:web-1\" is not set to failing: parse "},
      {"files", kNobody, "/nonexistent/client.pem",
       "The heartbeat's checks are not set to failing: API_REGISTRY_CLIENT_CERT: open /nonexistent/client.pem: no "
       "such file or directory"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Secrets secrets;
    const Log log(secrets);
    ::Run run;
    run.agent = c.agent;
    run.client.clientCertificate = c.certificate;
    run.client.clientKey = c.certificate;
    run.service.id = "web-1";
    run.heartbeat = {{"service:web-1", std::chrono::seconds(3)}};
    run.stop.timeout = std::chrono::milliseconds(500);
    auto deregistration = agentEndpoint(kNobody, deregistrationTarget(run.service), secrets);
    ASSERT_TRUE(deregistration) << deregistration.error();
    ClientSource source(run.client, secrets);
    StopSequence sequence(run, source, log, StopEndpoints{std::move(*deregistration), std::nullopt});
    testing::internal::CaptureStderr();
    endOfService(run, secrets, log, /*exit status 1*/ 1 << 8, sequence, source, -1);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find(c.warning), std::string::npos) << written;
    // Then the deregistration, which fails here, is tried all the same.
    EXPECT_NE(written.find("Put \"https://127.0.0.1:1/v1/agent/service/deregister/web-1\": "), std::string::npos)
        << written;
  }
}
