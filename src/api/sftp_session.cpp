// The Sftp family: the session frame with an SSH connection and an SFTP
// client embedded. Connect logs in on the caller's thread; the worker opens
// the "sftp" subsystem and then runs the operations the exports hand it,
// several at once. An export waits for its operation's answer for the
// operation time-out (longer while a listing or transfer shows activity,
// or while it waits its turn behind others that move); when none comes it
// breaks the session, and every other operation ends with 10.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "Sftp/client.h"
#include "Ssh/auth.h"
#include "Ssh/conn.h"
#include "Ssh/key.h"
#include "Ssh/login.h"
#include "Ssh/packet.h"
#include "Ssh/session.h"
#include "Ssh/version.h"
#include "api/frame.h"
#include "api/identity.h"
#include "api/result.h"
#include "brisklink.h"

namespace {

constexpr uint16_t kSftpDefaultPort = 22;
// Operations wait at least this long, whatever Connect's time-out.
constexpr uint32_t kMinOpTimeoutMs = 5000;
// Octal: all rights for owner and group, read only for others. SftpMkdir sends it when the caller
// gives no attributes.
constexpr uint32_t kMkdirDefaultMode = 0774;

constexpr FrameCodes kSftpCodes = {
    .wrong_parameter = SFTP_WRONG_PARAMETER,
    .already_open = SFTP_ALREADY_OPEN,
    .no_resource = SFTP_NO_RESOURCE,
    .cant_resolve = SFTP_CANT_CONNECT,
    .cant_connect = SFTP_CANT_CONNECT,
    .closed_during_connect = SFTP_FAILURE,
    .user_break = SFTP_USER_BREAK,
    .not_connected = SFTP_NO_CONNECTION,
    .connection_lost = SFTP_CONNECTION_LOST,
    .send_shut = SFTP_WRONG_PARAMETER,  // no byte stream to close
};

Semaphore &sftp_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

// Declared ahead because the family table below needs their addresses, while their bodies need the
// complete SftpSession, which in turn is built from that table.
int32_t sftp_login(StreamSession &s);
void sftp_worker(StreamSession &s);

constexpr StreamFamily kSftpFamily = {
    .api_lock = sftp_api_lock,
    .default_port = kSftpDefaultPort,
    .codes = kSftpCodes,
    .credential_max = kCredentialStore,
    .refuse_long_credentials = true,
    .reports_stop = false,
    .login = sftp_login,
    .run = sftp_worker,
};

}  // namespace

struct SftpSession : StreamSession {
  SftpSession() : StreamSession(kSftpFamily) {}
  ~SftpSession() override { packet_close(conn); }

  int32_t stop() const override { return static_cast<int32_t>(conn.error_code.load()); }

  SshConn conn;
  SshMethods methods;
  AgentSource agent;
  SftpConn sftp;
  SftpSlot slot;
};

namespace {

constexpr IdentityCodes kSftpIdentityCodes = {
    .ok = SFTP_OK,
    .wrong_parameter = SFTP_WRONG_PARAMETER,
    .no_resource = SFTP_NO_RESOURCE,
    .unreadable = SFTP_KEY_UNREADABLE,
    .bad_format = SFTP_KEY_BAD_FORMAT,
    .bad_passphrase = SFTP_KEY_BAD_PASSPHRASE,
    .unsupported = SFTP_KEY_UNSUPPORTED,
};

// Runs the SSH login for the session frame and maps its outcome to an SFTP code. The connection is
// wired to the session's socket, queues and credentials first, because ssh_login_sequence is given
// little more than the connection itself. The password stays NULL when none was given, which keeps
// it apart from an empty one.
int32_t sftp_login(StreamSession &s) {
  auto &h = static_cast<SftpSession &>(s);
  SshConn &c = h.conn;
  c.owner = &h;
  c.socket = h.socket.load();
  c.queues = &h;
  c.protocol = kProtocolVersion2;
  packet_set_connection(c);
  if (c.error_code.load() != 0 || !sftp_conn_init(h.sftp, c)) return SFTP_NO_RESOURCE;
  // A connect time-out of 2000 ms still gives operations 5000 ms; one of 20000 ms is used as it
  // is.
  h.sftp.op_timeout = std::max<uint32_t>(static_cast<uint32_t>(h.connect_timeout_ms), kMinOpTimeoutMs);
  c.password = h.no_password ? nullptr : h.password;
  c.read_timeout_ms = h.connect_timeout_ms;
  c.deadline = h.connect_deadline;
  c.host = h.host;
  c.port = h.port;
  if (ssh_login_sequence(c, h.user, &h.methods) == 0 && c.error_code.load() == 0) return SFTP_OK;
  // Tested ahead of the error codes, so that a refused host key is reported as such whatever error
  // the connection ended with.
  if (c.host_key_refused) return SFTP_HOST_KEY_REFUSED;
  switch (c.error_code.load()) {
    case SSH_PERMISSION_DENIED:
      return SFTP_CANT_LOGIN;
    case SSH_NO_AUTH_METHOD:
      return SFTP_NO_AUTH_METHOD;
    case SSH_TOO_MANY_AUTH_FAILURES:
      return SFTP_TOO_MANY_AUTH_FAILURES;
    default:
      break;
  }
  // A lost connection counts as a time-out only if the login's deadline has passed as well; a peer
  // that hangs up earlier gives SFTP_FAILURE.
  return c.error_code.load() == SSH_CONNECTION_LOST && c.deadline.passed() ? SFTP_TIMEOUT
                                                                           : SFTP_FAILURE;
}

// Serves requests until the loop ends. The login's deadline is cleared first, since it would
// otherwise go on bounding a session meant to outlive it. Failing the connection afterwards marks
// it unusable for the exports, which check its error code in serving.
void sftp_worker(StreamSession &s) {
  auto &h = static_cast<SftpSession &>(s);
  SshConn &c = h.conn;
  c.read_timeout_ms = h.connect_timeout_ms;
  c.deadline = {};
  sftp_session_loop(h.sftp, h.slot, h.wake, h);
  conn_fail(c, SSH_CONNECTION_LOST);
}

// Both tests are needed: the connection can already have failed while the frame's state still
// reads connected.
bool serving(const SftpSession *h) {
  return h->state.load() == kStateConnected && h->conn.error_code.load() == 0;
}

void break_session(SftpSession *h) {
  if (h->state.load() == kStateConnecting || h->state.load() == kStateConnected)
    conn_fail(h->conn, SSH_USER_BREAK);
  stream_break(h);
}

// NameOut is the caller's buffer for a RealPath or ReadLink result.
struct NameOut {
  char *buffer;
  int32_t size;
};

// copy_name hands a RealPath or ReadLink result to the caller's buffer.
int32_t copy_name(const SftpCall &call, int32_t result, const NameOut &out) {
  if (result == SFTP_OK && static_cast<uint32_t>(out.size) > call.text_length) {
    std::memcpy(out.buffer, call.text, call.text_length + 1);
    return SFTP_OK;
  }
  out.buffer[0] = '\0';
  return result == SFTP_OK ? SFTP_WRONG_BUFFER_SIZE : result;
}

// refuse answers |r| without the worker: a listing or transfer still makes
// its callback's final call.
int32_t refuse(const SftpRequest &r, int32_t code) {
  sftp_final_call(r);
  return code;
}

// hand_over gives |r| to the worker and waits for its answer (and copies a
// name result to |name|). Listings and transfers wait on while they show
// activity, and an operation not yet started while the others show it.
int32_t hand_over(SftpSession *h, const SftpRequest &r, const NameOut *name = nullptr) {
  if (h == nullptr) return refuse(r, SFTP_NO_CONNECTION);
  // A callback's call on its own handle would wait for the worker it
  // runs on.
  if (sftp_on_worker(h->sftp)) return refuse(r, SFTP_WRONG_PARAMETER);
  const bool long_running =
      r.op_code == kSftpOpReadDir || r.op_code == kSftpOpUpload || r.op_code == kSftpOpDownload;
  if (!serving(h)) return refuse(r, SFTP_NO_CONNECTION);
  SftpCall call;
  call.request = r;
  if (!h->slot.post(call)) return refuse(r, SFTP_NO_CONNECTION);
  queues_wake(*h, h->wake);
  uint64_t replies = h->sftp.replies.load();
  for (;;) {
    if (h->slot.wait(call, h->sftp.op_timeout)) {
      const auto rc = static_cast<int32_t>(call.result);
      return name != nullptr ? copy_name(call, rc, *name) : rc;
    }
    if (long_running && call.activity.exchange(0) != 0) continue;
    if (!h->slot.taken(call) && h->sftp.replies.load() != replies) {
      replies = h->sftp.replies.load();
      continue;
    }
    break;
  }
  // No answer in time: the session is of no further use. The caller's
  // arguments (and a callback's context) are theirs again only once the
  // worker let go of them: its socket is shut down, so only a callback
  // that has not returned yet holds it, and the call waits for that one.
  break_session(h);
  while (!h->slot.wait(call, kWaitForever)) {
  }
  return SFTP_TIMEOUT;
}

// Joins a 64-bit value passed as two halves: low 5 and high 1 give 4294967301. A negative high
// half means "not given" and yields -1 whatever the low half holds.
int64_t join_halves(uint32_t low, int32_t high) {
  if (high < 0) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// Shared by SftpRealPath and SftpReadLink. The buffer is emptied before anything else can fail, so
// once it has been accepted the caller finds a string in it on every return. A null handle passes
// the path test on purpose and gets SFTP_NO_CONNECTION from hand_over.
int32_t name_op(SftpSession *h, uint32_t op, const char *path, char *buffer, int32_t size) {
  SessionHold hold(h);
  if (buffer == nullptr || size < 1) return SFTP_WRONG_PARAMETER;
  buffer[0] = '\0';
  if (h != nullptr && path == nullptr) return SFTP_WRONG_PARAMETER;
  SftpRequest r;
  r.op_code = op;
  r.op_path = path;
  const NameOut out{buffer, size};
  return hand_over(h, r, &out);
}

// Builds the request for operations that answer with a code alone. The request holds bare pointers
// to the caller's strings and attributes; that works because hand_over returns only when the
// worker has answered or never received the request. A null |path2| is not refused here, so
// callers that need it check it themselves.
int32_t path_op(SftpSession *h, uint32_t op, const char *path, const char *path2 = nullptr,
                SftpAttrib *attrs = nullptr) {
  SessionHold hold(h);
  if (h != nullptr && path == nullptr) return SFTP_WRONG_PARAMETER;
  SftpRequest r;
  r.op_code = op;
  r.op_path = path;
  r.op_path2 = path2;
  r.op_attrs = attrs;
  return hand_over(h, r);
}

// ---- Local files ------------------------------------------------------------

// LocalFile is the context of the local-file callbacks.
struct LocalFile {
  int fd = -1;
  // A download cuts the local file (at 0, or at a resume's offset) only
  // once the remote file has given its first data or ended well: one that
  // fails before that leaves the file as it was, one that fails later
  // leaves what arrived. -1: nothing to cut.
  int64_t cut_at = -1;
  bool created = false;  // the download created the file
  std::string path;
};

// Resetting fd makes a second call harmless; otherwise it could close a descriptor number that has
// been reused since.
void close_local(LocalFile &f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// Read callback for uploads. A length of 0 or less is the final call and closes the file.
// Otherwise it reads at the given offset, independent of any file position, and may return fewer
// bytes than asked, or 0 at the end of the file.
int32_t BRISKLINK_CALL file_read(void *context, void *buffer, int32_t length, uint32_t offset_low,
                                 uint32_t offset_high) {
  auto &f = *static_cast<LocalFile *>(context);
  if (length <= 0) {
    close_local(f);
    return 0;
  }
  const auto at = static_cast<off_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  for (;;) {
    const ssize_t n = ::pread(f.fd, buffer, static_cast<size_t>(length), at);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -1;
  }
}

// Makes the pending cut at most once. cut_at is cleared before the attempt, so later blocks cannot
// cut away what earlier ones wrote.
bool cut_once(LocalFile &f) {
  if (f.cut_at < 0) return true;
  const auto at = static_cast<off_t>(f.cut_at);
  f.cut_at = -1;
  return ::ftruncate(f.fd, at) == 0;
}

// Write callback for downloads. A positive length brings data, 0 ends a good transfer and a
// negative one a failed transfer.
int32_t BRISKLINK_CALL file_write(void *context, const void *data, int32_t length,
                                  uint32_t offset_low, uint32_t offset_high) {
  auto &f = *static_cast<LocalFile *>(context);
  if (length <= 0) {
    const bool ok = length == 0;
    // An empty remote file brings no data block, so its cut happens here; without it, an existing
    // local file would keep its old content.
    if (ok) cut_once(f);
    close_local(f);
    // A file the failed download created holds nothing: it goes again.
    if (!ok && f.created && f.cut_at >= 0) ::unlink(f.path.c_str());
    return 0;
  }
  if (!cut_once(f)) return -1;
  auto at = static_cast<off_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  const auto *p = static_cast<const uint8_t *>(data);
  size_t left = static_cast<size_t>(length);
  // pwrite may take only part of a block. If 60 of 100 bytes go out at offset 1000, the next round
  // writes the other 40 at 1060. A result of 0 counts as failure, since retrying it could loop
  // forever.
  while (left > 0) {
    const ssize_t n = ::pwrite(f.fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return length;
}

}  // namespace

extern "C" {

// The accessor is called for its side effect: it creates the family's lock before the first
// session exists.
SftpSession *BRISKLINK_CALL SftpCreate(void) {
  sftp_api_lock();
  return new (std::nothrow) SftpSession();
}

int32_t BRISKLINK_CALL SftpConnect(SftpSession *h, const char *host, int32_t port, const char *user,
                                   const char *password, int32_t timeout_ms) {
  if (h == nullptr || user == nullptr) return SFTP_WRONG_PARAMETER;
  return stream_connect(h, host, port, user, password, timeout_ms);
}

int32_t BRISKLINK_CALL SftpIsConnected(SftpSession *h) {
  return h != nullptr && serving(h) ? 1 : 0;
}

void BRISKLINK_CALL SftpBreak(SftpSession *h) {
  SessionHold hold(h);
  if (h != nullptr) break_session(h);
}

int32_t BRISKLINK_CALL SftpClose(SftpSession *h) {
  if (h == nullptr) return 0;
  // An operation waiting meanwhile ends as broken off.
  if (h->state.load() >= kStateConnecting) conn_fail(h->conn, SSH_USER_BREAK);
  return stream_close(h);
}

// A result of 0 or more is the length of the copied text, so errors come back negated. Before a
// host key is known the answer is -SFTP_NO_CONNECTION.
int32_t BRISKLINK_CALL SftpHostKeyFingerprint(SftpSession *h, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr) return -SFTP_WRONG_PARAMETER;
  if (!h->conn.host_key_known.load()) return -SFTP_NO_CONNECTION;
  return text_copy(h->conn.host_key_fingerprint.c_str(), buffer, size);
}

int32_t BRISKLINK_CALL SftpExpectHostKey(SftpSession *h, const char *fingerprint) {
  if (h == nullptr || fingerprint == nullptr || !fingerprint_is_sha256(fingerprint))
    return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  // The setters of login options share this pattern: take the family's lock, then refuse unless
  // the handle is Idle, so that no option changes under a login or a running session.
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  h->conn.expected_fingerprint = fingerprint;
  return SFTP_OK;
}

int32_t BRISKLINK_CALL SftpSetHostKeyCheck(SftpSession *h, SshHostKeyCallback proc,
                                           void *context) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  h->conn.host_key_check = proc;
  h->conn.host_key_context = context;
  return SFTP_OK;
}

int32_t BRISKLINK_CALL SftpSetPrompter(SftpSession *h, SshPromptCallback proc, void *context) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  h->conn.prompter = proc;
  h->conn.prompter_context = context;
  return SFTP_OK;
}

int32_t BRISKLINK_CALL SftpSetKeepAlive(SftpSession *h, int32_t seconds, int32_t max_missed) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  return session_set_keepalive(h->conn, seconds, max_missed) ? SFTP_OK : SFTP_WRONG_PARAMETER;
}

int32_t BRISKLINK_CALL SftpSetMethods(SftpSession *h, int32_t kind, const char *list) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  return ssh_methods_set(h->methods, kind, list) ? SFTP_OK : SFTP_WRONG_PARAMETER;
}

int32_t BRISKLINK_CALL SftpMethod(SftpSession *h, int32_t kind, char *buffer, int32_t size) {
  // kMethodAuth is the highest kind and is answered from the connection's authentication state;
  // the lower ones come from the methods set.
  if (h == nullptr || buffer == nullptr || kind < 1 || kind > kMethodAuth) return -SFTP_WRONG_PARAMETER;
  const std::string *name =
      kind == kMethodAuth ? ssh_auth_methods(h->conn) : ssh_method_chosen(h->methods, kind);
  return name != nullptr ? text_copy(name->c_str(), buffer, size) : -SFTP_NO_CONNECTION;
}

int32_t BRISKLINK_CALL SftpServerMethods(SftpSession *h, int32_t kind, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr || kind < 1 || kind > kMethodAuth) return -SFTP_WRONG_PARAMETER;
  const std::string *list = ssh_method_offered(h->conn, h->methods, kind);
  return list != nullptr ? text_copy(list->c_str(), buffer, size) : -SFTP_NO_CONNECTION;
}

int32_t BRISKLINK_CALL SftpAddIdentity(SftpSession *h, const void *key, int32_t length,
                                       const char *passphrase) {
  if (h == nullptr || key == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  return identity_add(h->conn, nullptr, key, length, passphrase, kSftpIdentityCodes);
}

int32_t BRISKLINK_CALL SftpAddIdentityFile(SftpSession *h, const char *path,
                                           const char *passphrase) {
  if (h == nullptr || path == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  return identity_add(h->conn, path, nullptr, 0, passphrase, kSftpIdentityCodes);
}

int32_t BRISKLINK_CALL SftpUseAgent(SftpSession *h, const char *socket) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  SemaphoreLock lock(sftp_api_lock());
  if (h->state.load() != kStateIdle) return SFTP_ALREADY_OPEN;
  return h->agent.use(h->conn, socket) ? SFTP_OK : SFTP_NO_RESOURCE;
}

int32_t BRISKLINK_CALL SftpBanner(SftpSession *h, char *buffer, int32_t size) {
  if (h == nullptr || buffer == nullptr) return -SFTP_WRONG_PARAMETER;
  const std::string *banner = ssh_auth_banner(h->conn);
  return banner != nullptr ? text_copy(banner->c_str(), buffer, size) : -SFTP_NO_CONNECTION;
}

int32_t BRISKLINK_CALL SftpStat(SftpSession *h, const char *path, SftpAttrib *attrs) {
  if (h != nullptr && attrs == nullptr) return SFTP_WRONG_PARAMETER;
  // Reached only with a null handle, since the line above has dealt with the rest. It keeps the
  // clearing below from writing through a null pointer.
  if (attrs == nullptr) return SFTP_NO_CONNECTION;
  *attrs = SftpAttrib{};
  return path_op(h, kSftpOpStat, path, nullptr, attrs);
}

int32_t BRISKLINK_CALL SftpSetStat(SftpSession *h, const char *path, const SftpAttrib *attrs) {
  if (h == nullptr) return SFTP_NO_CONNECTION;
  if (attrs == nullptr) return SFTP_WRONG_PARAMETER;
  // The request takes a pointer to non-const attributes, so a local copy is handed over and the
  // caller's structure stays untouched.
  SftpAttrib copy = *attrs;
  return path_op(h, kSftpOpSetStat, path, nullptr, &copy);
}

int32_t BRISKLINK_CALL SftpRemove(SftpSession *h, const char *path) {
  return path_op(h, kSftpOpRemove, path);
}

int32_t BRISKLINK_CALL SftpRmdir(SftpSession *h, const char *path) {
  return path_op(h, kSftpOpRmdir, path);
}

int32_t BRISKLINK_CALL SftpMkdir(SftpSession *h, const char *path, const SftpAttrib *attrs) {
  SftpAttrib copy{};
  if (attrs != nullptr) {
    copy = *attrs;
  } else {
    copy.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    copy.permissions = kMkdirDefaultMode;
  }
  return path_op(h, kSftpOpMkdir, path, nullptr, &copy);
}

int32_t BRISKLINK_CALL SftpReadDir(SftpSession *h, const char *path, SftpDirCallback callback,
                                   void *context) {
  SessionHold hold(h);
  if (callback == nullptr || (h != nullptr && path == nullptr)) return SFTP_WRONG_PARAMETER;
  SftpRequest r;
  r.op_code = kSftpOpReadDir;
  r.op_path = path;
  r.dir_callback = callback;
  r.op_context = context;
  return hand_over(h, r);
}

int32_t BRISKLINK_CALL SftpRealPath(SftpSession *h, const char *path, char *buffer, int32_t size) {
  return name_op(h, kSftpOpRealPath, path, buffer, size);
}

int32_t BRISKLINK_CALL SftpReadLink(SftpSession *h, const char *path, char *buffer, int32_t size) {
  return name_op(h, kSftpOpReadLink, path, buffer, size);
}

int32_t BRISKLINK_CALL SftpRename(SftpSession *h, const char *old_path, const char *new_path) {
  // Checked here because path_op accepts a missing second path. A null handle is let through and
  // ends as SFTP_NO_CONNECTION.
  if (h != nullptr && new_path == nullptr) return SFTP_WRONG_PARAMETER;
  return path_op(h, kSftpOpRename, old_path, new_path);
}

int32_t BRISKLINK_CALL SftpSymLink(SftpSession *h, const char *target, const char *link_path) {
  if (h != nullptr && link_path == nullptr) return SFTP_WRONG_PARAMETER;
  return path_op(h, kSftpOpSymLink, target, link_path);
}

int32_t BRISKLINK_CALL SftpUploadProc(SftpSession *h, const char *path, SftpReadCallback callback,
                                      void *context, const SftpAttrib *attrs, uint32_t size_low,
                                      int32_t size_high, uint32_t offset_low, int32_t offset_high) {
  SessionHold hold(h);
  if (callback == nullptr || (h != nullptr && path == nullptr)) return SFTP_WRONG_PARAMETER;
  SftpAttrib copy = attrs != nullptr ? *attrs : SftpAttrib{};
  SftpRequest r;
  r.op_code = kSftpOpUpload;
  r.op_path = path;
  r.read_callback = callback;
  r.op_context = context;
  r.op_attrs = attrs != nullptr ? &copy : nullptr;
  r.op_size = join_halves(size_low, size_high);
  r.op_offset = join_halves(offset_low, offset_high);
  return hand_over(h, r);
}

int32_t BRISKLINK_CALL SftpDownloadProc(SftpSession *h, const char *path,
                                        SftpWriteCallback callback, void *context,
                                        SftpAttrib *attrs, uint32_t length_low,
                                        int32_t length_high, uint32_t offset_low,
                                        int32_t offset_high) {
  SessionHold hold(h);
  if (callback == nullptr || (h != nullptr && path == nullptr)) return SFTP_WRONG_PARAMETER;
  SftpRequest r;
  r.op_code = kSftpOpDownload;
  r.op_path = path;
  r.write_callback = callback;
  r.op_context = context;
  r.op_attrs = attrs;
  r.op_size = join_halves(length_low, length_high);
  r.op_offset = join_halves(offset_low, offset_high);
  return hand_over(h, r);
}

int32_t BRISKLINK_CALL SftpUploadFile(SftpSession *h, const char *path, const char *local_path,
                                      int32_t mode, uint32_t offset_low, int32_t offset_high) {
  if (h == nullptr) return SFTP_NO_CONNECTION;
  if (path == nullptr || local_path == nullptr) return SFTP_WRONG_PARAMETER;
  // The context may live on this stack because SftpUploadProc does not return while the worker can
  // still use it.
  LocalFile f;
  f.fd = ::open(local_path, O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return SFTP_NO_SUCH_FILE;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    close_local(f);
    return SFTP_FAILURE;
  }
  // A folder opens but gives no data: refused before the remote file is
  // touched.
  if (S_ISDIR(st.st_mode)) {
    close_local(f);
    return SFTP_NO_SUCH_FILE;
  }
  SftpAttrib attrs{};
  attrs.uid = st.st_uid;
  attrs.gid = st.st_gid;
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  attrs.permissions = st.st_mode & 07777;
  attrs.atime = static_cast<uint32_t>(st.st_atime);
  attrs.mtime = static_cast<uint32_t>(st.st_mtime);
  // Mode 1 sends permissions and times, mode 2 the owner and group as well. With another mode no
  // attributes are passed at all.
  if (mode == 1) {
    attrs.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  } else if (mode == 2) {
    attrs.flags = SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  }
  const int64_t offset = std::max<int64_t>(join_halves(offset_low, offset_high), 0);
  // An offset equal to the file's size is allowed and leaves 0 bytes to send; only one beyond the
  // end is refused.
  if (offset > st.st_size) {
    close_local(f);
    return SFTP_WRONG_PARAMETER;
  }
  // The size is what remains after the offset: 1000 bytes resumed at 400 leave 600. It is split
  // into halves again for SftpUploadProc, which joins them.
  const auto size = static_cast<uint64_t>(st.st_size - offset);
  return SftpUploadProc(h, path, file_read, &f, mode == 1 || mode == 2 ? &attrs : nullptr,
                        static_cast<uint32_t>(size), static_cast<int32_t>(size >> 32),
                        static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32));
}

int32_t BRISKLINK_CALL SftpDownloadFile(SftpSession *h, const char *path, const char *local_path,
                                        SftpAttrib *attrs, uint32_t offset_low,
                                        int32_t offset_high) {
  if (h == nullptr) return SFTP_NO_CONNECTION;
  if (path == nullptr || local_path == nullptr) return SFTP_WRONG_PARAMETER;
  LocalFile f;
  f.path = local_path;
  const int64_t offset = std::max<int64_t>(join_halves(offset_low, offset_high), 0);
  if (offset == 0) {
    // O_EXCL tells whether this call made the file, which decides if a failed download may delete
    // it. An existing file is then opened without O_TRUNC, so its content survives until cut_once
    // runs.
    f.fd = ::open(local_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    f.created = f.fd >= 0;
    if (f.fd < 0 && errno == EEXIST) f.fd = ::open(local_path, O_WRONLY | O_CLOEXEC);
    if (f.fd < 0) return SFTP_CANT_CREATE_FILE;
    f.cut_at = 0;
  } else {
    // There is no O_CREAT here: resuming needs a local file that already holds the bytes before
    // the offset.
    f.fd = ::open(local_path, O_RDWR | O_CLOEXEC);
    if (f.fd < 0) return SFTP_CANT_OPEN_FILE;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
      close_local(f);
      return SFTP_FAILURE;
    }
    if (offset > st.st_size) {
      close_local(f);
      return SFTP_WRONG_PARAMETER;
    }
    // Resuming at 400 in a 1000-byte file drops the last 600 bytes when data arrives. At exactly
    // the end there is nothing to cut, so cut_at stays -1.
    if (offset != st.st_size) f.cut_at = offset;
  }
  // The negative high half makes join_halves return -1, so the request carries no length limit of
  // the caller's.
  return SftpDownloadProc(h, path, file_write, &f, attrs, 0xFFFFFFFFu, -1,
                          static_cast<uint32_t>(offset), static_cast<int32_t>(offset >> 32));
}

// Takes no lock, so it can be polled while a transfer is running on another thread. The two
// counters are read one after the other and may belong to slightly different moments.
int64_t BRISKLINK_CALL SftpProgress(SftpSession *h, int64_t *total) {
  if (h == nullptr) {
    if (total != nullptr) *total = 0;
    return 0;
  }
  if (total != nullptr) *total = h->sftp.total_bytes.load();
  return h->sftp.done_bytes.load();
}

int32_t BRISKLINK_CALL SftpProgressSet(SftpSession *h, uint32_t done_low, int32_t done_high,
                                       uint32_t total_low, int32_t total_high) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  // A negative high half leaves that counter alone, so either one can be set without the other.
  if (done_high >= 0) h->sftp.done_bytes = join_halves(done_low, done_high);
  if (total_high >= 0) h->sftp.total_bytes = join_halves(total_low, total_high);
  return SFTP_OK;
}

int32_t BRISKLINK_CALL SftpUploadPacing(SftpSession *h, int32_t on) {
  if (h == nullptr) return SFTP_WRONG_PARAMETER;
  h->sftp.pacing = on != 0;
  return SFTP_OK;
}

}  // extern "C"
