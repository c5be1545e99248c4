// stream_worker.h: the worker loop of the byte-stream families and the
// automatic log-in it runs before it passes caller bytes through: the user
// name, then the password, each with a line feed, typed when the peer
// prompts or after fixed delays. The families plug their protocol in
// through StreamProtocol.
//
// Sending never blocks the worker: caller bytes are taken from send_queue in
// slices, put in their wire form into the protocol's output area, and sent
// as far as the connection takes them while the worker goes on reading.
// They leave the queue once they went out, so WriteCount counts them until
// then. Output that makes no progress for kNetSendTimeout ends the session.
#pragma once

#include <cstdint>
#include <span>

#include "api/frame.h"

inline constexpr uint32_t kLoginStepDelayMs = 4900;   // a step fires this long after its base
inline constexpr uint32_t kLoginNameAdvanceMs = 2000; // base moves on after the name went out
inline constexpr uint32_t kLoginPromptSeenMs = 5000;  // base = now - this: fire on the next pass
inline constexpr uint32_t kLoginWaitMs = 1000;        // socket wait while a step is pending
inline constexpr uint32_t kPassThroughWaitMs = 5000;  // socket wait afterwards
inline constexpr uint32_t kRecvChunk = 8192;          // bytes read per pass
inline constexpr uint32_t kRecvPauseLevel = 32768;    // queued bytes above which a pass pauses
inline constexpr uint32_t kRecvPauseMs = 200;
// A reader that does not keep up must never make the queue refuse bytes:
// above this level the worker stops reading and TCP holds the rest back.
inline constexpr uint32_t kRecvStopLevel = kBufferMaxCapacity / 2;

// Caller bytes taken from send_queue at a time. Their wire form may be up to
// twice as long (Telnet doubles IAC).
inline constexpr uint32_t kSendSlice = 32768;
// Room for protocol replies behind a slice. A peer that floods negotiations
// and never reads fills it, and the session ends instead of hoarding.
inline constexpr uint32_t kReplyRoom = 4096;
inline constexpr uint32_t kOutputCapacity = 2 * kSendSlice + kReplyRoom;
// Slices sent in one pass before the worker reads again.
inline constexpr uint32_t kSlicesPerPass = 8;
// While output waits for the peer, the worker looks at its progress this often.
inline constexpr uint32_t kSendCheckMs = 1000;

enum LoginStep { kLoginDone = 0, kLoginUser = 1, kLoginPassword = 2 };

struct AutoLogin {
  LoginStep step = kLoginDone;
  uint32_t base = 0;
  uint32_t wait_ms = kPassThroughWaitMs;
};

// StreamOutput holds bytes in their wire form until the connection took
// them: at most one slice of caller bytes (the first |staged| bytes of
// send_queue, ending at |caller_end|) and protocol replies.
struct StreamOutput {
  uint8_t bytes[kOutputCapacity];
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t caller_end = 0;
  uint32_t staged = 0;
  uint32_t last_progress = 0;  // tick of the last byte sent, or of the first one queued
};

// StreamProtocol is what a family adds to the worker loop.
struct StreamProtocol {
  explicit StreamProtocol(StreamSession &s) : session(s) {}
  // The received chunk and the output may hold a typed password.
  virtual ~StreamProtocol();
  StreamProtocol(const StreamProtocol &) = delete;
  StreamProtocol &operator=(const StreamProtocol &) = delete;

  StreamSession &session;
  AutoLogin login;  // read-only for the family
  uint8_t chunk[kRecvChunk + 1];

  // take processes |n| received bytes at |chunk| (one spare byte behind them
  // may be written) and reports whether the pending log-in step's prompt
  // was seen.
  virtual bool take(uint32_t n) = 0;
  // sent is told which log-in step just went out.
  virtual void sent(LoginStep) {}
  // choose picks how many of the |n| queued caller bytes to send now (Telnet's
  // line mode holds back a partial line). The bytes it picks are consumed.
  virtual uint32_t choose(const uint8_t *, uint32_t n) { return n; }
  // encode writes the wire form of |n| caller bytes to |out|, which has room
  // for 2 * |n| bytes, and returns its length.
  virtual uint32_t encode(const uint8_t *in, uint32_t n, uint8_t *out);

  // queue_reply puts protocol bytes behind the output waiting to be sent.
  // When they do not fit, the session is marked failed and ends.
  void queue_reply(std::span<const uint8_t> bytes);

  StreamOutput output;
  bool failed = false;
};

// stream_worker_loop runs the protocol while `state` is Connected: waits on
// the socket and the wake object, types the log-in, sends queued caller
// bytes once the log-in is done, reads and hands over one chunk per pass,
// and pauses while the reader lags behind. When output cannot be sent, the
// socket is shut down so the peer sees the end.
void stream_worker_loop(StreamSession &s, StreamProtocol &p);
