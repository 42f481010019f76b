// SPDX-License-Identifier: Apache-2.0
#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

/// "open /.app.config: no such file or directory": the operation, the path
/// and the system's own description in lower case.
std::string systemFailure(std::string_view operation, const char* path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  for (const char* c = std::strerror(error); *c != '\0'; ++c)
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return text;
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

std::string sizeText(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::expected<Bytes, std::string> Bytes::copyOf(std::string_view text) {
  Bytes bytes;
  if (!bytes.resize(text.size())) return std::unexpected("out of memory");
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

bool Bytes::resize(size_t size) {
  // realloc of a size of 0 may free the block: keep one byte.
  void* block = std::realloc(data_.get(), std::max<size_t>(size, 1));
  if (block == nullptr) return false;
  (void)data_.release();
  data_.reset(static_cast<char*>(block));
  size_ = size;
  return true;
}

std::expected<Bytes, std::string> readFile(const char* path, size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemFailure("open", path, errno));
  const FileDescriptor file(fd);
  const auto tooLarge = [&] {
    return std::unexpected("read " + std::string(path) + ": larger than " + sizeText(limit));
  };
  const auto outOfMemory = [&] { return std::unexpected("read " + std::string(path) + ": out of memory"); };

  // A regular file says its size: one allocation, and one read in the usual
  // case. The byte past it shows that the end has been reached.
  struct stat info {};
  size_t expected = 0;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (static_cast<unsigned long long>(info.st_size) > limit) return tooLarge();
    expected = static_cast<size_t>(info.st_size);
  }

  Bytes data;
  if (!data.resize(std::max<size_t>(expected + 1, 16384))) return outOfMemory();
  size_t length = 0;
  for (;;) {
    // Never larger than one byte past the bound: that byte tells a file of
    // exactly `limit` bytes from a larger one.
    if (length == data.size() && !data.resize(std::min(data.size() * 2, limit + 1))) return outOfMemory();
    const ssize_t n = ::read(file.get(), data.data() + length, data.size() - length);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemFailure("read", path, errno));
    }
    length += static_cast<size_t>(n);
    if (length > limit) return tooLarge();
  }
  if (!data.resize(length)) return outOfMemory();
  return data;
}
