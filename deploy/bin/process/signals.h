// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stop signals: which they are, how a signal is found by its name, and
// how a line names any signal. The setting that lists them is read with the
// other settings (preparation/settings).

/// The signals that start a stop, and who is told of a signal that images
/// commonly stop on but that is not one of them: a runtime's stop that only
/// reaches the service, which stays registered until it ends.
class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(std::initializer_list<int> signals) : list_(signals) {}
  [[nodiscard]] auto begin() const { return list_.begin(); }
  [[nodiscard]] auto end() const { return list_.end(); }
  [[nodiscard]] bool contains(int signal) const { return std::ranges::find(list_, signal) != list_.end(); }
  /// The first of the list: the one that the service is stopped with where
  /// the supervisor stops it by itself.
  [[nodiscard]] int front() const { return list_.front(); }
  void add(int signal) {
    if (!contains(signal)) list_.push_back(signal);
  }
  bool operator==(const StopSignals& other) const { return list_ == other.list_; }

  /// Told once of each signal that images commonly stop on (QUIT; TERM and
  /// INT where the list leaves them out) and that is not in the list, the
  /// first time it arrives, once it was passed on.
  std::function<void(int)> unlisted;
  /// Whether `signal`, just passed on, is such a signal, arrived for the
  /// first time; it is noted.
  [[nodiscard]] bool firstUnlisted(int signal) const;

 private:
  std::vector<int> list_;
  mutable std::vector<int> told_;  ///< the unlisted ones already told of
};

/// The signal that `name` names as a user writes it: in any case, with or
/// without "SIG", by any of its names (IO and POLL, IOT and ABRT, CLD and
/// CHLD); none: no signal.
[[nodiscard]] std::optional<int> signalNumber(std::string_view name);

/// Whether the supervisor keeps `signal` for itself, so that it can be no
/// stop signal: its children's ends, its own pipes and terminal, its faults.
[[nodiscard]] bool keptBySupervisor(int signal);

/// "SIGTERM", "SIGHUP", or "signal 40".
[[nodiscard]] std::string signalName(int signal);
