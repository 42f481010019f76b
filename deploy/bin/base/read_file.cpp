// SPDX-License-Identifier: Apache-2.0
#include "base/read_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/duration.h"

namespace {

std::string systemFailure(std::string_view operation, const char* path, int error) {
  return fileError({}, operation, path, error);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { ::close(fd_); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string fileError(std::string_view setting, std::string_view operation, std::string_view path, int error) {
  std::string text;
  if (!setting.empty()) text.append(setting).append(": ");
  return text.append(operation).append(" ").append(path).append(": ").append(systemReason(error));
}

std::string sizeText(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string systemReason(int error) {
  std::string text;
  for (const char* c = std::strerror(error); *c != '\0'; ++c)
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return text;
}

namespace {

/// What a file that is not a regular one is: "a FIFO".
std::string_view kindText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::expected<Bytes, std::string> readWhole(const char* path, size_t limit, std::chrono::milliseconds wait,
                                            bool regularOnly) {
  const auto notRegular = [&](mode_t mode) {
    return std::unexpected("read " + std::string(path) + ": " + std::string(kindText(mode)) + ", not a regular file");
  };
  // Looked at before it is opened: opening a device may act on it.
  struct stat info {};
  if (regularOnly && ::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  // Never blocks in open(2): a FIFO without a writer would hold it for good.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(systemFailure("open", path, errno));
  const FileDescriptor file(fd);
  const auto tooLarge = [&] {
    return std::unexpected("read " + std::string(path) + ": larger than " + sizeText(limit));
  };
  const auto outOfMemory = [&] { return std::unexpected("read " + std::string(path) + ": out of memory"); };

  // A regular file says its size: one allocation, and one read in the usual
  // case. The byte past it shows that the end has been reached.
  size_t expected = 0;
  const bool regular = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
  // Replaced between the look and the open.
  if (regularOnly && !regular) return notRegular(info.st_mode);
  if (regular && info.st_size > 0) {
    if (static_cast<unsigned long long>(info.st_size) > limit) return tooLarge();
    expected = static_cast<size_t>(info.st_size);
  }
  // Anything else (a FIFO fed by a generator, a device) is read as it comes,
  // each read after poll(2) says there is something, within one bound.
  const auto deadline = std::chrono::steady_clock::now() + wait;

  Bytes data;
  if (!data.resize(std::max<size_t>(expected + 1, 16384))) return outOfMemory();
  size_t length = 0;
  for (;;) {
    if (!regular) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{file.get(), POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return std::unexpected(systemFailure("read", path, errno));
      if (polled == 0)
        return std::unexpected("read " + std::string(path) +
                               ": not a regular file, and its content did not end within " + pauseText(wait));
    }
    // Never larger than one byte past the bound: that byte tells a file of
    // exactly `limit` bytes from a larger one.
    if (length == data.size() && !data.resize(std::min(data.size() * 2, limit + 1))) return outOfMemory();
    const ssize_t n = ::read(file.get(), data.data() + length, data.size() - length);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(systemFailure("read", path, errno));
    }
    length += static_cast<size_t>(n);
    if (length > limit) return tooLarge();
  }
  if (!data.resize(length)) return outOfMemory();
  return data;
}

}  // namespace

std::expected<Bytes, std::string> readFile(const char* path, size_t limit, std::chrono::milliseconds wait) {
  return readWhole(path, limit, wait, false);
}

std::expected<Bytes, std::string> readRegularFile(const char* path, size_t limit) {
  return readWhole(path, limit, std::chrono::milliseconds(0), true);
}

std::expected<Bytes, std::string> readSettingFile(std::string_view variable, const std::string& path, size_t limit,
                                                  bool atOnce) {
  auto content = atOnce ? readRegularFile(path.c_str(), limit) : readFile(path.c_str(), limit);
  if (!content) return std::unexpected(std::string(variable) + ": " + content.error());
  return content;
}
