// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

/// Standard error for the scope, its lines read back, less their time stamps.
class CapturedLines {
 public:
  CapturedLines() {
    EXPECT_EQ(pipe(ends_), 0);
    saved_ = dup(STDERR_FILENO);
    EXPECT_GE(dup2(ends_[1], STDERR_FILENO), 0);
  }
  ~CapturedLines() {
    restore();
    if (ends_[0] >= 0) close(ends_[0]);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> lines() {
    restore();
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      lines.push_back(text.substr(begin + 20, end - begin - 20));  // less "2026-01-05 07:00:00 "
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(ends_[1]);
    saved_ = -1;
  }
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};
