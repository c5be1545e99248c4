// sftp_callbacks.h: the transfer callbacks the SFTP integration tests
// share — a source feeding an upload, a sink taking a download — which
// record their final calls and check the order of their data calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "brisklink.h"

namespace sftp_test {

// Final-call bookkeeping both transfer callbacks share.
struct Finals {
  int finals = 0;
  int32_t final_result = 1;  // 0 success, -1 failure, 1 no final call yet
  int after_final = 0;       // data calls after the final one
  int out_of_order = 0;      // data calls not at the next position
  uint64_t first_offset = UINT64_MAX;
  uint64_t next = 0;
  uint32_t min_high = UINT32_MAX;
  uint32_t max_high = 0;
  // Data calls so far, read by the test thread while a transfer runs.
  std::atomic<uint64_t> moved{0};

  // data_call checks and records a call at |offset|; false for a final one.
  bool data_call(int32_t length, uint32_t offset_low, uint32_t offset_high) {
    if (length <= 0) {
      ++finals;
      final_result = length;
      return false;
    }
    if (finals != 0) ++after_final;
    uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
    if (first_offset == UINT64_MAX) first_offset = next = offset;
    if (offset != next) ++out_of_order;
    min_high = std::min(min_high, offset_high);
    max_high = std::max(max_high, offset_high);
    return true;
  }
};

// Source feeds an upload from |data|, whose first byte lies at file offset
// |base|; an endless one gives zeros forever.
struct Source : Finals {
  const std::string *data = nullptr;
  uint64_t base = 0;
  bool endless = false;
};

inline int32_t BRISKLINK_CALL read_source(void *context, void *buffer, int32_t length, uint32_t offset_low,
                                   uint32_t offset_high) {
  auto &s = *static_cast<Source *>(context);
  if (!s.data_call(length, offset_low, offset_high)) return 0;
  uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  size_t n = static_cast<size_t>(length);
  if (s.endless) {
    std::memset(buffer, 0, n);
  } else {
    if (offset < s.base || offset - s.base > s.data->size()) return -1;
    n = std::min(n, s.data->size() - static_cast<size_t>(offset - s.base));
    std::memcpy(buffer, s.data->data() + (offset - s.base), n);
  }
  s.next = offset + n;
  s.moved += n;
  return static_cast<int32_t>(n);
}

// Sink takes a download; |keep| false counts the bytes only.
struct Sink : Finals {
  std::string data;
  bool keep = true;
};

inline int32_t BRISKLINK_CALL write_sink(void *context, const void *data, int32_t length, uint32_t offset_low,
                                  uint32_t offset_high) {
  auto &s = *static_cast<Sink *>(context);
  if (!s.data_call(length, offset_low, offset_high)) return 0;
  if (s.keep) s.data.append(static_cast<const char *>(data), static_cast<size_t>(length));
  s.next += static_cast<uint64_t>(length);
  s.moved += static_cast<uint64_t>(length);
  return length;
}

}  // namespace sftp_test
