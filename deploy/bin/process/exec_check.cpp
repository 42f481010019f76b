// SPDX-License-Identifier: Apache-2.0
#include "process/exec_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/one_line.h"
#include "base/read_file.h"

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

namespace {

/// The machine whose programs this one can run, as an ELF header names it.
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#else
constexpr unsigned kOwnMachine = EM_NONE;  // not checked
#endif

/// The machine of the kernel that runs the service, as an ELF header names
/// it: the tool's own, but for a tool under a user-mode emulator, whose
/// service the kernel runs as its own machine's program. EM_NONE where the
/// kernel does not say.
unsigned kernelMachine() {
  char arch[32] = {};
  const int fd = open("/proc/sys/kernel/arch", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EM_NONE;
  const ssize_t got = read(fd, arch, sizeof arch - 1);
  close(fd);
  const std::string_view name(arch, got > 0 ? static_cast<size_t>(got) : 0);
  if (name.starts_with("x86_64")) return EM_X86_64;
  if (name.starts_with("aarch64")) return EM_AARCH64;
  return EM_NONE;
}

unsigned long long little(const unsigned char* bytes, size_t count) {
  unsigned long long value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

/// The bytes of a file's start that the kernel reads to choose its format.
constexpr size_t kHeadBytes = 256;

}  // namespace

ProgramFailure programFailure(std::string_view shown, int error, std::string_view what) {
  return {"run " + std::string(shown) + ": " + std::string(what) + systemReason(error), error == ENOENT ? 127 : 126};
}

std::optional<ProgramFailure> execRefuses(const std::string& path, std::string_view shown) {
  const auto refused = [&](int error, std::string_view what = {}) { return programFailure(shown, error, what); };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;  // exec needs no read right: it tells for itself
  unsigned char head[kHeadBytes] = {};
  const ssize_t got = read(fd, head, sizeof head);
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  close(fd);
  if (got < 0 || !known) return std::nullopt;
  const auto length = static_cast<size_t>(got);
  const auto size = static_cast<unsigned long long>(info.st_size);

  if (length >= EI_NIDENT && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
    // Only an ELF that this kernel loads itself, little-endian and 64-bit
    // as both machines that the tool is built for are, is sure to fail
    // when its headers are cut short.
    const unsigned machine = static_cast<unsigned>(little(head + 18, 2));
    const bool own = kOwnMachine != EM_NONE && (machine == kOwnMachine || machine == kernelMachine());
    if (!own || head[EI_CLASS] != ELFCLASS64 || head[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    if (length < sizeof(Elf64_Ehdr)) return refused(ENOEXEC);
    const unsigned long long tableAt = little(head + 32, 8);
    const unsigned long long entrySize = little(head + 54, 2);
    const unsigned long long entries = little(head + 56, 2);
    // The table within the file, with no product that can wrap.
    if (tableAt > size || (entrySize != 0 && entries > (size - tableAt) / entrySize)) return refused(ENOEXEC);
    return std::nullopt;
  }
  if (length >= 2 && head[0] == '#' && head[1] == '!') {
    // The interpreter's name, as the kernel reads it: after blanks, to the
    // next blank or line end, or to the file's end when it has no line end.
    const std::string_view line(reinterpret_cast<const char*>(head) + 2, length - 2);
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos || line[begin] == '\n') return std::nullopt;
    size_t end = line.find_first_of(" \t\n", begin);
    if (end == std::string_view::npos) {
      // A name that runs past the bytes read may be cut: exec tells.
      if (size > length) return std::nullopt;
      end = line.size();
    }
    const std::string interpreter(line.substr(begin, end - begin));
    const std::string named = "its interpreter " + inQuotes(interpreter, kShownProgramBytes) + ": ";
    if (access(interpreter.c_str(), F_OK) != 0) return refused(ENOENT, named);
    if (!isExecutableFile(interpreter)) return refused(EACCES, named);
  }
  return std::nullopt;
}
