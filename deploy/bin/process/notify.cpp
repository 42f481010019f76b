// SPDX-License-Identifier: Apache-2.0
#include "process/notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/one_line.h"
#include "base/read_file.h"

// Parses the service manager's socket address and sends it state datagrams. Each send parses the
// stored name again, opens the descriptor if there is none yet, and keeps it for later messages. A
// failure is never returned to the caller: it becomes a warning, and a flag holds back further
// ones until a send succeeds.
std::expected<NotifyAddress, std::string> parseNotifyAddress(std::string_view socket) {
  NotifyAddress out;
  out.address.sun_family = AF_UNIX;
  const bool abstract = socket.starts_with('@');
  if (!abstract && !socket.starts_with('/'))
    return std::unexpected("NOTIFY_SOCKET is not an absolute path or an abstract name (@...): " +
                           inQuotes(socket, 100));
  // A path needs room for its terminating NUL; an abstract name has none.
  if (socket.size() + (abstract ? 0 : 1) > sizeof out.address.sun_path)
    return std::unexpected("NOTIFY_SOCKET is longer than a socket's address can be: " + inQuotes(socket, 100));
  std::memcpy(out.address.sun_path, socket.data(), socket.size());
  // The copied '@' gives way to the NUL byte that marks an abstract name.
  if (abstract) out.address.sun_path[0] = '\0';
  // The length must be exact, since each byte counted belongs to an abstract name. With sun_path
  // at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@n" gives 2 + 2 = 4.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));
  return out;
}

Notifier::~Notifier() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so that only one destructor closes the descriptor.
Notifier::Notifier(Notifier&& other) noexcept
    : socket_(std::move(other.socket_)),
      fd_(std::exchange(other.fd_, -1)),
      status_(std::move(other.status_)),
      failing_(other.failing_) {}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  // Without this test, a self-move would close the descriptor that the object goes on using.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    socket_ = std::move(other.socket_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = std::move(other.status_);
    failing_ = other.failing_;
  }
  return *this;
}

void Notifier::send(std::string_view keys, std::string_view text, const Log& log) {
  if (!on()) return;
  status_ = text;
  const std::string state = std::string(keys) + "STATUS=" + std::string(text);
  const auto address = parseNotifyAddress(socket_);
  std::string failure;
  if (!address) {
    failure = address.error();
  } else {
    // Close-on-exec: the service gets no way to speak for the supervisor.
    if (fd_ < 0) fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ssize_t sent = -1;
    if (fd_ >= 0) {
      do {
        sent = sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address->address), address->length);
      } while (sent < 0 && errno == EINTR);
    }
    if (sent >= 0) {
      failing_ = false;
      return;
    }
    // Kept before the text is built, which may change errno. It comes from socket() when no
    // descriptor could be opened, otherwise from sendto().
    const int error = errno;
    failure =
        "Cannot tell the service manager through NOTIFY_SOCKET " + inQuotes(socket_, 100) + ": " + systemReason(error);
  }
  if (!failing_) log.warning(failure + "; the service manager is not told");
  failing_ = true;
}

void Notifier::status(std::string_view text, const Log& log) {
  if (on() && text != status_) send("", text, log);
}
