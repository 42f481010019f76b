// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <expected>
#include <string>

/// A whole file as bytes, or a failure text such as
/// "open /.app.config: no such file or directory".
[[nodiscard]] std::expected<std::string, std::string> readFile(const char* path);
