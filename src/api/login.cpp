/*
 * Steps a session through typing its user name and password, driven by a worker that asks
 * login_due and then calls login_send. AutoLogin holds the pending step and the tick its delay
 * counts from.
 */
#include "api/login.h"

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
    // Without a prompt the name is due at base + 4900 ms and the password at the old base + 6900
    // ms. After a prompt, base is 5000 ms back, so the password follows in about 1900 ms.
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
