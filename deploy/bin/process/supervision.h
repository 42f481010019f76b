// SPDX-License-Identifier: Apache-2.0
#pragma once

// Process supervision, one include for the units above: the child and its
// start, the program it runs, the signals and the wait, the exit statuses.
#include "process/child.h"
#include "process/events.h"
#include "process/exit_status.h"
#include "process/program.h"
#include "process/signal_client.h"
#include "process/signals.h"
