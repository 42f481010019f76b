// SPDX-License-Identifier: Apache-2.0
#include "base/bytes.h"

#include <algorithm>
#include <cstring>

bool Bytes::resize(size_t size) {
  // realloc of a size of 0 may free the block: keep one byte.
  void* block = std::realloc(data_.get(), std::max<size_t>(size, 1));
  if (block == nullptr) return false;
  (void)data_.release();
  data_.reset(static_cast<char*>(block));
  size_ = size;
  return true;
}
