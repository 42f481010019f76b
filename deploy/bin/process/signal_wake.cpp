// SPDX-License-Identifier: Apache-2.0
#include "process/signal_wake.h"

#include <unistd.h>

// Keeps one descriptor for its whole life and changes its signal set in place; at -1 the other
// methods do nothing.
SignalWake::SignalWake() : fd_(signalDescriptor(-1, StopSignals{})) {}

SignalWake::~SignalWake() {
  if (fd_ >= 0) close(fd_);
}

void SignalWake::watchStops(const StopSignals& stops) {
  if (fd_ >= 0) (void)signalDescriptor(fd_, stops);
}

void SignalWake::watchAll() {
  if (fd_ >= 0) (void)signalDescriptor(fd_);
}
