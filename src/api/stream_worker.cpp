#include "api/stream_worker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

bool output_pending(const StreamOutput &o) { return o.start < o.end; }

// make_room slides the unsent bytes to the front and returns the room
// behind them.
uint32_t make_room(StreamOutput &o) {
  if (o.start > 0) {
    std::memmove(o.bytes, o.bytes + o.start, o.end - o.start);
    o.end -= o.start;
    o.caller_end = o.caller_end > o.start ? o.caller_end - o.start : 0;
    o.start = 0;
  }
  return kOutputCapacity - o.end;
}

// note_queued starts the progress clock when output appears after a pause.
void note_queued(StreamOutput &o) {
  if (!output_pending(o)) o.last_progress = tick_count();
}

// stage_caller moves the next slice of caller bytes into the output, unless
// one is still on its way. It returns whether it moved any.
bool stage_caller(StreamSession &s, StreamProtocol &p) {
  StreamOutput &o = p.output;
  if (o.staged > 0) return false;
  SemaphoreLock lock(s.send_lock);
  uint32_t n = buffer_len(s.send_queue);
  if (n == 0) return false;
  n = std::min({n, kSendSlice, make_room(o) / 2});
  uint32_t k = std::min(p.choose(buffer_ptr(s.send_queue), n), n);
  if (k == 0) return false;
  note_queued(o);
  o.end += p.encode(buffer_ptr(s.send_queue), k, o.bytes + o.end);
  o.caller_end = o.end;
  o.staged = k;
  return true;
}

// flush sends what the connection takes now. It returns false when the
// connection broke or the output made no progress for the send time-out.
bool flush(StreamSession &s, StreamOutput &o) {
  NetSocket *sock = s.socket.load();
  while (output_pending(o)) {
    int32_t n = net_send_some(sock, o.bytes + o.start, static_cast<int32_t>(o.end - o.start));
    if (n < 0) return false;
    if (n == 0) break;
    o.start += static_cast<uint32_t>(n);
    o.last_progress = tick_count();
  }
  if (o.staged > 0 && o.start >= o.caller_end) {
    SemaphoreLock lock(s.send_lock);
    buffer_consume(s.send_queue, o.staged);
    buffer_compact(s.send_queue, kQueueCompactAt);
    o.staged = 0;
  }
  if (!output_pending(o)) {
    // Wipe what went out: it may have been a password.
    OPENSSL_cleanse(o.bytes, o.end);
    o.start = o.end = o.caller_end = 0;
    return true;
  }
  return tick_count() - o.last_progress < static_cast<uint32_t>(kNetSendTimeout);
}

// send_pass sends what waits: log-in texts and replies, then slices of
// caller bytes while the connection takes them at once, at most
// kSlicesPerPass so that reading goes on. |more| tells that the queue may
// hold more to send at once. It returns false when the output failed.
bool send_pass(StreamSession &s, StreamProtocol &p, bool &more) {
  more = false;
  for (uint32_t slices = 0; slices < kSlicesPerPass; ++slices) {
    bool staged = p.login.step == kLoginDone && stage_caller(s, p);
    if (p.failed || !flush(s, p.output)) return false;
    if (!staged || output_pending(p.output)) return true;
  }
  more = true;
  return true;
}

void login_start(StreamSession &s, AutoLogin &login) {
  if (s.no_user) {
    login.step = kLoginDone;
    login.wait_ms = kPassThroughWaitMs;
    OPENSSL_cleanse(s.password, sizeof s.password);
  } else {
    login.step = kLoginUser;
    login.wait_ms = kLoginWaitMs;
    login.base = tick_count();
  }
}

bool login_due(const AutoLogin &login) {
  return login.step != kLoginDone && tick_count() - login.base >= kLoginStepDelayMs;
}

// type_line queues |text| and a line feed in their wire form, as one
// segment: a peer reading the line sees it whole.
void type_line(StreamProtocol &p, const char *text) {
  StreamOutput &o = p.output;
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  if (make_room(o) < 2 * n + 1) {
    p.failed = true;
    return;
  }
  note_queued(o);
  o.end += p.encode(reinterpret_cast<const uint8_t *>(text), n, o.bytes + o.end);
  o.bytes[o.end++] = '\n';
}

// login_send types the pending step's text and moves to the next step. It
// returns the step that was sent.
LoginStep login_send(StreamSession &s, StreamProtocol &p) {
  AutoLogin &login = p.login;
  LoginStep sent = login.step;
  if (login.step == kLoginUser) {
    type_line(p, s.user);
    login.base += kLoginNameAdvanceMs;
    login.step = s.no_password ? kLoginDone : kLoginPassword;
  } else if (login.step == kLoginPassword) {
    if (s.password[0] != '\0') type_line(p, s.password);
    login.step = kLoginDone;
  }
  if (login.step == kLoginDone) login.wait_ms = kPassThroughWaitMs;
  return sent;
}

// login_prompt_seen makes the pending step fire on the next pass.
void login_prompt_seen(AutoLogin &login) { login.base = tick_count() - kLoginPromptSeenMs; }

}  // namespace

StreamProtocol::~StreamProtocol() {
  OPENSSL_cleanse(chunk, sizeof chunk);
  OPENSSL_cleanse(output.bytes, sizeof output.bytes);
}

uint32_t StreamProtocol::encode(const uint8_t *in, uint32_t n, uint8_t *out) {
  std::memcpy(out, in, n);
  return n;
}

void StreamProtocol::queue_reply(std::span<const uint8_t> bytes) {
  StreamOutput &o = output;
  if (make_room(o) < bytes.size()) {
    failed = true;
    return;
  }
  note_queued(o);
  std::memcpy(o.bytes + o.end, bytes.data(), bytes.size());
  o.end += static_cast<uint32_t>(bytes.size());
}

void stream_worker_loop(StreamSession &s, StreamProtocol &p) {
  login_start(s, p.login);
  NetSocket *sock = s.socket.load();

  while (s.state.load() == kStateConnected) {
    if (login_due(p.login)) p.sent(login_send(s, p));
    // Caller bytes wait until the log-in is done, then go out in order, a
    // few slices per pass while the connection takes them at once.
    bool more = false;
    if (!send_pass(s, p, more)) {
      // Output that cannot go out ends the session; the peer must see the
      // end rather than wait for bytes that will never come.
      net_shutdown(sock);
      return;
    }

    const bool pending = output_pending(p.output);
    uint32_t wait = more && !pending ? 0
                    : pending       ? std::min(p.login.wait_ms, kSendCheckMs)
                                    : p.login.wait_ms;
    int ready = net_wait_io(sock, s.wake, pending, static_cast<int32_t>(wait));
    if (ready & kNetReadyWake) queues_wake_seen(s, s.wake);

    if (queues_recv_len(s) >= kRecvStopLevel) {
      sleep_ms(kRecvPauseMs);
      continue;
    }
    if (!(ready & kNetReadyRead)) continue;
    int32_t n = net_recv(sock, p.chunk, kRecvChunk, 0);
    if (n < 0) return;
    if (n == 0) continue;
    if (p.take(static_cast<uint32_t>(n)) && p.login.step != kLoginDone) {
      login_prompt_seen(p.login);
    }
    // The only flow control towards the peer: while the worker sleeps it
    // does not read, and the TCP window fills.
    if (queues_recv_len(s) > kRecvPauseLevel) sleep_ms(kRecvPauseMs);
  }
}
