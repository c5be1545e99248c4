// packet.h: the SSH binary packet protocol (RFC 4253 section 6) on an
// SshConn: framing message bodies into packets with padding, MAC and
// encryption, decoding received bytes back into bodies, holding application
// packets back during a key exchange, switching keys, and routing messages
// through the connection's dispatch table.
//
// Encoding and decoding work on the connection's Buffers only (output and
// input), so they run without a socket; the functions that say so read from
// or write to SshConn::socket. Failures set SshConn::error_code (SSH_*
// codes); functions that return a type report -1 for a failure.
//
// Message bodies are written to outgoing_packet and read from
// incoming_packet with the Buffer functions (Ssh/buffer.h).
#pragma once

#include <cstdint>

#include "Ssh/conn.h"
#include "Ssh/newkeys.h"

inline constexpr uint8_t SSH_MSG_DISCONNECT = 1;
inline constexpr uint8_t SSH_MSG_IGNORE = 2;
inline constexpr uint8_t SSH_MSG_UNIMPLEMENTED = 3;
inline constexpr uint8_t SSH_MSG_DEBUG = 4;
inline constexpr uint8_t SSH_MSG_KEXINIT = 20;
inline constexpr uint8_t SSH_MSG_NEWKEYS = 21;
// Types below this one are transport messages, never held back.
inline constexpr uint8_t kSshFirstHeldType = 50;

// Disconnect reason codes (RFC 4253 section 11.1) that the client sends.
inline constexpr uint32_t SSH_DISCONNECT_PROTOCOL_ERROR = 2;
inline constexpr uint32_t SSH_DISCONNECT_KEY_EXCHANGE_FAILED = 3;

// OpenSSH accepts packets of up to 256 KiB; a longer length is refused
// before anything is allocated for it.
inline constexpr uint32_t kSshMaxPacketLength = 0x40000;
// Socket reads move at most this much at a time: four full data packets,
// so that a bulk transfer costs one pass of the session loop per four
// packets rather than per packet.
inline constexpr uint32_t kSshReadChunk = 32768;

// packet_set_connection puts the "none" cipher in force in both directions
// and drops the keys in force; the first call also creates the four Buffers
// and empties the held-back queue. Failures set error_code (19 without the
// "none" row, 12 when memory is short).
void packet_set_connection(SshConn &conn);
// packet_close frees the four Buffers and the cipher state. Held-back
// packets and Newkeys stay until the SshConn itself is destroyed.
void packet_close(SshConn &conn);

// packet_set_read_batch makes the waits of a loop that reads with
// packet_read_or_wake end only once |bytes| have arrived (1: any byte; see
// net_set_read_batch). The blocking reads (packet_read, packet_read_socket)
// go back to 1 first, so that a key exchange's small replies never wait on
// a batch set for a stream.
void packet_set_read_batch(SshConn &conn, int32_t bytes);
// packet_shrink_idle gives the four Buffers that grew past their initial
// size back their small storage where that loses nothing: input and
// incoming_packet when no packet is partly received, output and
// outgoing_packet when nothing waits to be sent. For a loop that found
// the connection idle; a transfer grows them again as it needs.
void packet_shrink_idle(SshConn &conn);
// packet_start empties outgoing_packet and writes the five header bytes and
// |type|; the caller appends the body.
void packet_start(SshConn &conn, uint8_t type);
// packet_reserve_payload makes room for |n| payload bytes behind the six
// header bytes of an empty outgoing_packet without committing them, and
// returns where the payload starts (nullptr when refused). The caller fills
// the payload at a known offset, then calls packet_start, appends the fields
// before the payload and reserves the payload's length last, so that the
// reservation covers the bytes already in place.
uint8_t *packet_reserve_payload(SshConn &conn, uint32_t n);
// packet_send encodes outgoing_packet into output, or holds it back when a
// key exchange runs and it is not a transport message (types 1-49). Sending
// a KEXINIT starts holding back; sending a NEWKEYS puts the new send keys in
// force and then encodes the held packets in order. No socket access.
void packet_send(SshConn &conn);
// packet_write_poll writes output to the socket in one call and empties it;
// a short write sets result code 1.
void packet_write_poll(SshConn &conn);
// packet_write_wait writes until output is empty.
void packet_write_wait(SshConn &conn);

// packet_read_poll decodes one packet from input: it returns its type (the
// body unread in incoming_packet and |*seq| its sequence number, when |seq|
// is given), 0 when no whole packet is there, or -1 on a failure or a
// received DISCONNECT. A packet whose padding leaves no message type, and
// one of type 0, are failures (DISCONNECT "Corrupted padlen N on
// conn->input." or "protocol error: rcvd type 0"). A length refused under a
// CBC cipher is reported only after kSshMaxPacketLength bytes from the
// packet's start have been read and dropped, with the code and text it
// has under any other cipher: a failure at once would tell the peer about
// the decrypted length (CVE-2008-5161). IGNORE, DEBUG and
// UNIMPLEMENTED are consumed here and never returned. Under strict key
// exchange (SshConn::strict_kex) any message but KEXINIT, NEWKEYS, types
// 30-49 and DISCONNECT before the first NEWKEYS arrives is a failure with
// result code 11 (the caller's DISCONNECT reports it); each NEWKEYS then
// restarts its direction's sequence number.
int packet_read_poll(SshConn &conn, uint32_t *seq);
// packet_read flushes output, then reads from the socket until a packet is
// decoded. It returns its type, or -1: a failed read, a read time-out
// (read_timeout_ms without a byte) and the connection's deadline passing
// set result code 1.
int packet_read(SshConn &conn, uint32_t *seq);
// packet_read_wait returns how long a blocking read of |conn| may wait
// now, at most |step| ms: less when its read time-out (counted from
// |idle_since|, the tick of the last byte) or its deadline comes sooner;
// 0 when either has run out.
int32_t packet_read_wait(const SshConn &conn, uint32_t idle_since, int32_t step);
// packet_read_expect is packet_read for a packet of |type|; another type
// sends a DISCONNECT. It returns the type read.
int packet_read_expect(SshConn &conn, int type);
// packet_read_socket waits up to |wait_ms| (0: not at all) for the socket or
// the wake object, then appends what the socket holds (at most
// kSshReadChunk bytes; while input is empty and has never grown, at most
// what its storage holds) to input. It returns the count, 0, or -1 when the
// connection is closed or failed.
int32_t packet_read_socket(SshConn &conn, int32_t wait_ms);
// packet_read_or_wake is packet_read_socket for a loop that also serves a
// wake object: it reads first and waits up to |wait_ms| only when nothing
// was there, for the socket or |wake|, whose signal it reports in |*woken|
// (when nothing was read) without clearing it. |wait_first| waits before
// the first read (net_recv_or_wake).
int32_t packet_read_or_wake(SshConn &conn, NetSocket *wake, int32_t wait_ms, bool *woken,
                            bool wait_first = false);
// packet_get_raw returns the unread part of incoming_packet and its length.
const uint8_t *packet_get_raw(SshConn &conn, uint32_t *len);

// packet_disconnect sends a DISCONNECT with reason 2 (protocol error) and the
// formatted text (at most 1023 characters), and flushes it. It sets no
// result code of its own, except 10 when a DISCONNECT was sent before and a
// code is already set.
void packet_disconnect(SshConn &conn, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// packet_send_disconnect is packet_disconnect with a reason of the caller's
// and a text that is not a format.
void packet_send_disconnect(SshConn &conn, uint32_t reason, const char *text);
// packet_integrity_error answers a message that is too short for its fields
// or has bytes left after them: DISCONNECT "Packet integrity error." and
// result code 6.
void packet_integrity_error(SshConn &conn);

// packet_need_rekeying returns 1 when a direction's packet or block count
// calls for new keys, else 0 (always 0 for peers flagged SSH_BUG_NOREKEYING).
int packet_need_rekeying(SshConn &conn);
// set_newkeys puts the pending keys of one direction in force (mode 0
// receiving, 1 sending) and restarts that direction's counters. Without
// pending keys it sets result code 11 and keeps the keys in force.
void set_newkeys(SshConn &conn, int mode);
// kex_take_newkeys hands over the pending keys of |direction| (0
// receiving, 1 sending) and clears the entry, under newkeys_lock; null
// when none are pending.
NewkeysPtr kex_take_newkeys(SshConn &conn, int direction);

// dispatch_init puts |handler| into every slot; dispatch_range into slots
// |from|..|to| (clipped to 0..254); dispatch_set into slot |type| when it is
// 0..254. A null handler empties the slots.
void dispatch_init(SshConn &conn, DispatchFn handler);
void dispatch_range(SshConn &conn, int from, int to, DispatchFn handler);
void dispatch_set(SshConn &conn, int type, DispatchFn handler);
// dispatch_run hands packets to their handlers. Mode 0 reads blocking and
// stops when error_code changes; any other mode decodes only what input
// holds and stops when it is used up. Either stops after a handler has set
// |*done| (when given). A packet it cannot hand on (a failed read, a
// received DISCONNECT, a type without a handler) sends a DISCONNECT and
// sets result code 10 unless a code is set.
void dispatch_run(SshConn &conn, int mode, const int32_t *done, void *ctx);
// dispatch_protocol_error answers a message nobody handles with
// SSH_MSG_UNIMPLEMENTED and flushes it.
void dispatch_protocol_error(SshConn &conn, int type, uint32_t seq, void *ctx);
