// SPDX-License-Identifier: Apache-2.0
#include "process/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/secrets.h"

TEST(ParseNotifyAddress, PathsAndAbstractNames) {
  struct Case {
    std::string socket;
    std::string path;  // as it stands in sun_path; empty: refused
  };
  // The longest path that fits, and one a byte longer.
  std::string fits(sizeof(sockaddr_un::sun_path) - 1, 'a');
  fits[0] = '/';
  std::string tooLong = fits + "a";
  std::string longestName = tooLong;
  longestName[0] = '@';
  std::string longestNamePath = tooLong;
  longestNamePath[0] = '\0';
  const std::vector<Case> cases = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      // The abstract namespace: a leading NUL, and no terminating one.
      {"@web/notify", std::string("\0web/notify", 11)},
      {fits, fits},
      {longestName, longestNamePath},
      {tooLong, ""},  // no room for the NUL
      {"run/notify", ""},
      {"vsock:2:1234", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    const auto parsed = parseNotifyAddress(c.socket);
    ASSERT_EQ(parsed.has_value(), !c.path.empty());
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("NOTIFY_SOCKET ")) << parsed.error();
      continue;
    }
    const bool abstract = c.socket.starts_with('@');
    EXPECT_EQ(parsed->length, offsetof(sockaddr_un, sun_path) + c.path.size() + (abstract ? 0 : 1));
    EXPECT_EQ(std::string(parsed->address.sun_path, c.path.size()), c.path);
  }
}

namespace {

/// A datagram socket bound to `address`, as a service manager's.
int bound(const NotifyAddress& address) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// The datagrams waiting at `fd`.
std::vector<std::string> received(int fd) {
  std::vector<std::string> out;
  char buffer[512];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
    out.emplace_back(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace

// What the manager reads: one datagram a message, READY and STOPPING with
// the state's text, and a status that did not change not sent again.
TEST(Notifier, TellsTheManagerEachChangeOnce) {
  std::string directory = testing::TempDir() + "notify_test.XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string path = std::string(directory) + "/notify";
  for (const std::string& socket : {path, "@notify_test/" + std::to_string(getpid())}) {
    SCOPED_TRACE(socket);
    const auto address = parseNotifyAddress(socket);
    ASSERT_TRUE(address);
    const int manager = bound(*address);
    ASSERT_GE(manager, 0);
    const Secrets secrets;
    const Log log(secrets);
    testing::internal::CaptureStderr();
    {
      Notifier notify(socket);
      Notifier moved = std::move(notify);
      moved.ready("Registered \"web-1\"", log);
      moved.status("Registered \"web-1\"", log);
      moved.status("Lost contact with the agent", log);
      moved.status("Lost contact with the agent", log);
      moved.status("Registered \"web-1\"", log);
      moved.stopping("Received SIGTERM: deregistering before the service stops", log);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(received(manager), (std::vector<std::string>{
                                     "READY=1\nSTATUS=Registered \"web-1\"",
                                     "STATUS=Lost contact with the agent",
                                     "STATUS=Registered \"web-1\"",
                                     "STOPPING=1\nSTATUS=Received SIGTERM: deregistering before the service stops",
                                 }));
    close(manager);
  }
  unlink(path.c_str());
  rmdir(directory.c_str());
}

// A manager that is gone, or a socket that cannot be one, is a warning
// once, until a message goes through again; unset, nothing at all.
TEST(Notifier, ASocketThatCannotBeWrittenIsOneWarning) {
  const Secrets secrets;
  const Log log(secrets);
  for (const char* socket : {"/nonexistent/notify", "notify"}) {
    SCOPED_TRACE(socket);
    testing::internal::CaptureStderr();
    Notifier notify(socket);
    notify.ready("Registered \"web-1\"", log);
    notify.status("Lost contact with the agent", log);
    notify.stopping("Deregistering", log);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_NE(written.find("NOTIFY_SOCKET"), std::string::npos) << written;
    EXPECT_NE(written.find("the service manager is not told"), std::string::npos) << written;
  }
  testing::internal::CaptureStderr();
  Notifier unset;
  unset.ready("Registered \"web-1\"", log);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
