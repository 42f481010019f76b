// SPDX-License-Identifier: Apache-2.0
#include "process/program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/one_line.h"
#include "base/read_file.h"

namespace {

/// A program as a line names it: a path can be as long as the system takes.
std::string programText(std::string_view program) { return inQuotes(program, kShownProgramBytes); }

}  // namespace

// A name with a '/' is checked as it stands; any other is tried in each directory in turn, and the
// first executable file decides the result.
std::expected<std::string, ProgramFailure> resolveProgram(std::string_view name, std::optional<std::string_view> path) {
  const std::string program(name);
  if (program.empty()) return std::unexpected(ProgramFailure{std::string(kNoProgram), 1});
  if (program.find('/') != std::string::npos) {
    if (access(program.c_str(), F_OK) != 0) return std::unexpected(programFailure(programText(program), errno));
    // The file exists here, so the failure is EACCES and status 126, not 127.
    if (!isExecutableFile(program)) return std::unexpected(programFailure(programText(program), EACCES));
    if (auto refused = execRefuses(program, programText(program))) return std::unexpected(std::move(*refused));
    return program;
  }
  std::string search;
  if (path) {
    search = *path;
  } else {
    char fallback[256] = {};
    search = confstr(_CS_PATH, fallback, sizeof fallback) > 0 ? fallback : "/bin:/usr/bin";
  }
  bool foundButNotExecutable = false;
  // The bound includes search.size(), so that an empty last entry counts: "/bin:" gives "/bin" at
  // 0, then "." at 5, and ends with begin at 6. An empty PATH gives "." once.
  for (size_t begin = 0; begin <= search.size();) {
    const size_t end = std::min(search.find(':', begin), search.size());
    // An empty entry is the working directory, as exec reads PATH.
    const std::string directory = end == begin ? "." : search.substr(begin, end - begin);
    begin = end + 1;
    const std::string candidate = directory + "/" + program;
    if (isExecutableFile(candidate)) {
      // A refusal ends the search; later directories are not tried.
      if (auto refused = execRefuses(candidate, programText(program))) return std::unexpected(std::move(*refused));
      return candidate;
    }
    // Noted only, as a later directory may still hold an executable one. If none does, the result
    // is 126 instead of 127.
    if (access(candidate.c_str(), F_OK) == 0) foundButNotExecutable = true;
  }
  if (foundButNotExecutable) return std::unexpected(programFailure(programText(program), EACCES));
  return std::unexpected(ProgramFailure{"run " + programText(program) + ": no such program in PATH", 127});
}
