// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

/// The supervisor's own datagram socket, which the service gets as
/// NOTIFY_SOCKET and sends "READY=1" to once it can take traffic.
class NotifySocket {
 public:
  /// A socket at an abstract address of the kernel's choosing, or what
  /// stopped it, as a line.
  [[nodiscard]] static std::expected<NotifySocket, std::string> open();
  NotifySocket(NotifySocket&& other) noexcept : fd_(other.fd_), address_(std::move(other.address_)) { other.fd_ = -1; }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  NotifySocket& operator=(NotifySocket&&) = delete;
  ~NotifySocket();

  [[nodiscard]] int fd() const { return fd_; }
  /// NOTIFY_SOCKET's value: "@" and the abstract name.
  [[nodiscard]] const std::string& address() const { return address_; }

  /// What the messages that have come from the process group `group` (the
  /// service's own) say, each read whole. The socket's name is open to the
  /// whole network namespace, so a message whose sender's credentials name
  /// another process is dropped unread. Descriptors that came with any
  /// message are closed at once (a sender that waits for them would hang),
  /// and keys other than READY and STATUS are ignored.
  struct Said {
    bool ready = false;                 ///< a READY=1 came
    std::vector<std::string> statuses;  ///< each STATUS= value, in order
  };
  [[nodiscard]] Said take(pid_t group);

 private:
  NotifySocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

/// What one notify message says, its lines "KEY=VALUE" apart.
[[nodiscard]] NotifySocket::Said readNotifyMessage(std::string_view message);
