// The Ssh family: the session frame with an SSH connection embedded.
// Connect runs the identification and key exchanges and the host-key
// decision on the caller's thread through the frame's log-in hook; with
// both credentials it then logs in there too (password authentication);
// without one, the worker asks for it in the byte stream ("login:",
// "password:") and logs in itself. The worker then runs the shell session
// until the connection stops.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "api/frame.h"
#include "api/identity.h"
#include "api/result.h"
#include "brisklink.h"
#include "Ssh/auth.h"
#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/key.h"
#include "Ssh/login.h"
#include "Ssh/packet.h"
#include "Ssh/session.h"
#include "Ssh/version.h"

namespace {

constexpr uint16_t kSshDefaultPort = 22;
// Longest command, terminal type, and environment variables' names and
// values taken; at most kEnvCountMax variables.
constexpr size_t kCommandMax = 32768;
constexpr size_t kTermMax = 255;
constexpr size_t kEnvNameMax = 255;
constexpr size_t kEnvValueMax = 4096;
constexpr size_t kEnvCountMax = 64;
// Terminal sizes in characters, as a terminal's ioctl holds them.
constexpr int32_t kSizeMax = 0xFFFF;
// A prompt in the byte stream waits this long for its answer, in all.
constexpr uint32_t kPromptIdleLimitMs = 60000;
// ... looking at the session's stop code this often.
constexpr uint32_t kPromptWaitMs = 500;

constexpr FrameCodes kSshCodes = {
    .wrong_parameter = SSH_WRONG_PARAMETER,
    .already_open = SSH_ALREADY_OPEN,
    .no_resource = SSH_NO_RESOURCE,
    .cant_resolve = SSH_CANT_RESOLVE,
    .cant_connect = SSH_CANT_CONNECT,
    .closed_during_connect = SSH_CANT_RESOLVE,
    .user_break = SSH_USER_BREAK,
    .not_connected = SSH_CANT_RESOLVE,
    .connection_lost = SSH_CONNECTION_LOST,
    .send_shut = SSH_SEND_CLOSED,
};

Semaphore &ssh_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

int32_t ssh_login(StreamSession &s);
void ssh_worker(StreamSession &s);

bool size_fits(int32_t columns, int32_t rows) {
  return columns >= 1 && columns <= kSizeMax && rows >= 1 && rows <= kSizeMax;
}

uint64_t pack_size(int32_t columns, int32_t rows) {
  return uint64_t{static_cast<uint32_t>(columns)} << 32 | static_cast<uint32_t>(rows);
}

constexpr StreamFamily kSshFamily = {
    .api_lock = ssh_api_lock,
    .default_port = kSshDefaultPort,
    .codes = kSshCodes,
    .credential_max = kCredentialStore,
    .refuse_long_credentials = true,
    .reports_stop = true,
    .login = ssh_login,
    .run = ssh_worker,
};

}  // namespace

struct SshSession : StreamSession {
  SshSession() : StreamSession(kSshFamily) {}
  ~SshSession() override { packet_close(conn); }

  int32_t stop() const override { return static_cast<int32_t>(conn.error_code.load()); }

  SshConn conn;
  SshMethods methods;
  AgentSource agent;
};

namespace {

// while_idle runs |set| (which returns a result code) on the connection of
// an Idle handle, under the family's lock: the worker reads the session's
// settings only once it runs.
template <typename Set>
int32_t while_idle(SshSession *h, Set set) {
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  return set(h->conn);
}

// exit_report empties the caller's |text| and runs |read| on the
// handle's exit report under its lock (the worker writes it meanwhile).
template <typename Read>
int32_t exit_report(SshSession *h, char *text, int32_t size, Read read) {
  if (text != nullptr && size > 0) text[0] = '\0';
  if (h == nullptr) return -SSH_WRONG_PARAMETER;
  SessionHold hold(h);
  std::lock_guard<std::mutex> exit_hold(h->conn.exit_lock);
  return read(h->conn.exit);
}

constexpr IdentityCodes kSshIdentityCodes = {
    .ok = SSH_OK,
    .wrong_parameter = SSH_WRONG_PARAMETER,
    .no_resource = SSH_NO_RESOURCE,
    .unreadable = SSH_KEY_UNREADABLE,
    .bad_format = SSH_KEY_BAD_FORMAT,
    .bad_passphrase = SSH_KEY_BAD_PASSPHRASE,
    .unsupported = SSH_KEY_UNSUPPORTED,
};

// prompts_in_stream says whether the worker asks for the credentials in
// the byte stream: without a user name, or without a password when there
// is no key to log in with (with one, a NULL password means none) and no
// prompter to ask when the server wants one.
bool prompts_in_stream(const SshSession &h) {
  const bool keys = !h.conn.identities.empty() || h.conn.agent != nullptr;
  return h.no_user || (h.no_password && !keys && h.conn.prompter == nullptr);
}

// login_result is the code a failed login leaves.
int32_t login_result(SshConn &c, int rc) {
  if (uint32_t code = c.error_code.load(); code != 0) return static_cast<int32_t>(code);
  return rc;
}

int32_t ssh_login(StreamSession &s) {
  auto &h = static_cast<SshSession &>(s);
  SshConn &c = h.conn;
  c.owner = &h;
  c.socket = h.socket.load();
  c.wake = h.wake;
  c.queues = &h;
  c.protocol = kProtocolVersion2;
  packet_set_connection(c);
  if (c.error_code.load() != 0) return static_cast<int32_t>(c.error_code.load());
  c.host = h.host;
  c.port = h.port;
  // The login is bounded by the connect time-out: a server that goes
  // silent or trickles its bytes cannot hold Connect.
  c.read_timeout_ms = h.connect_timeout_ms;
  c.deadline = h.connect_deadline;
  // The host key is decided here, on Connect's thread, in either mode.
  if (int rc = ssh_connect_sequence(c, &h.methods); rc != 0) return login_result(c, rc);
  // Without the credentials the worker asks for them first.
  if (prompts_in_stream(h)) return SSH_OK;
  c.password = h.no_password ? nullptr : h.password;
  return login_result(c, ssh_userauth2(c, h.user));
}

// echo_bytes puts bytes into the receive stream as the caller's own typing.
void echo_bytes(SshSession &h, const char *text, uint32_t n) {
  queues_deliver(h, reinterpret_cast<const uint8_t *>(text), n);
}

// worker_prompt shows |prompt| in the receive stream and collects one line
// the caller writes (line feed, carriage return or CR LF ends it) into
// |answer| (|size| bytes with the terminator; a longer line is cut there).
// With |echo| the typed bytes are shown too; either way a line feed follows
// the answer. It returns the answer's length, or the negated code that
// stopped the session meanwhile.
int32_t worker_prompt(SshSession &h, const char *prompt, char *answer, size_t size, bool echo) {
  SshConn &c = h.conn;
  answer[0] = '\0';
  if (c.error_code.load() != 0) return -static_cast<int32_t>(c.error_code.load());
  echo_bytes(h, prompt, static_cast<uint32_t>(std::strlen(prompt)));
  size_t len = 0;
  const uint32_t start = tick_count();
  for (;;) {
    // Only the wake object: the server's unread bytes would end a socket
    // wait at once, every time.
    NetSocket *wake = h.wake;
    net_wait(&wake, 1, static_cast<int32_t>(kPromptWaitMs));
    queues_wake_seen(h, h.wake);
    if (c.error_code.load() != 0) return -static_cast<int32_t>(c.error_code.load());
    bool ended = false;
    {
      SemaphoreLock lock(h.send_lock);
      Buffer &q = h.send_queue;
      while (!ended && buffer_len(q) > 0) {
        const char byte = static_cast<char>(buffer_get_char(q));
        if (byte == '\n') {
          ended = true;
        } else if (byte == '\r') {
          if (buffer_len(q) > 0 && *buffer_ptr(q) == '\n') buffer_consume(q, 1);
          ended = true;
        } else if (len + 1 >= size) {
          ended = true;  // the answer is full: the byte is dropped
        } else {
          answer[len++] = byte;
          if (echo) echo_bytes(h, &byte, 1);
        }
      }
      buffer_compact(q, kQueueCompactAt);
    }
    if (ended) break;
    if (tick_count() - start > kPromptIdleLimitMs) {
      conn_fail(c, SSH_ABNORMAL_DISCONNECT);
      return -SSH_ABNORMAL_DISCONNECT;
    }
  }
  answer[len] = '\0';
  echo_bytes(h, "\n", 1);
  return static_cast<int32_t>(len);
}

void ssh_worker(StreamSession &s) {
  auto &h = static_cast<SshSession &>(s);
  SshConn &c = h.conn;
  const bool prompted = prompts_in_stream(h);
  const bool keys = !c.identities.empty() || c.agent != nullptr;
  if (prompted && h.no_user) worker_prompt(h, "login:", h.user, sizeof h.user, true);
  const bool ask_password = prompted && h.no_password && !keys;
  if (ask_password) worker_prompt(h, "password:", h.password, sizeof h.password, false);
  if (prompted && c.error_code.load() == 0) {
    // The prompter belongs to Connect's thread: the stream asks here.
    c.prompter = nullptr;
    c.password = h.no_password && !ask_password ? nullptr : h.password;
    c.read_timeout_ms = h.connect_timeout_ms;
    // The person's typing is not the server's time: the login's bound
    // starts once the answers are in.
    c.deadline = NetDeadline::after(h.connect_timeout_ms);
    if (ssh_userauth2(c, h.user) != 0 || c.error_code.load() != 0) {
      // A refused login reads as a denied one; a break stays a break, and
      // so do the codes that say why no key or method got through.
      const uint32_t code = c.error_code.load();
      if (code != SSH_USER_BREAK && code != SSH_NO_AUTH_METHOD && code != SSH_TOO_MANY_AUTH_FAILURES)
        c.error_code.store(SSH_AUTH_DENIED);
    }
  }
  // The session's blocking reads (the channel set-up, a key exchange the
  // server starts) are bounded by the idle time-out alone.
  c.read_timeout_ms = h.connect_timeout_ms;
  c.deadline = {};
  if (c.error_code.load() == 0 && s.state.load() == kStateConnected) ssh_session_loop(c);
  conn_fail(c, SSH_CONNECTION_LOST);
}

}  // namespace

extern "C" {

SshSession *BRISKLINK_CALL SshCreate(void) {
  ssh_api_lock();
  return new (std::nothrow) SshSession();
}

int32_t BRISKLINK_CALL SshConnect(SshSession *h, const char *host, int32_t port, const char *user,
                                  const char *password, int32_t timeout_ms) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  return stream_connect(h, host, port, user, password, timeout_ms);
}

int32_t BRISKLINK_CALL SshWait(SshSession *h, int32_t timeout_ms, int32_t line) {
  const uint32_t t = timeout_ms < 0 ? BRISKLINK_INFINITE : static_cast<uint32_t>(timeout_ms);
  return stream_wait(h, t, line);
}

int32_t BRISKLINK_CALL SshReadCount(SshSession *h, int32_t *line_length) {
  if (h == nullptr) {
    if (line_length != nullptr) *line_length = 0;
    return -SSH_WRONG_PARAMETER;
  }
  return stream_read_count(h, line_length);
}

int32_t BRISKLINK_CALL SshWriteCount(SshSession *h) {
  return h == nullptr ? -SSH_WRONG_PARAMETER : stream_write_count(h);
}

int32_t BRISKLINK_CALL SshRead(SshSession *h, void *buffer, int32_t size) {
  return h == nullptr ? -SSH_WRONG_PARAMETER : stream_read(h, buffer, size);
}

int32_t BRISKLINK_CALL SshWrite(SshSession *h, const void *data, int32_t length) {
  return h == nullptr ? -SSH_WRONG_PARAMETER : stream_write(h, data, length);
}

int32_t BRISKLINK_CALL SshReadStderr(SshSession *h, void *buffer, int32_t size) {
  return h == nullptr ? -SSH_WRONG_PARAMETER : stream_read_err(h, buffer, size);
}

int32_t BRISKLINK_CALL SshSetCommand(SshSession *h, const char *command) {
  if (h == nullptr || (command != nullptr && std::strlen(command) > kCommandMax))
    return SSH_WRONG_PARAMETER;
  return while_idle(h, [&](SshConn &c) {
    c.setup.exec = command != nullptr;
    c.setup.command = command != nullptr ? command : "";
    return SSH_OK;
  });
}

int32_t BRISKLINK_CALL SshSetTerminal(SshSession *h, const char *term, int32_t columns, int32_t rows) {
  if (h == nullptr || (term != nullptr && (term[0] == '\0' || std::strlen(term) > kTermMax)) ||
      !size_fits(columns, rows))
    return SSH_WRONG_PARAMETER;
  return while_idle(h, [&](SshConn &c) {
    c.setup.pty = term != nullptr;
    c.setup.term = term != nullptr ? term : "";
    c.control.size.store(pack_size(columns, rows));
    return SSH_OK;
  });
}

int32_t BRISKLINK_CALL SshResize(SshSession *h, int32_t columns, int32_t rows) {
  if (h == nullptr || !size_fits(columns, rows)) return SSH_WRONG_PARAMETER;
  SessionHold hold(h);
  SessionControl &control = h->conn.control;
  control.size.store(pack_size(columns, rows));
  control.size_changes.fetch_add(1);
  // The wake object stands once the handle left Idle; only the worker
  // sends, so that no packet races its sequence numbers.
  if (h->state.load() == kStateConnected) queues_wake(*h, h->wake);
  return SSH_OK;
}

int32_t BRISKLINK_CALL SshSetEnv(SshSession *h, const char *name, const char *value) {
  if (h == nullptr || name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr ||
      std::strlen(name) > kEnvNameMax || (value != nullptr && std::strlen(value) > kEnvValueMax))
    return SSH_WRONG_PARAMETER;
  return while_idle(h, [&](SshConn &c) {
    auto &env = c.setup.env;
    auto it = std::find_if(env.begin(), env.end(), [&](const auto &v) { return v.first == name; });
    if (value == nullptr) {
      if (it != env.end()) env.erase(it);
    } else if (it != env.end()) {
      it->second = value;
    } else if (env.size() < kEnvCountMax) {
      env.emplace_back(name, value);
    } else {
      return SSH_WRONG_PARAMETER;
    }
    return SSH_OK;
  });
}

int32_t BRISKLINK_CALL SshSetStderr(SshSession *h, int32_t mode) {
  if (h == nullptr || mode < 0 || mode > 2) return SSH_WRONG_PARAMETER;
  return while_idle(h, [&](SshConn &c) {
    c.setup.stderr_mode = static_cast<uint8_t>(mode);
    return SSH_OK;
  });
}

int32_t BRISKLINK_CALL SshSendEof(SshSession *h) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  SessionHold hold(h);
  if (h->state.load() != kStateConnected) return SSH_CONNECTION_LOST;
  if (const int32_t stop = h->stop(); stop != 0) return stop;
  {
    SemaphoreLock lock(h->send_lock);
    h->send_shut = true;
  }
  queues_wake(*h, h->wake);
  return SSH_OK;
}

int32_t BRISKLINK_CALL SshExitStatus(SshSession *h, char *signal, int32_t size) {
  return exit_report(h, signal, size, [&](const ChannelExit &e) {
    if (e.signal_seen) {
      text_copy(e.signal.c_str(), signal, size);
      return -SSH_EXIT_SIGNAL;
    }
    return e.status_seen ? static_cast<int32_t>(std::min(e.status, kMaxExitCode)) : -SSH_NO_EXIT_STATUS;
  });
}

int32_t BRISKLINK_CALL SshExitSignal(SshSession *h, char *message, int32_t size) {
  return exit_report(h, message, size, [&](const ChannelExit &e) {
    if (!e.signal_seen) return -SSH_NO_EXIT_STATUS;
    text_copy(e.message.c_str(), message, size);
    return e.core_dumped ? 1 : 0;
  });
}

int32_t BRISKLINK_CALL SshSetKeepAlive(SshSession *h, int32_t seconds, int32_t max_missed) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  return while_idle(h, [&](SshConn &c) {
    return session_set_keepalive(c, seconds, max_missed) ? SSH_OK : SSH_WRONG_PARAMETER;
  });
}

int32_t BRISKLINK_CALL SshIsConnected(SshSession *h) { return stream_is_connected(h); }

void BRISKLINK_CALL SshBreak(SshSession *h) {
  if (h == nullptr) return;
  SessionHold hold(h);
  int32_t st = h->state.load();
  if (st == kStateConnecting || st == kStateConnected) {
    conn_fail(h->conn, SSH_USER_BREAK);
    // A worker waiting for a prompt's answer looks up at once. The wake
    // object was made before the state became Connecting.
    wake_signal(h->wake);
  }
  stream_break(h);
}

int32_t BRISKLINK_CALL SshClose(SshSession *h) {
  if (h == nullptr) return 0;
  // Close signals the wake object once the code is stored.
  if (h->state.load() >= kStateConnecting) conn_fail(h->conn, SSH_CONNECTION_LOST);
  return stream_close(h);
}

int32_t BRISKLINK_CALL SshHostKeyFingerprint(SshSession *h, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr) return -SSH_WRONG_PARAMETER;
  if (!h->conn.host_key_known.load()) return -SSH_CANT_RESOLVE;
  return text_copy(h->conn.host_key_fingerprint.c_str(), buffer, size);
}

int32_t BRISKLINK_CALL SshExpectHostKey(SshSession *h, const char *fingerprint) {
  if (h == nullptr || fingerprint == nullptr || !fingerprint_is_sha256(fingerprint)) {
    return SSH_WRONG_PARAMETER;
  }
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  h->conn.expected_fingerprint = fingerprint;
  return SSH_OK;
}

int32_t BRISKLINK_CALL SshSetHostKeyCheck(SshSession *h, SshHostKeyCallback proc, void *context) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  h->conn.host_key_check = proc;
  h->conn.host_key_context = context;
  return SSH_OK;
}

int32_t BRISKLINK_CALL SshSetPrompter(SshSession *h, SshPromptCallback proc, void *context) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  h->conn.prompter = proc;
  h->conn.prompter_context = context;
  return SSH_OK;
}

int32_t BRISKLINK_CALL SshSetMethods(SshSession *h, int32_t kind, const char *list) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  return ssh_methods_set(h->methods, kind, list) ? SSH_OK : SSH_WRONG_PARAMETER;
}

int32_t BRISKLINK_CALL SshMethod(SshSession *h, int32_t kind, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr || kind < 1 || kind > kMethodAuth) return -SSH_WRONG_PARAMETER;
  const std::string *name =
      kind == kMethodAuth ? ssh_auth_methods(h->conn) : ssh_method_chosen(h->methods, kind);
  return name != nullptr ? text_copy(name->c_str(), buffer, size) : -SSH_CANT_RESOLVE;
}

int32_t BRISKLINK_CALL SshServerMethods(SshSession *h, int32_t kind, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr || kind < 1 || kind > kMethodAuth) return -SSH_WRONG_PARAMETER;
  const std::string *list = ssh_method_offered(h->conn, h->methods, kind);
  return list != nullptr ? text_copy(list->c_str(), buffer, size) : -SSH_CANT_RESOLVE;
}

int32_t BRISKLINK_CALL SshAddIdentity(SshSession *h, const void *key, int32_t length,
                                      const char *passphrase) {
  if (h == nullptr || key == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  return identity_add(h->conn, nullptr, key, length, passphrase, kSshIdentityCodes);
}

int32_t BRISKLINK_CALL SshAddIdentityFile(SshSession *h, const char *path, const char *passphrase) {
  if (h == nullptr || path == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  return identity_add(h->conn, path, nullptr, 0, passphrase, kSshIdentityCodes);
}

int32_t BRISKLINK_CALL SshUseAgent(SshSession *h, const char *socket) {
  if (h == nullptr) return SSH_WRONG_PARAMETER;
  SemaphoreLock lock(ssh_api_lock());
  if (h->state.load() != kStateIdle) return SSH_ALREADY_OPEN;
  return h->agent.use(h->conn, socket) ? SSH_OK : SSH_NO_RESOURCE;
}

int32_t BRISKLINK_CALL SshBanner(SshSession *h, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr) return -SSH_WRONG_PARAMETER;
  const std::string *banner = ssh_auth_banner(h->conn);
  return banner != nullptr ? text_copy(banner->c_str(), buffer, size) : -SSH_CANT_RESOLVE;
}

}  // extern "C"
