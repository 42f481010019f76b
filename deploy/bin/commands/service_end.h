// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>

#include "base/log.h"
#include "commands/delivery.h"
#include "preparation/run.h"

/// The service's own end, which is a stop too, within one bound
/// (serviceEndBound: API_REGISTRY_STOP_TIMEOUT, inside the deadline when
/// one is set): with the heartbeat, each of its checks set to failing,
/// with the service's end as the note, then the deregistration, one
/// attempt. The deregistration's share comes first and is never less than
/// half: the fails share the rest, each as much of what is left as the
/// next. A stop signal meanwhile cuts what is left of the fails short, and
/// their time goes to the deregistration. Each request asks `source` for
/// what it presents. `signalFd`: the supervisor's signal descriptor,
/// watching every signal. `connections`: the set whose kept connection the
/// fails ride, as the stop's requests do; none: each on its own.
void endOfService(Run& run, Secrets& secrets, const Log& log, int waitStatus, StopSequence& sequence,
                  ClientSource& source, int signalFd, TransferSet* connections = nullptr);
