// client.h: the SFTP client on one SSH connection: the "sftp" subsystem
// channel, the request service of the connection's worker, moving SFTP
// messages over the channel within its windows, and the file operations
// (attributes, directories, links, names, listings and the two transfers).
//
// Everything here runs on the worker thread of an Sftp handle. The host
// program's threads reach it only through SftpSlot: an export posts one
// SftpCall, signals the worker's wake object and waits for its answer. The
// worker keeps up to kSftpMaxActive operations running at once, each an
// SftpOp driven by events (pump: send what it may; on_reply: the answer to
// one of its requests), and owns the request ids, so that every reply goes
// to the operation that sent its request. Callbacks of listings and
// transfers run on the worker while their export waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "Sftp/protocol.h"
#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "brisklink.h"

struct SessionQueues;

// Operation codes of a request (the request types they mostly send).
inline constexpr uint32_t kSftpOpDownload = 5;
inline constexpr uint32_t kSftpOpUpload = 6;
inline constexpr uint32_t kSftpOpStat = 7;
inline constexpr uint32_t kSftpOpSetStat = 9;
inline constexpr uint32_t kSftpOpReadDir = 12;
inline constexpr uint32_t kSftpOpRemove = 13;
inline constexpr uint32_t kSftpOpMkdir = 14;
inline constexpr uint32_t kSftpOpRmdir = 15;
inline constexpr uint32_t kSftpOpRealPath = 16;
inline constexpr uint32_t kSftpOpRename = 18;
inline constexpr uint32_t kSftpOpReadLink = 19;
inline constexpr uint32_t kSftpOpSymLink = 20;

// Largest data length of one READ or WRITE; lowered to the server's
// maximum packet at channel open.
inline constexpr uint32_t kSftpBlockSize = 32768;
// Requests in flight during a transfer.
inline constexpr uint32_t kSftpMaxRequests = 16;
// READDIR requests in flight during a listing.
inline constexpr uint32_t kSftpMaxReaddirs = 5;
// Operations the worker runs at once; later posts wait their turn.
inline constexpr uint32_t kSftpMaxActive = 16;
// Requests in flight on the session, all operations together (answers to
// requests of operations that have ended included).
inline constexpr uint32_t kSftpMaxInFlight = 64;
// Area of RealPath and ReadLink results, NUL included.
inline constexpr uint32_t kSftpResultText = 260;
// Window wait of the INIT request.
inline constexpr uint32_t kSftpSendWaitMs = 5000;

// SftpRequest is what an export hands to the worker: the arguments of one
// operation, all owned by the export's caller and used by the worker only
// until it answers.
struct SftpRequest {
  uint32_t op_code = 0;
  const char *op_path = nullptr;
  const char *op_path2 = nullptr;  // new path of a rename, the link of a symlink
  SftpDirCallback dir_callback = nullptr;
  SftpReadCallback read_callback = nullptr;
  SftpWriteCallback write_callback = nullptr;
  void *op_context = nullptr;
  SftpAttrib *op_attrs = nullptr;  // out for stat and downloads, in otherwise
  int64_t op_size = -1;            // size or length; negative: not given
  int64_t op_offset = -1;
};

// SftpCall is one posted operation: the request, and the answer the worker
// fills in. It lives with the export that posted it, until that export
// has taken the answer.
struct SftpCall {
  SftpRequest request;
  uint32_t result = 0;
  // The name a RealPath or ReadLink answers with.
  char text[kSftpResultText] = {};
  uint32_t text_length = 0;
  // Set by the worker when a reply for this call arrives; the waiting
  // export clears it and so waits longer for a transfer that moves.
  std::atomic<uint32_t> activity{0};

 private:
  friend class SftpSlot;
  enum class State { kPosted, kTaken, kDone };
  State state_ = State::kPosted;
  SftpCall *next_ = nullptr;
};

// SftpSlot hands calls from the exports to the worker, in the order they
// were posted; any number of exports may wait at once.
class SftpSlot {
 public:
  // post hands |c| over; false when the worker no longer serves.
  bool post(SftpCall &c);
  // wait waits up to |timeout_ms| for the answer to |c| and returns true
  // once it came (c.result holds it).
  bool wait(SftpCall &c, uint32_t timeout_ms);
  // taken tells whether the worker has started |c|.
  bool taken(SftpCall &c);

  // take gives the worker the oldest call posted and not taken, or null.
  SftpCall *take();
  // finish answers a call taken.
  void finish(SftpCall &c, uint32_t result);
  // close ends the service: later posts fail. Calls posted and not taken
  // stay for take.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool serving_ = true;
  SftpCall *first_ = nullptr;
  SftpCall *last_ = nullptr;
};

struct SftpOp;

// SftpConn is the SFTP state of one connection.
struct SftpConn {
  SshConn *conn = nullptr;
  uint32_t block_size = kSftpBlockSize;
  uint32_t max_requests = kSftpMaxRequests;
  uint32_t version = 0;
  uint32_t next_id = 1;
  // The requests awaiting replies and the operation each belongs to (null
  // once that one ended: its reply is dropped).
  struct Due {
    uint32_t id;
    SftpOp *op;
  };
  std::vector<Due> due;
  // tick_count of the last channel data, or of the first request sent
  // while none was due: a reply is overdue once the server stayed silent
  // for op_timeout since.
  uint32_t quiet_since = 0;
  // tick_count since which an operation waits for window, while one does:
  // a window shut for op_timeout breaks the session (a message must go
  // whole, and none can).
  uint32_t window_wait_since = 0;
  bool window_waiting = false;
  bool window_short = false;  // an operation found the window short this round
  // While set, channel data is only looked at by the data handler (into
  // |in_place|) and left for take_message to take.
  int32_t direct_read = 0;
  int32_t data_arrived = 0;     // set by the data handler for non-empty data
  std::string_view in_place;    // channel data seen under direct_read
  // Progress of the transfer started last (progress_owner), read by other
  // threads.
  std::atomic<int64_t> done_bytes{0};
  std::atomic<int64_t> total_bytes{0};
  const SftpOp *progress_owner = nullptr;
  // Replies taken in all: an export whose call still waits its turn waits
  // on while this moves.
  std::atomic<uint64_t> replies{0};
  Buffer sftp_input;  // received channel bytes not yet taken as messages
  Buffer request;     // scratch for building the small requests
  // Bytes of messages taken, given back to the server as window lazily.
  uint32_t pending_consumed = 0;
  uint32_t consumed = 0;
  // ms an export waits; also the operations' window wait and the longest
  // silence of the server while a reply is due.
  uint32_t op_timeout = 0;
  // The result operations report once the client itself stopped the
  // session for an SFTP reason: 9 when the window stayed shut or a reply
  // was overdue, 5 for an over-long or id-less message. 0: the session
  // stopped otherwise.
  uint32_t stop_result = 0;
  // Uploads pause after each WRITE (SftpUploadPacing).
  std::atomic<bool> pacing{true};
};

// sftp_conn_init ties |sc| to |conn| and makes its Buffers; false when
// memory is short.
bool sftp_conn_init(SftpConn &sc, SshConn &conn);

// sftp_session_loop opens the channel and the subsystem and serves the
// calls of |slot| until conn.error_code is non-zero, which it returns;
// every call taken or posted is answered by then. |wake| is signalled
// (through |queues|' wake flag) when a call is posted.
uint32_t sftp_session_loop(SftpConn &sc, SftpSlot &slot, NetSocket *wake, SessionQueues &queues);

// sftp_on_worker tells whether the calling thread is the worker serving
// |sc| (a callback of one of its operations).
bool sftp_on_worker(const SftpConn &sc);

// sftp_final_call makes the final call of the callback of a listing or
// transfer |r| that did not run: (context, NULL) for a listing, (context,
// the attribute record or an empty one, -1, 0, 0) for a transfer.
void sftp_final_call(const SftpRequest &r);

// sftp_stop_result is the result an operation reports once the session
// stopped: stop_result when set, 10 after a Break or Close, else 7; 0
// while the session runs.
uint32_t sftp_stop_result(const SftpConn &sc);

// sftp_flush writes what the connection has queued; false when it stopped.
bool sftp_flush(SftpConn &sc);

// ---- Operations -------------------------------------------------------------

// sftp_send_request sends the |len| bytes at |data| as channel data, in
// pieces that fit the server's maximum packet; the window must hold them.
void sftp_send_request(SftpConn &sc, const uint8_t *data, uint32_t len);

// SftpSend is what an operation's attempt to send a request came to.
enum class SftpSend {
  kSent,
  kLater,    // no room in flight or window yet: pump asks again
  kRefused,  // the request cannot be built (an over-long string)
};

// SftpOp is one operation on the worker. The worker calls pump whenever the
// operation may send, on_reply with each reply to one of its requests, and
// removes it once |done| is set, answering its call with |result|. An
// operation makes its callback's final call before it sets done, or in
// stop when the session stopped first.
struct SftpOp {
  SftpOp(SftpConn &c, SftpCall &call) : sc(c), call(call), r(call.request) {}
  virtual ~SftpOp();
  SftpOp(const SftpOp &) = delete;
  SftpOp &operator=(const SftpOp &) = delete;

  // pump sends at most one request; true when it sent one.
  virtual bool pump() = 0;
  // on_reply takes a reply to one of its requests; it is valid during the
  // call only.
  virtual void on_reply(const SftpReply &reply) = 0;
  // stop ends the operation when the session stopped: its final call.
  virtual void stop() {}

  // send sends the request |build| appends to sc.request under a new id,
  // stored in |id|, when the session has room for it.
  template <typename Build>
  SftpSend send(uint32_t &id, Build build) {
    if (!may_send()) return SftpSend::kLater;
    buffer_clear(sc.request);
    if (!build(sc.next_id)) {
      buffer_clear(sc.request);
      sc.request.refused = false;
      return SftpSend::kRefused;
    }
    if (!window_ready(buffer_len(sc.request))) return SftpSend::kLater;
    id = sc.next_id;
    sftp_send_request(sc, buffer_ptr(sc.request), buffer_len(sc.request));
    sent(id);
    return SftpSend::kSent;
  }
  // ask sends the one request of the operation's current step, once;
  // step_reply tells whether |reply| answers it.
  template <typename Build>
  SftpSend ask(Build build) {
    if (asking_) return SftpSend::kLater;
    const SftpSend s = send(step_id_, build);
    asking_ = s == SftpSend::kSent;
    return s;
  }
  bool step_reply(const SftpReply &reply) {
    if (!asking_ || reply.id != step_id_) return false;
    asking_ = false;
    return true;
  }
  // may_send tells whether the session takes another request in flight.
  bool may_send() const;
  // window_ready tells whether the server's window holds |need| bytes, and
  // otherwise starts (or goes on with) the window wait.
  bool window_ready(uint32_t need);
  // sent records request |id| as sent (its answer due to this operation)
  // and moves on to the next id.
  void sent(uint32_t id);
  void settle(uint32_t rc) {
    result = rc;
    done = true;
  }
  // progress tells whether this operation's figures are the ones
  // SftpProgress shows; take_progress makes them so, starting at 0.
  bool progress() const { return sc.progress_owner == this; }
  void take_progress();

  SftpConn &sc;
  SftpCall &call;
  const SftpRequest &r;
  bool done = false;
  uint32_t result = 0;
  // tick_count before which pump sends nothing (upload pacing); 0: none.
  uint32_t not_before = 0;

 private:
  uint32_t step_id_ = 0;
  bool asking_ = false;
};

// sftp_failure_of is the result of a reply other than the one asked for: a
// server's failure status passes through; anything else, a status of
// success included (it carries none of the fields asked for), is 5.
uint32_t sftp_failure_of(const SftpReply &reply);

// The operations (Sftp/client.cpp and, for the transfers, transfer.cpp),
// made for a call taken; null when memory is short.
SftpOp *sftp_new_upload(SftpConn &sc, SftpCall &call);
SftpOp *sftp_new_download(SftpConn &sc, SftpCall &call);
