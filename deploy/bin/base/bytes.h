// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

/// Bytes in one block of their own, grown and shrunk with realloc: a large
/// block changes size by moving its pages, not by copying them beside the
/// old ones, so that a document of many megabytes is never held twice.
class Bytes {
 public:
  Bytes() = default;
  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] const char* data() const { return data_.get(); }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

  /// Bytes past the old size are left unset. False when memory has run out.
  [[nodiscard]] bool resize(size_t size);

 private:
  struct Free {
    void operator()(char* block) const { std::free(block); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};
