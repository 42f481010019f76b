// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"

/// The system's description of `error` in lower case: "no such file or directory".
[[nodiscard]] std::string systemReason(int error);

/// A failed operation on a file, as every line reports one: the setting that
/// names the file, when one does, then the operation, the path and the
/// system's reason for `error`, the errno that the failing call left
/// (captured at that call, before anything else can change it):
/// "API_REGISTRY_TOKEN_FILE: open /run/secrets/token: no such file or
/// directory", or "open /.app.config: permission denied".
[[nodiscard]] std::string fileError(std::string_view setting, std::string_view operation, std::string_view path,
                                    int error);

/// "64 MiB", "1 KiB", "100 bytes".
[[nodiscard]] std::string sizeText(size_t bytes);

/// How long a file that is not a regular one (a FIFO, a device) may take to
/// deliver its whole content.
inline constexpr std::chrono::seconds kNonRegularFileWait{10};

/// A whole file as bytes, or a failure text such as
/// "open /.app.config: no such file or directory". A file of more than
/// `limit` bytes (an endless one such as /dev/zero included) is a failure,
/// "read PATH: larger than N MiB", found before memory runs out. Nothing
/// blocks past kNonRegularFileWait: a FIFO is read while its writer writes,
/// and one without a writer is a failure once the wait has passed.
[[nodiscard]] std::expected<Bytes, std::string> readFile(const char* path, size_t limit,
                                                         std::chrono::milliseconds wait = kNonRegularFileWait);
/// The same of a file that must be read at once, such as a setting's file
/// read again while a stop may be waiting: what is not a regular file (a
/// FIFO, a device, a directory) is refused before it is opened, "read
/// PATH: a FIFO, not a regular file", and nothing waits for a writer.
[[nodiscard]] std::expected<Bytes, std::string> readRegularFile(const char* path, size_t limit);
/// The same of the file that the setting `variable` names, its failure
/// naming the variable first: "SSL_CERT_FILE: open /etc/ca.pem: no such
/// file or directory".
/// With `atOnce`, it is read as readRegularFile reads it.
[[nodiscard]] std::expected<Bytes, std::string> readSettingFile(std::string_view variable, const std::string& path,
                                                                size_t limit, bool atOnce = false);
