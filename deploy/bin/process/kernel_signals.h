// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// The kernel's own view of signals, the one set that the supervisor's
// units take signals in (the C library's refuses its reserved ones);
// nothing here is used above process/.

/// A signal set as the kernel's system calls take it: signals 1 to NSIG - 1,
/// the two that glibc reserves for itself (32 and 33) included, which its
/// sigset_t functions refuse to add, and its sigprocmask to block. Its size
/// is the kernel's (NSIG - 1 bits, 8 bytes on x86-64 and arm64), not glibc's
/// sigset_t of 128 bytes, which the system calls refuse.
struct KernelSignals {
  static constexpr size_t kWordBits = 8 * sizeof(unsigned long);
  // Whole words: a machine whose kernel set is not would be written past.
  static_assert((NSIG - 1) % kWordBits == 0, "the kernel's signal set is not a whole number of words");
  unsigned long words[(NSIG - 1) / kWordBits] = {};

  void add(int signal) {
    words[static_cast<size_t>(signal - 1) / kWordBits] |= 1UL << (static_cast<size_t>(signal - 1) % kWordBits);
  }
  [[nodiscard]] bool has(int signal) const {
    return (words[static_cast<size_t>(signal - 1) / kWordBits] >> (static_cast<size_t>(signal - 1) % kWordBits) & 1) !=
           0;
  }
  void remove(int signal) {
    words[static_cast<size_t>(signal - 1) / kWordBits] &= ~(1UL << (static_cast<size_t>(signal - 1) % kWordBits));
  }
  static KernelSignals all() {
    KernelSignals set;
    for (int signal = 1; signal < NSIG; ++signal) set.add(signal);
    return set;
  }
};

/// The signals of faults: when the tool's own, they end it as they would.
inline bool isFault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
         signal == SIGTRAP || signal == SIGSYS;
}

/// The signals of the supervisor's own limits (CPU time, file size): when
/// the kernel raises them for the supervisor, its own, not the service's.
inline bool isOwnLimit(int signal) { return signal == SIGXCPU || signal == SIGXFSZ; }

/// Signals that concern the supervisor itself and are not the child's:
/// its children's ends, its own broken pipes and terminal reads and writes.
inline bool keptFromChild(int signal) {
  return signal == SIGCHLD || signal == SIGPIPE || signal == SIGTTIN || signal == SIGTTOU;
}
