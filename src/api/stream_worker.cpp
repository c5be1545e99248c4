#include "api/stream_worker.h"

#include <cstring>

namespace {

// A failed or short send of the log-in texts is not reported: the next read
// of the worker notices the broken connection.
void type_line(StreamSession &s, const char *text) {
  NetSocket *sock = s.socket.load();
  size_t n = std::strlen(text);
  if (n > 0) net_send(sock, text, static_cast<int32_t>(n));
  net_send(sock, "\n", 1);
}

}  // namespace

void login_start(StreamSession &s, AutoLogin &login) {
  if (s.no_user) {
    login.step = kLoginDone;
    login.wait_ms = kPassThroughWaitMs;
    std::memset(s.password, 0, sizeof s.password);
  } else {
    login.step = kLoginUser;
    login.wait_ms = kLoginWaitMs;
    login.base = tick_count();
  }
}

bool login_due(const AutoLogin &login) {
  return login.step != kLoginDone && tick_count() - login.base >= kLoginStepDelayMs;
}

LoginStep login_send(StreamSession &s, AutoLogin &login) {
  LoginStep sent = login.step;
  if (login.step == kLoginUser) {
    type_line(s, s.user);
    login.base += kLoginNameAdvanceMs;
    login.step = s.no_password ? kLoginDone : kLoginPassword;
  } else if (login.step == kLoginPassword) {
    if (s.password[0] != '\0') type_line(s, s.password);
    login.step = kLoginDone;
  }
  if (login.step == kLoginDone) login.wait_ms = kPassThroughWaitMs;
  return sent;
}

void login_prompt_seen(StreamSession &s, AutoLogin &login) {
  wake_signal(s.wake);
  login.base = tick_count() - kLoginPromptSeenMs;
}

void stream_worker_loop(StreamSession &s, StreamProtocol &p) {
  login_start(s, p.login);
  NetSocket *sock = s.socket.load();
  NetSocket *waits[2] = {sock, s.wake};

  while (s.state.load() == kStateConnected) {
    if (net_wait(waits, 2, static_cast<int32_t>(p.login.wait_ms)) == 1) wake_clear(s.wake);
    if (login_due(p.login)) p.sent(login_send(s, p.login));
    // Caller bytes wait until the log-in is done, then go out in order.
    if (p.login.step == kLoginDone && !stream_send_queued(s, p.sender, p.chooser(), &p)) break;

    if (stream_recv_queued(s) >= kRecvStopLevel) {
      sleep_ms(kRecvPauseMs);
      continue;
    }
    int32_t n = net_recv(sock, p.chunk, kRecvChunk, 0);
    if (n < 0) break;
    if (n == 0) continue;
    if (p.take(static_cast<uint32_t>(n)) && p.login.step != kLoginDone) {
      login_prompt_seen(s, p.login);
    }
    // The only flow control towards the peer: while the worker sleeps it
    // does not read, and the TCP window fills.
    if (stream_recv_queued(s) > kRecvPauseLevel) sleep_ms(kRecvPauseMs);
  }
}
