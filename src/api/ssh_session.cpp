// The Ssh family: the session frame with an SSH connection embedded. Connect
// logs in on the caller's thread (identification, key exchange, password
// authentication) through the frame's log-in hook; the worker then serves
// the connection until it ends.
#include <new>

#include "api/frame.h"
#include "brisklink.h"
#include "Ssh/conn.h"
#include "Ssh/kex.h"
#include "Ssh/login.h"
#include "Ssh/packet.h"
#include "Ssh/version.h"

namespace {

constexpr uint16_t kSshDefaultPort = 22;
// The worker looks at its connection this often while no shell runs on it.
constexpr uint32_t kIdlePollMs = 200;

constexpr FrameCodes kSshCodes = {
    .wrong_parameter = SSH_WRONG_PARAMETER,
    .already_open = SSH_ALREADY_OPEN,
    .no_resource = SSH_NO_RESOURCE,
    .cant_resolve = SSH_CANT_RESOLVE,
    .cant_connect = SSH_CANT_CONNECT,
    .closed_during_connect = SSH_CANT_RESOLVE,
    .user_break = SSH_USER_BREAK,
};

Semaphore &ssh_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

int32_t ssh_login(StreamSession &s);
void ssh_run(StreamSession &s);

constexpr StreamFamily kSshFamily = {
    .api_lock = ssh_api_lock,
    .default_port = kSshDefaultPort,
    .codes = kSshCodes,
    .credential_max = kCredentialStore,
    .refuse_long_credentials = true,
    .login = ssh_login,
    .run = ssh_run,
};

}  // namespace

struct SshSession : StreamSession {
  SshSession() : StreamSession(kSshFamily) {}
  ~SshSession() override {
    kex_free(conn);
    packet_close(conn);
  }

  SshConn conn;
};

namespace {

int32_t ssh_login(StreamSession &s) {
  auto &h = static_cast<SshSession &>(s);
  SshConn &c = h.conn;
  c.owner = &h;
  c.socket = h.socket.load();
  c.wake = h.wake;
  // The login is bounded by the connect time-out: a server that goes
  // silent cannot hold Connect.
  c.read_timeout_ms = h.connect_timeout_ms;
  c.password = h.password;
  c.protocol = kProtocolVersion2;
  packet_set_connection(c);
  if (c.error_code.load() != 0) return static_cast<int32_t>(c.error_code.load());
  int rc = ssh_login_sequence(c, h.user);
  if (c.error_code.load() != 0) return static_cast<int32_t>(c.error_code.load());
  return rc != 0 ? rc : SSH_OK;
}

// Until the shell session runs here, the worker only notices the end of the
// connection (the server closing it, Break or Close).
void ssh_run(StreamSession &s) {
  auto &h = static_cast<SshSession &>(s);
  h.conn.read_timeout_ms = 0;
  while (s.state.load() == kStateConnected && net_is_closed(s.socket.load()) == 0) {
    sleep_ms(kIdlePollMs);
  }
  uint32_t none = 0;
  h.conn.error_code.compare_exchange_strong(none, SSH_CONNECTION_LOST);
}

}  // namespace

extern "C" {

SshSession *BRISKLINK_CALL SshCreate(void) {
  ssh_api_lock();
  return new (std::nothrow) SshSession();
}

int32_t BRISKLINK_CALL SshConnect(SshSession *h, const char *host, int32_t port, const char *user,
                                  const char *password, int32_t timeout_ms) {
  if (h == nullptr || user == nullptr || password == nullptr) return SSH_WRONG_PARAMETER;
  return stream_connect(h, host, port, user, password, timeout_ms);
}

int32_t BRISKLINK_CALL SshIsConnected(SshSession *h) {
  return h != nullptr && stream_is_connected(h) && h->conn.error_code.load() == 0 ? 1 : 0;
}

void BRISKLINK_CALL SshBreak(SshSession *h) {
  if (h == nullptr) return;
  int32_t st = h->state.load();
  if (st == kStateConnecting || st == kStateConnected) {
    uint32_t none = 0;
    h->conn.error_code.compare_exchange_strong(none, SSH_USER_BREAK);
  }
  stream_break(h);
}

int32_t BRISKLINK_CALL SshClose(SshSession *h) {
  if (h == nullptr) return 0;
  // Read before Close may release the record.
  uint32_t none = 0;
  if (h->state.load() >= kStateConnecting) {
    h->conn.error_code.compare_exchange_strong(none, SSH_CONNECTION_LOST);
  }
  return stream_close(h);
}

}  // extern "C"
