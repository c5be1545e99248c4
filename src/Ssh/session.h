// session.h: the session of an SSH connection (RFC 4254): one "session"
// channel with a shell or a command, on a pseudo-terminal or not, as
// SshConn::setup says ("xterm" 80x24 and a shell by default), whose data
// moves between the channel and the connection's SessionQueues.
//
// The loop runs on the connection's worker after the login. Each pass
// handles what the server sent, cuts queued caller bytes into CHANNEL_DATA
// within the window the server granted, gives consumed bytes back as
// window, takes part in re-keying, sends everything it produced and then
// waits on the socket and the wake object. Channel data goes to recv_queue
// through queues_deliver (stderr as the setup says); the caller's Write
// wakes the loop through SessionQueues::wake_pending and the wake object,
// and so do the host's end of file (sent once the queue went out) and a
// terminal size change (window-change), which only the loop sends. A pass
// whose whole wait brought neither a byte nor a Write gives the buffers a
// transfer grew back their small storage (packet_shrink_idle, and the
// queues when empty), so idle sessions stay small.
#pragma once

#include <cstdint>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"

inline constexpr uint8_t SSH_MSG_GLOBAL_REQUEST = 80;
inline constexpr uint8_t SSH_MSG_REQUEST_SUCCESS = 81;
inline constexpr uint8_t SSH_MSG_REQUEST_FAILURE = 82;
inline constexpr uint8_t SSH_MSG_CHANNEL_OPEN = 90;
inline constexpr uint8_t SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
inline constexpr uint8_t SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
inline constexpr uint8_t SSH_MSG_CHANNEL_WINDOW_ADJUST = 93;
inline constexpr uint8_t SSH_MSG_CHANNEL_DATA = 94;
inline constexpr uint8_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
inline constexpr uint8_t SSH_MSG_CHANNEL_EOF = 96;
inline constexpr uint8_t SSH_MSG_CHANNEL_CLOSE = 97;
inline constexpr uint8_t SSH_MSG_CHANNEL_REQUEST = 98;
inline constexpr uint8_t SSH_MSG_CHANNEL_SUCCESS = 99;
inline constexpr uint8_t SSH_MSG_CHANNEL_FAILURE = 100;

// Receive window offered in the channel open; given back as the caller reads.
inline constexpr uint32_t kSessionInitialWindow = 0x100000;
// Consumed bytes are returned as window only past this many, so a reader
// taking a byte at a time does not cost a message per byte.
inline constexpr uint32_t kWindowAdjustAfter = 4096;
// Largest CHANNEL_DATA payload sent (never more than max_packet_size),
// on a terminal as on pipes: where a packet's fixed cost counts, larger is
// faster (32 KiB rather than 8 doubled `cat`'s intake on pipes and moved a
// terminal's intake about 15 %), and a typed key is one byte either way.
inline constexpr uint32_t kChannelDataMax = 32768;
// The session ends at the server's CLOSE. A server that reported the end of
// the command but never closes is given up on once this long passed without
// data while it could have sent some (our window open).
inline constexpr uint32_t kExitOutputGraceMs = 2000;
// Ending code for an exit status that would not stay negative when negated.
inline constexpr uint32_t kMaxExitCode = 0x7FFFFFFF;
// A command killed by a signal ends the session with 128 + the signal's
// (Linux) number, as shells report it; a name outside RFC 4254's list
// (ABRT ALRM FPE HUP ILL INT KILL PIPE QUIT SEGV TERM USR1 USR2) gives 128.
inline constexpr uint32_t kSignalCodeBase = 128;

// Our channel number (the sender channel of the open) and the recipient
// channel and length word in front of CHANNEL_DATA's bytes.
inline constexpr uint32_t kSessionOwnChannel = 0;
inline constexpr uint32_t kChannelDataHeaderLen = 8;

// ssh_session_loop opens the channel, asks for the terminal, the
// environment and the shell or command, and serves the session until
// conn.error_code is non-zero, which it returns: 2 when the open, the
// terminal or the shell or command was refused, 6 for a malformed
// message or one the channel cannot take (a foreign channel number, data
// before the open was confirmed or beyond the window we granted, a second
// confirmation), session_ending_code once the server closed the channel, 1
// when the connection was lost or Close came, 16 after a Break, and the
// transport's codes. conn.queues must be set.
uint32_t ssh_session_loop(SshConn &conn);

// session_dispatch_init resets the dispatch table to
// dispatch_protocol_error and installs the channel handlers that any
// session channel shares: WINDOW_ADJUST, EXTENDED_DATA, EOF, CLOSE,
// OPEN_FAILURE, channel and global requests, REQUEST_SUCCESS/FAILURE and
// KEXINIT, and CHANNEL_SUCCESS/FAILURE as the answer to a request
// (session_await_reply). The caller adds CHANNEL_DATA and
// OPEN_CONFIRMATION.
void session_dispatch_init(SshConn &conn);
// session_await_reply runs the dispatcher until the request (or channel
// open) sent last is answered (request_state 1 granted, 2 refused) or the
// session stops; a refusal stops it with 2. Answers that come while none
// is awaited are passed over: only the requests the session cannot go
// without want one.
void session_await_reply(SshConn &conn);
// session_ending_code is the code a session ends with once the server is
// done with its channel: kSignalCodeBase + session_signal_number for a
// command killed by a signal, else its exit status (clamped to
// kMaxExitCode), or 14 when it gave none or 0.
uint32_t session_ending_code(const SshConn &conn);
// session_signal_number is the Linux number of an "exit-signal" name
// ("KILL" 9), or 0 for a name outside RFC 4254's list.
uint32_t session_signal_number(std::string_view name);
// session_recipient reads the recipient channel that starts every channel
// message and checks the message against the channel: it must name our
// channel, and the channel must be in |state| (kOpening for the answers to
// the open, kOpen for all else). False when it does not, after stopping the
// session with an integrity error (unless it stopped already).
bool session_recipient(SshConn &conn, Reader &r, ChannelState state = ChannelState::kOpen);
// session_take_data reads the bytes of CHANNEL_DATA or, when |extended|, of
// EXTENDED_DATA (whose type code it skips), recipient included, and takes
// them from the window we granted; more than it holds is an integrity
// error. The end of the message is left to the caller.
bool session_take_data(SshConn &conn, Reader &r, bool extended, std::string_view &data);
// Keep-alive settings taken: an interval of up to a day, up to 1000
// requests missed.
inline constexpr int32_t kKeepAliveMaxSeconds = 86400;
inline constexpr int32_t kKeepAliveMaxMissed = 1000;
// session_set_keepalive sets the keep-alive interval (0: off, |max_missed|
// then not looked at); false for values out of range.
bool session_set_keepalive(SshConn &conn, int32_t seconds, int32_t max_missed);
// session_keepalive runs the keep-alive (SshConn::keepalive) before a loop
// waits and returns how long of |wait_ms| it may wait: a request is due
// once the interval passed without a packet from the server (any packet
// counts as an answer), and the session stops with 1 (connection lost) once
// max_missed of them went unanswered. Nothing is sent during a key
// exchange, whose time counts all the same. |wait_ms| unchanged when off.
int32_t session_keepalive(SshConn &conn, int32_t wait_ms);
// session_grace_wait returns how long of |wait_ms| a loop may wait for the
// server: all of it until the end of the command was reported, then no
// longer than the rest of the grace period (kExitOutputGraceMs), after
// which it stops the session with session_ending_code.
int32_t session_grace_wait(SshConn &conn, int32_t wait_ms);
// session_open_channel opens the "session" channel (number
// kSessionOwnChannel, our window kSessionInitialWindow, packets of up to
// kSshMaxDataPacket) and runs the dispatcher until the server confirmed or
// refused it; the caller's OPEN_CONFIRMATION handler reads the answer with
// session_take_confirmation.
void session_open_channel(SshConn &conn);
// session_take_confirmation reads an OPEN_CONFIRMATION into the channel
// fields (the server's channel number, and its window and maximum packet
// when not 0) and marks the channel open; false, after an integrity error,
// when it is malformed or the channel was not waiting for it.
bool session_take_confirmation(SshConn &conn);
// session_start_request starts a CHANNEL_REQUEST for the open channel; the
// caller appends the request's own fields and sends it.
void session_start_request(SshConn &conn, const char *request, bool want_reply);
// session_give_window sends a WINDOW_ADJUST that lets the server send
// |bytes| more, and adds them to local_window.
void session_give_window(SshConn &conn, uint32_t bytes);
// session_check_end ends a message whose fields were read with |r|: bytes
// left over are an integrity error.
void session_check_end(SshConn &conn, const Reader &r);
// session_send_word sends a channel message whose body is one word: the
// server's channel number, or the window added by WINDOW_ADJUST.
void session_send_word(SshConn &conn, uint8_t type, uint32_t word);
