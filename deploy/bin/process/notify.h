// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/log.h"

/// A datagram socket's address as NOTIFY_SOCKET names it: an absolute path,
/// or "@name" for a name in the abstract namespace.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
/// The address of `socket`, or the failure text naming NOTIFY_SOCKET.
[[nodiscard]] std::expected<NotifyAddress, std::string> parseNotifyAddress(std::string_view socket);

/// What the supervisor tells the service manager that started it (its
/// NOTIFY_SOCKET): when the service can be found, how its registration
/// stands, and when it goes away. The supervisor is the unit's main
/// process and speaks for the service. Unset: each call does nothing.
class Notifier {
 public:
  Notifier() = default;
  /// `socket`: NOTIFY_SOCKET's value (empty: unset). Nothing is opened
  /// before the first message.
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}
  ~Notifier();
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  [[nodiscard]] bool on() const { return !socket_.empty(); }
  /// READY=1: the service can be found; units ordered after this one
  /// start now. With STATUS=`text`.
  void ready(std::string_view text, const Log& log) { send("READY=1\n", text, log); }
  /// STATUS=`text`, unless it is what the manager was last told.
  void status(std::string_view text, const Log& log);
  /// STOPPING=1: the stop has begun. With STATUS=`text`.
  void stopping(std::string_view text, const Log& log) { send("STOPPING=1\n", text, log); }

 private:
  /// `keys` and STATUS=`text` in one datagram, sent without waiting: a
  /// manager that does not read never holds the supervisor. A socket that
  /// cannot be written is one warning, until a message goes through again;
  /// the run goes on.
  void send(std::string_view keys, std::string_view text, const Log& log);

  std::string socket_;
  int fd_ = -1;
  std::string status_;  ///< the last STATUS= sent
  bool failing_ = false;
};
