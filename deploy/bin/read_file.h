// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <expected>
#include <string>

/// A whole file as bytes, or a failure text such as
/// "open /.app.config: no such file or directory". A file of more than
/// `limit` bytes (an endless one such as /dev/zero included) is a failure,
/// "read PATH: larger than N MiB", found before memory runs out.
[[nodiscard]] std::expected<std::string, std::string> readFile(const char* path, size_t limit);
