// The Raw family: a plain TCP byte stream on the session frame, with the
// optional automatic log-in.
#include <cstring>
#include <memory>
#include <new>

#include "api/frame.h"
#include "api/stream_worker.h"
#include "brisklink.h"

namespace {

constexpr uint16_t kRawDefaultPort = 1000;

Semaphore &raw_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

struct RawProtocol final : StreamProtocol {
  explicit RawProtocol(StreamSession &s) : StreamProtocol(s) {}

  bool take(uint32_t n) override {
    auto *bytes = chunk;
    if (!queues_deliver(session, bytes, n)) return false;
    if (login.step == kLoginDone) return false;
    // The prompt search reads the chunk as text (case-sensitive, within the
    // chunk): a full chunk gives up its last byte to the terminator, the
    // queue has the whole chunk.
    bytes[n == kRecvChunk ? n - 1 : n] = '\0';
    const char *word = login.step == kLoginUser ? "login" : "pass";
    return std::strstr(reinterpret_cast<char *>(bytes), word) != nullptr;
  }
};

void raw_run(StreamSession &s) {
  auto p = std::unique_ptr<RawProtocol>(new (std::nothrow) RawProtocol(s));
  if (p) stream_worker_loop(s, *p);
}

constexpr StreamFamily kRawFamily = {
    .api_lock = raw_api_lock,
    .default_port = kRawDefaultPort,
    .codes = kStreamCodes,
    .credential_max = kStreamCredentialMax,
    .refuse_long_credentials = false,
    .reports_stop = false,
    .login = nullptr,
    .run = raw_run,
};

}  // namespace

struct RawSession : StreamSession {
  RawSession() : StreamSession(kRawFamily) {}
};

extern "C" {

RawSession *BRISKLINK_CALL RawCreate(void) {
  raw_api_lock();
  return new (std::nothrow) RawSession();
}

}  // extern "C"

STREAM_EXPORTS(Raw, RawSession)
