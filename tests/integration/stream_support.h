// stream_support.h: small helpers the Raw and Telnet end-to-end tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "brisklink.h"

namespace stream_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Family binds the Raw or Telnet exports under one name, so a test can run
// against either family.
struct Family {
  const char *name;
  void *(*create)();
  int32_t (*connect)(void *, const char *, int32_t, const char *, const char *, int32_t);
  int32_t (*wait)(void *, uint32_t, int32_t);
  int32_t (*read_count)(void *, int32_t *);
  int32_t (*write_count)(void *);
  int32_t (*read)(void *, void *, int32_t);
  int32_t (*write)(void *, const void *, int32_t);
  int32_t (*is_connected)(void *);
  void (*brk)(void *);
  int32_t (*close)(void *);
};

extern const Family kRaw;
extern const Family kTelnet;

// read_until reads from |h| until |want| has arrived or |timeout| passed,
// and returns everything read.
std::string read_until(const Family &f, void *h, const std::string &want, milliseconds timeout);

// wait_until polls |done| every few milliseconds until it holds or
// |timeout| passed, and returns its last answer.
bool wait_until(const std::function<bool()> &done, milliseconds timeout);


inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace stream_test
