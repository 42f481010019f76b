// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "base/one_line.h"
#include "base/secrets.h"

/// One log line: local date and time, a blank, the message, and a line feed
/// unless the message already ends with one. No level, no program name.
[[nodiscard]] std::string formatLogLine(const std::tm& localTime, std::string_view message);

/// How much a line matters: what happened, what may go wrong, what failed.
enum class Level { kInfo, kWarning, kError };

/// API_REGISTRY_LOG_FORMAT: the text lines above; one JSON object a line,
/// for collectors that read levels; or the journal's priority prefix with
/// no time stamp, which the journal adds.
enum class LogFormat { kText, kJson, kJournal };
/// The format of `value` (empty: text), or the failure text naming the variable.
[[nodiscard]] std::expected<LogFormat, std::string> parseLogFormat(std::string_view value);

/// One JSON line: {"time":"2026-01-05T07:03:09.042+01:00","level":"info",
/// "severity":"INFO","message":...}, and "service" when `service` is not
/// empty; those two masked of `secrets` before and as they are encoded,
/// never the line's own syntax.
[[nodiscard]] std::string formatJsonLine(const std::tm& localTime, int milliseconds, Level level,
                                         std::string_view message, std::string_view service, const Secrets& secrets);

/// The tool's only sink for standard error. It knows the run's secrets, so
/// that no line it writes can carry one, whichever step composed the text,
/// and it keeps every message on one line, so that no setting or answer can
/// forge a line of its own.
class Log {
 public:
  /// `secrets` must outlive the log; one learnt later is masked from then on.
  explicit Log(const Secrets& secrets);

  void line(std::string_view message, Level level = Level::kInfo) const;
  void warning(std::string_view message) const { line(message, Level::kWarning); }
  void error(std::string_view message) const { line(message, Level::kError); }

  /// From here on, lines are written in `format`, the one that a failed
  /// allocation writes included.
  void useFormat(LogFormat format);
  /// From here on, a JSON line names the run's service: `id` (masked).
  void nameService(std::string id);

  /// From here on, a line that standard error does not take within
  /// kLineBound is dropped, and the number dropped is noted before the next
  /// line that it takes. For the supervisor, whose standard error the
  /// service shares: a reader that stopped reading must not hold the stop.
  void boundWrites();
  static constexpr std::chrono::milliseconds kLineBound{100};

  /// Logs the failure that ends the run; returns its status, 1, for the
  /// caller to end with.
  [[nodiscard]] int failRun(std::string_view failure) const;
  /// A request that was not delivered: the failure as it happened, then
  /// failRunAgain; returns 1.
  [[nodiscard]] int failRunTwice(std::string_view failure) const;
  /// A failure already logged, which ends the run: in the text form the
  /// same line again as the run's last, so that a reader can rely on the
  /// last line saying why it ended; in the json and journal forms it stands
  /// once, since a collector counts every record as an event. Returns 1.
  [[nodiscard]] int failRunAgain(std::string_view failure) const;

 private:
  void write(std::string_view text) const;
  [[nodiscard]] std::string formatted(std::string_view message, Level level) const;

  const Secrets& secrets_;
  LogFormat format_ = LogFormat::kText;
  std::string service_;
  /// How a line reaches standard error: as written (a file, which takes it
  /// at once), through an open file description of its own that is
  /// non-blocking apart from the one that the service shares (a pipe, a
  /// terminal), by a non-blocking send (a socket), or after a bounded
  /// wait for room where it cannot be opened again.
  enum class Way { kWrite, kOwnDescription, kSend, kWaitForRoom } way_ = Way::kWrite;
  int fd_ = 2;
  mutable size_t dropped_ = 0;
  mutable bool cutLine_ = false;  ///< a line was cut short mid-write
};
