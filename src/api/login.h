// login.h: the automatic log-in that the byte-stream workers run before
// they pass caller bytes through: the user name, then the password, each
// with a line feed, typed when the peer prompts or after fixed delays.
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

// login_start sets the log-in up for a session that just connected.
void login_start(StreamSession &s, AutoLogin &login);
// login_due reports whether the pending step's delay has run out.
bool login_due(const AutoLogin &login);
// login_send types the pending step's text and moves to the next step. It
// returns the step that was sent.
LoginStep login_send(StreamSession &s, AutoLogin &login);
// login_prompt_seen makes the pending step fire on the next pass.
void login_prompt_seen(StreamSession &s, AutoLogin &login);
