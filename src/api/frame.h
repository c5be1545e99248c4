// frame.h: the session frame shared by the connection families (Raw,
// Telnet and Ssh): the record behind a handle, its states, the two byte
// queues with their locks and events, Connect, the worker's start and end,
// Break, Close and the release of a record.
//
// Threads: any number of caller threads per handle plus one worker thread
// per connected handle. The family's ApiLock serialises state changes
// (Connect's checks and set-up, the worker's move to Ended, Close).
//
// Ownership: a record has owners, and the last one to let go frees it: the
// handle (from Create until Close), the worker (while it runs) and every
// export while it runs (SessionHold). So Close never waits for the worker,
// and neither the worker nor a caller still inside an export ever finds the
// record gone, however long either takes. The wake object lives as long as
// the record.
// `send_lock` guards send_queue and send_shut; `recv_lock` guards
// recv_queue, err_queue, line_count and the two events; they are never held
// together, nor with ApiLock.
// When a session moves to Ended both events are set (under recv_lock), and
// a Read no longer resets them, so a waiter learns of the end at once. Lock
// order where the net layer is involved: ApiLock before the connect lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "Ssh/buffer.h"
#include "Ssh/queues.h"
#include "brisklink.h"
#include "net/net.h"
#include "net/thread.h"

enum SessionState : int32_t {
  kStateIdle = 0,
  kStateFailed = 1,
  kStateConnecting = 2,
  kStateConnected = 3,
  kStateEnded = 4,
  kStateClosing = 5,  // Close came: the handle is no longer an owner
};

// User names and passwords are kept up to this many bytes (SSH's limit;
// the byte-stream families cut theirs shorter).
inline constexpr size_t kCredentialStore = 255;
inline constexpr uint32_t kQueueCompactAt = 32768;   // read offset that triggers compaction
// A Write can never take more than the send queue holds.
inline constexpr uint32_t kWriteMax = kBufferMaxCapacity;
inline constexpr size_t kWorkerStack = 64 * 1024;

struct StreamSession;

// FrameCodes are a family's result codes for what the frame reports.
struct FrameCodes {
  int32_t wrong_parameter;
  int32_t already_open;
  int32_t no_resource;
  int32_t cant_resolve;
  int32_t cant_connect;
  int32_t closed_during_connect;  // Close came while Connect ran
  int32_t user_break;
  int32_t not_connected;    // a Read before the connection stood
  int32_t connection_lost;  // the connection ended
  int32_t send_shut;        // a Write after the host closed its sending side
};

// The byte-stream families share their codes.
inline constexpr FrameCodes kStreamCodes = {
    .wrong_parameter = RAW_WRONG_PARAMETER,
    .already_open = RAW_ALREADY_OPEN,
    .no_resource = RAW_NO_RESOURCE,
    .cant_resolve = RAW_CANT_CONNECT,
    .cant_connect = RAW_CANT_CONNECT,
    .closed_during_connect = RAW_CANT_CONNECT,
    .user_break = RAW_USER_BREAK,
    .not_connected = RAW_CANT_CONNECT,
    .connection_lost = RAW_CONNECTION_BROKEN,
    .send_shut = RAW_WRONG_PARAMETER,  // their sending side never closes
};
// The byte-stream families cut user names and passwords to this length.
inline constexpr size_t kStreamCredentialMax = 63;

// StreamFamily is what tells the families apart in the frame.
struct StreamFamily {
  Semaphore &(*api_lock)();
  uint16_t default_port;
  FrameCodes codes;
  // Longer credentials are cut to this many bytes, or refused with
  // wrong_parameter when |refuse_long_credentials|.
  size_t credential_max;
  bool refuse_long_credentials;
  // With |reports_stop| (Ssh) the code that stopped the session is a result
  // of its own: ReadCount gives it once nothing is left to read, and Wait
  // returns 0 unless a data wait finds bytes still queued. Without it the
  // stop is an event like any other.
  bool reports_stop;
  // login, when set, runs on Connect's thread once the connection stands,
  // before Connect returns; 0 or the family's code. Break and Close end it
  // by shutting the socket down.
  int32_t (*login)(StreamSession &);
  // run is the worker's protocol loop; it returns when the connection ended
  // or `state` left Connected.
  void (*run)(StreamSession &);
};

struct StreamSession : SessionQueues {
  explicit StreamSession(const StreamFamily &f) : family(f) {}
  virtual ~StreamSession();
  // stop is the code that stopped the session (0 while it may run): the
  // user break for the byte streams, the connection's code for Ssh.
  virtual int32_t stop() const { return stop_code.load(); }
  StreamSession(const StreamSession &) = delete;
  StreamSession &operator=(const StreamSession &) = delete;

  const StreamFamily &family;
  // The handle, the worker while it runs and the exports inside (see the
  // top of this file).
  std::atomic<int32_t> owners{1};
  std::atomic<NetSocket *> socket{nullptr};
  NetSocket *wake = nullptr;
  PendingConnect pending;
  std::atomic<int32_t> state{kStateIdle};
  std::atomic<int32_t> stop_code{0};  // 0, or the family's user-break code
  int32_t connect_timeout_ms = 0;     // Connect's time-out, as it applied
  NetDeadline connect_deadline;       // that time-out from the start of Connect
  // Connect's host (the caller's text, valid while Connect runs) and port
  // (the default one for 0), for the family's login.
  const char *host = nullptr;
  uint16_t port = 0;
  bool no_user = false;
  bool no_password = false;
  char user[kCredentialStore + 1] = {};
  char password[kCredentialStore + 1] = {};
};

// session_release ends one owner's share of |s| and frees the record when
// it was the last.
void session_release(StreamSession *s);

// SessionHold makes an export an owner of its record for the export's run
// (nothing for NULL). The handle must still be open: no call may start once
// Close has returned.
class SessionHold {
 public:
  explicit SessionHold(StreamSession *s) : s_(s) {
    if (s_ != nullptr) s_->owners.fetch_add(1);
  }
  ~SessionHold() {
    if (s_ != nullptr) session_release(s_);
  }
  SessionHold(const SessionHold &) = delete;
  SessionHold &operator=(const SessionHold &) = delete;

 private:
  StreamSession *s_;
};

// The frame's operations, each the body of the export of the same verb.
// Results are the Raw/Telnet codes (negated where the export negates them).
int32_t stream_connect(StreamSession *s, const char *host, int32_t port, const char *user,
                       const char *password, int32_t timeout_ms);
int32_t stream_wait(StreamSession *s, uint32_t timeout_ms, int32_t line);
int32_t stream_read_count(StreamSession *s, int32_t *line_length);
int32_t stream_write_count(StreamSession *s);
int32_t stream_read(StreamSession *s, void *buffer, int32_t size);
// stream_read_err is stream_read on err_queue (Ssh's separate stderr).
int32_t stream_read_err(StreamSession *s, void *buffer, int32_t size);
int32_t stream_write(StreamSession *s, const void *data, int32_t length);
int32_t stream_is_connected(StreamSession *s);
void stream_break(StreamSession *s);
int32_t stream_close(StreamSession *s);


// STREAM_EXPORTS defines a byte-stream family's exports from Connect to
// Close on the frame's operations; the family writes Create itself.
#define STREAM_EXPORTS(P, T)                                                                    \
  extern "C" {                                                                                  \
  int32_t BRISKLINK_CALL P##Connect(T *h, const char *host, int32_t port, const char *user,     \
                                    const char *password, int32_t timeout_ms) {                 \
    return stream_connect(h, host, port, user, password, timeout_ms);                           \
  }                                                                                             \
  int32_t BRISKLINK_CALL P##Wait(T *h, uint32_t timeout_ms, int32_t line) {                     \
    return stream_wait(h, timeout_ms, line);                                                    \
  }                                                                                             \
  int32_t BRISKLINK_CALL P##ReadCount(T *h, int32_t *line_length) {                             \
    return stream_read_count(h, line_length);                                                   \
  }                                                                                             \
  int32_t BRISKLINK_CALL P##WriteCount(T *h) { return stream_write_count(h); }                  \
  int32_t BRISKLINK_CALL P##Read(T *h, void *buffer, int32_t size) {                            \
    return stream_read(h, buffer, size);                                                        \
  }                                                                                             \
  int32_t BRISKLINK_CALL P##Write(T *h, const void *data, int32_t length) {                     \
    return stream_write(h, data, length);                                                       \
  }                                                                                             \
  int32_t BRISKLINK_CALL P##IsConnected(T *h) { return stream_is_connected(h); }                \
  void BRISKLINK_CALL P##Break(T *h) { stream_break(h); }                                       \
  int32_t BRISKLINK_CALL P##Close(T *h) { return stream_close(h); }                             \
  }
