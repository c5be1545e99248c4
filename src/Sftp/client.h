// client.h: the SFTP client on one SSH connection: the "sftp" subsystem
// channel, the request service of the connection's worker, moving SFTP
// messages over the channel within its windows, and the file operations
// (attributes, directories, links, names, listings and the two transfers).
//
// Everything here runs on the worker thread of an Sftp handle. The host
// program's threads reach it only through SftpSlot: an export posts one
// request, signals the worker's wake object and waits for the result, so
// the worker executes one request at a time. Callbacks of listings and
// transfers run on the worker while their export waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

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
// Area of RealPath and ReadLink results, NUL included.
inline constexpr uint32_t kSftpResultText = 260;
// Window waits of the small requests.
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

// SftpSlot hands requests from the exports to the worker. Exports serialise
// themselves (call_lock) so that at most one request is posted at a time.
class SftpSlot {
 public:
  // post hands |r| over; false when the worker no longer serves.
  bool post(const SftpRequest &r);
  // wait waits up to |timeout_ms| for the answer to the posted request and
  // returns true with |result| once it came.
  bool wait(uint32_t timeout_ms, uint32_t &result);

  // take gives the worker the posted request, if one waits.
  bool take(SftpRequest &out);
  // finish answers the request taken.
  void finish(uint32_t result);
  // close ends the service: later posts fail. A request posted and not
  // taken is handed to |untaken| (true), for the worker to answer with
  // finish.
  bool close(SftpRequest &untaken);

 private:
  enum class State { kEmpty, kPosted, kTaken, kDone };
  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = State::kEmpty;
  bool serving_ = true;
  SftpRequest request_;
  uint32_t result_ = 0;
};

// SftpConn is the SFTP state of one connection.
struct SftpConn {
  SshConn *conn = nullptr;
  uint32_t block_size = kSftpBlockSize;
  uint32_t max_requests = kSftpMaxRequests;
  uint32_t version = 0;
  uint32_t next_id = 1;
  // While set, channel data is only looked at by the data handler (into
  // |in_place|) and left for sftp_get_message to take.
  int32_t direct_read = 0;
  int32_t data_arrived = 0;     // set by the data handler for non-empty data
  std::string_view in_place;    // channel data seen under direct_read
  // Progress of the current transfer, read by other threads.
  std::atomic<int64_t> done_bytes{0};
  std::atomic<int64_t> total_bytes{0};
  Buffer sftp_input;  // received channel bytes not yet taken as messages
  Buffer request;     // scratch for building the small requests
  // Set by the worker when a listing or transfer reply arrives; the waiting
  // export clears it and so waits longer for a transfer that moves.
  std::atomic<uint32_t> activity{0};
  // Bytes of messages taken, given back to the server as window lazily.
  uint32_t pending_consumed = 0;
  uint32_t consumed = 0;
  char result_text[kSftpResultText] = {};
  uint32_t result_length = 0;
  // ms an export waits; also the transfers' window wait and the longest
  // silence of the server while a reply is due.
  uint32_t op_timeout = 0;
  // The result operations report once the client itself stopped the
  // session for an SFTP reason: 9 when the window stayed shut or a reply
  // was overdue, 5 for an over-long message. 0: the session stopped
  // otherwise.
  uint32_t stop_result = 0;
  // Uploads pause after each WRITE (SftpUploadPacing).
  std::atomic<bool> pacing{true};
};

// sftp_conn_init ties |sc| to |conn| and makes its Buffers; false when
// memory is short.
bool sftp_conn_init(SftpConn &sc, SshConn &conn);

// sftp_session_loop opens the channel and the subsystem and serves the
// requests of |slot| until conn.error_code is non-zero, which it returns.
// |wake| is signalled (through |queues|' wake flag) when a request is
// posted.
uint32_t sftp_session_loop(SftpConn &sc, SftpSlot &slot, NetSocket *wake, SessionQueues &queues);

// ---- Internals shared by the operations and the transfers ----------------

// sftp_final_call makes the final call of the callback of a listing or
// transfer |r| that did not run: (context, NULL) for a listing, (context,
// the attribute record or an empty one, -1, 0, 0) for a transfer.
void sftp_final_call(const SftpRequest &r);

// sftp_new_id returns the id for the next request.
uint32_t sftp_new_id(SftpConn &sc);
// sftp_send sends the message built in sc.request as channel data, in
// pieces that fit the server's maximum packet and window, waiting up to
// |timeout_ms| for window. False when the window did not open in time
// (the session is then broken: part of a message may have left) or the
// connection stopped.
bool sftp_send(SftpConn &sc, uint32_t timeout_ms);
// sftp_wait_window serves the connection until the server's window holds
// |need| bytes, up to |timeout_ms|; false at the time-out (the session is
// broken) or when the connection stopped.
bool sftp_wait_window(SftpConn &sc, uint32_t need, uint32_t timeout_ms);
// sftp_get_message returns the next SFTP message from its type byte on and
// its length, or nullptr when the connection stopped (an over-long message
// stops it with 5; op_timeout without any channel data from the server
// breaks it with 9). The message stays valid until the next call or the
// next packet read.
const uint8_t *sftp_get_message(SftpConn &sc, uint32_t &len);
// sftp_flush writes what the connection has queued; false when it stopped.
bool sftp_flush(SftpConn &sc);
// sftp_stop_result is the result an operation reports once the session
// stopped: stop_result when set, 10 after a Break or Close, else 7; 0
// while the session runs.
uint32_t sftp_stop_result(const SftpConn &sc);

// sftp_open opens |path| with |pflags| and |attrs|; 0 with the handle, or
// the server's status or 5/7.
uint32_t sftp_open(SftpConn &sc, std::string_view path, uint32_t pflags, const SftpAttrib &attrs,
                   SftpHandle &handle);
// sftp_close_handle closes |handle|; the server's status or 5/7/9.
uint32_t sftp_close_handle(SftpConn &sc, const SftpHandle &handle);
// sftp_stat reads the attributes of |path| (following links when
// |follow|) into |attrs|.
uint32_t sftp_stat(SftpConn &sc, std::string_view path, bool follow, SftpAttrib &attrs);
// sftp_fsetstat sets the attributes of an open file.
uint32_t sftp_fsetstat(SftpConn &sc, const SftpHandle &handle, const SftpAttrib &attrs);

// The transfers (Sftp/transfer.cpp).
uint32_t sftp_upload(SftpConn &sc, const SftpRequest &r);
uint32_t sftp_download(SftpConn &sc, const SftpRequest &r);
