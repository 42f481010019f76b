// SPDX-License-Identifier: Apache-2.0
#include "agent/transfer_set.h"

#include <algorithm>

std::expected<std::unique_ptr<TransferSet>, std::string> TransferSet::open() {
  std::unique_ptr<TransferSet> set(new TransferSet());
  set->multi_.reset(curl_multi_init());
  if (!set->multi_) return std::unexpected("out of memory");
  return set;
}

std::optional<CURLcode> TransferSet::takeEnd(CURL* easy) {
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued))
    if (message->msg == CURLMSG_DONE) ended_.emplace_back(message->easy_handle, message->data.result);
  const auto found = std::ranges::find(ended_, easy, &std::pair<CURL*, CURLcode>::first);
  if (found == ended_.end()) return std::nullopt;
  const CURLcode result = found->second;
  ended_.erase(found);
  return result;
}
