// SPDX-License-Identifier: Apache-2.0
#include "probe/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/read_file.h"

std::expected<NotifySocket, std::string> NotifySocket::open() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("the service's notify socket: " + systemReason(errno));
  // An address of the family alone: the kernel gives the socket an abstract
  // name of its own, which no file in the service's root can stand in for.
  // The kernel names each message's sender, which take() checks.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected("the service's notify socket: " + systemReason(error));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected("the service's notify socket: " + systemReason(error));
  }
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || size <= sizeof(sa_family_t) + 1) {
    const int error = errno;
    close(fd);
    return std::unexpected("the service's notify socket: " + systemReason(error));
  }
  // The name after its leading zero byte, which "@" stands for.
  std::string name = "@";
  name.append(address.sun_path + 1, size - offsetof(sockaddr_un, sun_path) - 1);
  return NotifySocket(fd, std::move(name));
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

NotifySocket::Said readNotifyMessage(std::string_view message) {
  NotifySocket::Said said;
  for (size_t begin = 0; begin < message.size();) {
    const size_t end = std::min(message.find('\n', begin), message.size());
    const std::string_view line = message.substr(begin, end - begin);
    begin = end + 1;
    if (line == "READY=1") said.ready = true;
    if (line.starts_with("STATUS=")) said.statuses.emplace_back(line.substr(7));
  }
  return said;
}

NotifySocket::Said NotifySocket::take(pid_t group) {
  Said said;
  for (;;) {
    char buffer[4096];
    // Room for many descriptors: what does not fit the kernel closes itself.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 64)];
    iovec part{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return said;
    bool fromService = false;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&header); entry != nullptr; entry = CMSG_NXTHDR(&header, entry)) {
      if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_CREDENTIALS &&
          entry->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred sender{};
        std::memcpy(&sender, CMSG_DATA(entry), sizeof sender);
        // A sender of another PID namespace shows as pid 0.
        fromService = sender.pid > 0 && getpgid(sender.pid) == group;
      }
      if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(entry) + i * sizeof(int), sizeof passed);
        if (passed >= 0) close(passed);
      }
    }
    // A message longer than the buffer is cut: not read as one.
    if (!fromService || static_cast<size_t>(got) > sizeof buffer) continue;
    Said one = readNotifyMessage(std::string_view(buffer, static_cast<size_t>(got)));
    said.ready = said.ready || one.ready;
    for (std::string& status : one.statuses) said.statuses.push_back(std::move(status));
  }
}
