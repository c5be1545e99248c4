// stream_worker.h: the worker loop of the byte-stream families and the
// automatic log-in it runs before it passes caller bytes through: the user
// name, then the password, each with a line feed, typed when the peer
// prompts or after fixed delays. The families plug their protocol in
// through StreamProtocol.
#pragma once

#include <cstdint>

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

enum LoginStep { kLoginDone = 0, kLoginUser = 1, kLoginPassword = 2 };

struct AutoLogin {
  LoginStep step = kLoginDone;
  uint32_t base = 0;
  uint32_t wait_ms = kPassThroughWaitMs;
};

// StreamProtocol is what a family adds to the worker loop.
struct StreamProtocol {
  AutoLogin login;
  StreamSender sender;
  uint8_t chunk[kRecvChunk + 1];

  virtual ~StreamProtocol() = default;
  // take processes |n| received bytes at |chunk| (one spare byte behind them
  // may be written) and reports whether the pending log-in step's prompt
  // was seen.
  virtual bool take(uint32_t n) = 0;
  // sent is told which log-in step just went out.
  virtual void sent(LoginStep) {}
  // choose picks how many queued bytes to send (nullptr: all of them).
  virtual SendChooser chooser() { return nullptr; }
};

// stream_worker_loop runs the protocol while `state` is Connected: waits on
// the socket and the wake object, types the log-in, drains the send queue
// once the log-in is done, reads and hands over one chunk per pass, and
// pauses while the reader lags behind.
void stream_worker_loop(StreamSession &s, StreamProtocol &p);

// login_start sets the log-in up for a session that just connected.
void login_start(StreamSession &s, AutoLogin &login);
// login_due reports whether the pending step's delay has run out.
bool login_due(const AutoLogin &login);
// login_send types the pending step's text and moves to the next step. It
// returns the step that was sent.
LoginStep login_send(StreamSession &s, AutoLogin &login);
// login_prompt_seen makes the pending step fire on the next pass.
void login_prompt_seen(StreamSession &s, AutoLogin &login);
