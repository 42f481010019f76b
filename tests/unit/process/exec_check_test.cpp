// SPDX-License-Identifier: Apache-2.0
#include "process/exec_check.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#else
constexpr uint16_t kMachine = EM_AARCH64;
#endif

/// A 64-bit ELF header of this machine whose program header table is at
/// `tableAt`, `entries` entries long, and `extra` bytes after it.
std::string elf64(uint64_t tableAt, uint16_t entries, size_t extra = 0, unsigned char elfClass = ELFCLASS64,
                  uint16_t machine = kMachine) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elfClass;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = machine;
  header.e_phoff = tableAt;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = entries;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + std::string(extra, '\0');
}

}  // namespace

// Only what exec is sure to refuse: an ELF of this machine cut short of its
// headers (its table's bounds checked with no sum that can wrap), a
// script's interpreter that is missing or cannot run. Everything else is
// exec's to decide.
TEST(ExecRefuses, OnlyWhatIsCertain) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("exec-check-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::string content;
    int status;  // 0: left to exec
  };
  const Case cases[] = {
      {"whole", elf64(64, 1, sizeof(Elf64_Phdr)), 0},
      {"table past the end", elf64(64, 2, sizeof(Elf64_Phdr)), 126},
      {"table where the sum wraps", elf64(~uint64_t{0} - 8, 1), 126},
      {"header cut short", elf64(64, 1).substr(0, 40), 126},
      // Past the identification, the machine's bytes (18 and 19) say whose it is.
      {"header cut after its machine", elf64(64, 1).substr(0, 20), 126},
      {"the identification alone", elf64(64, 1).substr(0, 16), 0},
      {"the magic alone", elf64(64, 1).substr(0, 4), 0},
      {"32-bit, cut short", elf64(64, 1, 0, ELFCLASS32).substr(0, 40), 0},
      {"another machine, cut short", elf64(1 << 20, 1, 0, ELFCLASS64, EM_RISCV), 0},
      {"script without a line end", "#!/bin/sh", 0},
      {"interpreter with arguments", "#! /bin/sh -e\n", 0},
      {"no interpreter named", "#!\n", 0},
      {"no format", "echo hi\n", 0},
      {"missing interpreter without a line end", "#!/nowhere/sh", 127},
      {"interpreter that cannot run", "#!/dev/null\n", 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    const auto refused = execRefuses(file.string(), "\"web\"");
    EXPECT_EQ(refused ? refused->exitStatus : 0, c.status) << (refused ? refused->text : "");
  }
  std::filesystem::remove(file);
}
