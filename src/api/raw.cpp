// The Raw family: a plain TCP byte stream on the session frame, with the
// optional automatic log-in.
#include <cstring>
#include <memory>
#include <new>

#include "api/frame.h"
#include "api/login.h"
#include "brisklink.h"

namespace {

constexpr uint16_t kRawDefaultPort = 1000;

Semaphore &raw_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

struct RawWorker {
  AutoLogin login;
  StreamSender sender;
  char chunk[kRecvChunk];
};

void raw_run(StreamSession &s) {
  auto w = std::unique_ptr<RawWorker>(new (std::nothrow) RawWorker);
  if (!w) return;
  login_start(s, w->login);
  NetSocket *sock = s.socket.load();
  NetSocket *waits[2] = {sock, s.wake};

  while (s.state.load() == kStateConnected) {
    if (net_wait(waits, 2, static_cast<int32_t>(w->login.wait_ms)) == 1) wake_clear(s.wake);
    if (login_due(w->login)) login_send(s, w->login);
    // Caller bytes wait until the log-in is done, then go out in order.
    if (w->login.step == kLoginDone && !stream_send_queued(s, w->sender)) break;

    if (stream_recv_queued(s) >= kRecvStopLevel) {
      sleep_ms(kRecvPauseMs);
      continue;
    }
    int32_t n = net_recv(sock, w->chunk, kRecvChunk, 0);
    if (n < 0) break;
    if (n == 0) continue;
    int64_t before = stream_deliver(s, reinterpret_cast<uint8_t *>(w->chunk), n);
    if (before < 0) break;

    if (w->login.step != kLoginDone) {
      // The prompt search reads the chunk as text: a full chunk gives up its
      // last byte to the terminator (the queue has the whole chunk).
      w->chunk[n == static_cast<int32_t>(kRecvChunk) ? n - 1 : n] = '\0';
      const char *word = w->login.step == kLoginUser ? "login" : "pass";
      if (std::strstr(w->chunk, word) != nullptr) login_prompt_seen(s, w->login);
    }
    if (before + n > kRecvPauseLevel) sleep_ms(kRecvPauseMs);
  }
}

constexpr StreamFamily kRawFamily = {raw_api_lock, kRawDefaultPort, raw_run};

}  // namespace

struct RawSession : StreamSession {
  RawSession() : StreamSession(kRawFamily) {}
};

extern "C" {

RawSession *BRISKLINK_CALL RawCreate(void) {
  raw_api_lock();
  return new (std::nothrow) RawSession();
}

int32_t BRISKLINK_CALL RawConnect(RawSession *h, const char *host, int32_t port,
                                  const char *user, const char *password, int32_t timeout_ms) {
  return stream_connect(h, host, port, user, password, timeout_ms);
}

int32_t BRISKLINK_CALL RawWait(RawSession *h, uint32_t timeout_ms, int32_t line) {
  return stream_wait(h, timeout_ms, line);
}

int32_t BRISKLINK_CALL RawReadCount(RawSession *h, int32_t *line_length) {
  return stream_read_count(h, line_length);
}

int32_t BRISKLINK_CALL RawWriteCount(RawSession *h) { return stream_write_count(h); }

int32_t BRISKLINK_CALL RawRead(RawSession *h, void *buffer, int32_t size) {
  return stream_read(h, buffer, size);
}

int32_t BRISKLINK_CALL RawWrite(RawSession *h, const void *data, int32_t length) {
  return stream_write(h, data, length);
}

int32_t BRISKLINK_CALL RawIsConnected(RawSession *h) { return stream_is_connected(h); }

void BRISKLINK_CALL RawBreak(RawSession *h) { stream_break(h); }

int32_t BRISKLINK_CALL RawClose(RawSession *h) { return stream_close(h); }

}  // extern "C"
