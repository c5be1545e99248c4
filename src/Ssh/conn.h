// conn.h: SshConn, the transport state of one SSH or SFTP connection.
//
// The session record of the Ssh and Sftp families embeds one SshConn. Only
// one thread works on it at a time (the caller's thread during Connect, the
// connection's worker afterwards); other threads read error_code and reach
// the connection only by shutting its socket down.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/cipher.h"
#include "Ssh/keyfile.h"
#include "Ssh/newkeys.h"
#include "Ssh/secret.h"
#include "brisklink.h"
#include "net/net.h"

struct NetSocket;
struct Kex;
struct SshConn;
struct SessionQueues;
struct SftpConn;
class AuthAgent;

// kex_free releases the connection's Kex (defined with the key exchange,
// Ssh/kex.h); an SshConn calls it when it goes, so no owner can leak it.
void kex_free(SshConn &conn);

// A dispatch handler receives the message type, its sequence number and the
// context given to dispatch_run; the body is unread in incoming_packet.
using DispatchFn = void (*)(SshConn &conn, int type, uint32_t seq, void *ctx);
inline constexpr int kDispatchSlots = 255;  // message types 0..254

// Largest data packet the session loops build.
inline constexpr uint32_t kSshMaxDataPacket = 32768;

// PacketCounters are the counters of one direction.
struct PacketCounters {
  uint32_t seqnr = 0;    // sequence number of the next packet; restarts only under strict_kex
  uint32_t packets = 0;  // packets since the last key change
  uint64_t blocks = 0;   // cipher blocks since the last key change
};

// HeldPacket is an application packet held back during a key exchange: the
// whole packet under construction, header bytes included.
struct HeldPacket {
  uint8_t type = 0;
  Buffer packet;
};

// RandomPool holds random bytes for packet padding; used bytes are spent.
struct RandomPool {
  uint8_t bytes[4096];
  uint32_t used = sizeof bytes;  // empty until the first padding
};

// ChannelState is where the one channel of a session loop stands.
enum class ChannelState : uint8_t {
  kNone,     // nothing asked for yet
  kOpening,  // CHANNEL_OPEN sent, not yet answered
  kOpen,     // confirmed: the server's channel messages are taken
  kClosed,   // the server refused or closed it
};

// ChannelExit is the end of the remote command: "exit-status" or
// "exit-signal" (RFC 4254 6.10), kept as the server sent them.
struct ChannelExit {
  bool status_seen = false;
  uint32_t status = 0;
  bool signal_seen = false;
  std::string signal;  // the name without "SIG": "KILL", "SEGV"
  bool core_dumped = false;
  std::string message;  // the server's text, possibly empty
  // Once either was seen: tick_count() when it came, or when data came (or
  // window could again) after it. A server that never closes the channel is
  // given up on a grace period after this.
  uint32_t grace_from = 0;

  bool seen() const { return status_seen || signal_seen; }
};

// Identity is one of the caller's keys and the file it was read from
// (empty for a key added from memory), which names it when its passphrase
// is asked for: a key added locked (KeyfileResult::locked) is unlocked
// only once the server accepts it.
struct Identity {
  PrivateKey key;
  std::string path;
};

// SessionSetup is what the session asks the server for once its channel
// is open. Set by the exports while the handle is Idle; the worker reads
// it only after it started.
struct SessionSetup {
  // "exec" of |command| when |exec|, else "shell".
  bool exec = false;
  std::string command = {};
  // A pseudo-terminal of type |term| (its size in SessionControl) when
  // |pty|.
  bool pty = true;
  std::string term = "xterm";
  // "env" requests, in the order set.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Extended data (stderr): 0 counted as read and dropped, 1 delivered
  // with the channel data, 2 queued apart (SessionQueues::err_queue).
  uint8_t stderr_mode = 0;
};

// SessionControl is what the exports hand the running worker. Only the
// worker sends packets: the exports store here and wake it.
struct SessionControl {
  // The terminal's size: columns in the high half, rows in the low one.
  std::atomic<uint64_t> size{uint64_t{80} << 32 | 24};
  // Raised with every change of |size|; the worker compares it with the
  // count it last sent.
  std::atomic<uint32_t> size_changes{0};
};

// KeepAlive is the worker's keep-alive state: "keepalive@openssh.com"
// global requests every |interval_ms| without a packet from the server,
// the session ending once |max_missed| of them went unanswered. The two
// settings are made while the handle is Idle; 0 means off.
struct KeepAlive {
  uint32_t interval_ms = 0;
  uint32_t max_missed = 0;
  uint32_t missed = 0;      // sent since the server's last packet
  uint32_t heard = 0;       // SshConn::packets_received when last looked at
  uint32_t since = 0;       // tick_count() of that packet or of the last request
  bool armed = false;       // the fields above were set by a first look
};

struct SshConn {
  SshConn() = default;
  SshConn(const SshConn &) = delete;
  SshConn &operator=(const SshConn &) = delete;
  ~SshConn() { kex_free(*this); }

  // Set by the owner, which alone opens and closes the socket. A waiting read
  // ends when the socket is shut down.
  void *owner = nullptr;
  // The SFTP state of an Sftp handle's connection, for the channel data
  // handlers; null for the shell.
  SftpConn *sftp = nullptr;
  NetSocket *socket = nullptr;
  NetSocket *wake = nullptr;  // second wait object of packet_read_socket; may be null
  // A blocking packet_read that receives nothing for this long fails with
  // result code 1; 0 waits without limit.
  int32_t read_timeout_ms = 0;
  // Blocking reads fail with result code 1 once it has passed, however the
  // peer trickles its bytes: the login's bound (the owner's Connect
  // time-out, counted from the start of Connect). Not set outside it.
  NetDeadline deadline;
  // The byte queues to the caller threads (the owner's), for the session
  // loops; null during a login that runs without them.
  SessionQueues *queues = nullptr;

  // Guards pending_newkeys between the key exchange and set_newkeys.
  std::mutex newkeys_lock;
  Kex *kex = nullptr;  // owned; released by kex_free

  CipherContext send_context;     // client to server
  CipherContext receive_context;  // server to client
  PacketCounters read_state;
  PacketCounters send_state;

  Buffer input;            // received, not yet decoded
  Buffer output;           // encoded, waiting for the socket
  Buffer outgoing_packet;  // 5 header bytes, type, body
  Buffer incoming_packet;  // after a read: the body, behind the type byte
  // The bytes the socket's waits wait for (packet_set_read_batch).
  int32_t read_batch = 1;

  uint32_t max_packet_size = kSshMaxDataPacket;
  std::deque<HeldPacket> outgoing;  // held back during a key exchange, oldest first

  NewkeysPtr newkeys[2];          // in force: 0 receiving, 1 sending; null before the first NEWKEYS
  NewkeysPtr pending_newkeys[2];  // derived, not yet in force; under newkeys_lock

  uint64_t max_blocks_out = 0;
  uint64_t max_blocks_in = 0;
  uint32_t packlen = 0;      // length of the packet being received; 0 when none
  // A length refused under a CBC cipher is reported only once the bytes of
  // a largest packet have been read (CVE-2008-5161): the bytes still to be
  // dropped, and the refused length. discard_left is 0 when none is.
  uint32_t discard_left = 0;
  uint32_t discard_length = 0;
  uint32_t rekey_limit = 0;  // extra byte limit for new keys; 0 = none
  DispatchFn dispatch[kDispatchSlots] = {};

  // User authentication: the caller's password (not owned; the session record
  // holds it) and the password and password-change requests sent so far.
  const char *password = nullptr;
  int8_t password_attempts = 0;
  // The caller's keys for publickey, in the order added (set only while the
  // handle is Idle; wiped when the connection goes), and the source of the
  // agent's keys (not owned; null when the agent is not used).
  std::vector<Identity> identities;
  AuthAgent *agent = nullptr;

  // The one channel of a session loop (Ssh/session.h). Its numbers are
  // whole 32-bit words (RFC 4254 gives them no sign and no reserved value);
  // whether there is a channel at all is |channel|'s to say.
  ChannelState channel = ChannelState::kNone;
  uint32_t local_id = 0;       // our channel number, sent in the open
  uint32_t remote_id = 0;      // the server's, from the open confirmation
  uint32_t remote_window = 0;  // bytes the server still takes on the channel
  uint32_t local_window = 0;   // bytes the server may still send: granted, not yet received
  int32_t request_state = 0;   // 0 waiting, 1 granted, 2 refused
  // Set once the shell or command on a terminal (or the subsystem) was
  // granted: its input is typed, so it goes out in small pieces.
  bool interactive = false;
  // How the remote command ended, as the server reported it; the session
  // ends with it once the server closed the channel. The worker writes it
  // under exit_lock; other threads read it under the lock too.
  ChannelExit exit;
  std::mutex exit_lock;
  SessionSetup setup;
  SessionControl control;
  uint32_t size_changes_sent = 0;  // control.size_changes when the size last went out
  bool eof_sent = false;           // our CHANNEL_EOF went out
  bool awaiting_reply = false;     // a request that wants a reply was sent and is awaited
  KeepAlive keepalive;
  // Packets decoded since the connection started: any of them shows the
  // server alive (keep-alive).
  uint32_t packets_received = 0;

  std::atomic<uint32_t> error_code{0};  // result code (SSH_*); 0 = none
  uint32_t compat = 0;                  // SSH_BUG_* flags of the peer (Ssh/compat.h)
  bool initialized = false;             // the four Buffers exist
  bool rekeying = false;                // a KEXINIT was sent, its NEWKEYS not yet
  // Both sides offered strict key exchange (kex-strict-c/s-v00@openssh.com)
  // in the first KEXINIT; set by the key exchange and never cleared. Until
  // the first NEWKEYS arrives only key-exchange messages are taken, and each
  // NEWKEYS restarts its direction's sequence number.
  bool strict_kex = false;
  uint8_t protocol = 0;                 // accepted protocol versions; 4 = version 2
  bool in_disconnect = false;           // a DISCONNECT has been sent
  uint8_t extra_pad = 0;                // extra padding for the next packet sent
  RandomPool padding_pool;

  // Identification lines without their line ends; the server's is kept whole
  // because the exchange hash covers it.
  std::string client_version_string;
  std::string server_version_string;
  Bytes exchange_hash;  // of the latest key exchange

  // The server host key's SHA-256 fingerprint ("SHA256:" and unpadded
  // base64), and the one the host expects (empty: any key).
  // host_key_fingerprint is written once, by the first key exchange whose
  // signature verified, before host_key_known is set; other threads read it
  // only after seeing the flag. expected_fingerprint is set before Connect.
  std::string host_key_fingerprint;
  std::atomic<bool> host_key_known{false};
  std::string expected_fingerprint;
  // The key's blob (K_S) as the first exchange received it, written with
  // host_key_fingerprint.
  Bytes host_key_blob;
  // The host's own decision on the key (SshSetHostKeyCheck): set before
  // Connect; |host| is Connect's argument and lives only while Connect
  // runs, which is when the decision is made.
  SshHostKeyCallback host_key_check = nullptr;
  void *host_key_context = nullptr;
  // The host's prompter (SshSetPrompter): set before Connect, called only
  // on Connect's thread.
  SshPromptCallback prompter = nullptr;
  void *prompter_context = nullptr;
  const char *host = nullptr;
  uint16_t port = 0;
  // The pin or the host refused the server's key (or a re-key showed
  // another one): the refusal Sftp reports with a code of its own.
  bool host_key_refused = false;

  // What the server told during user authentication (RFC 8308's
  // "server-sig-algs", its banners) and the methods that succeeded, in
  // order ("password", "publickey,password"). Written by the login's
  // thread before auth_known is set; other threads read them only after
  // seeing it. server_sig_algs is empty when the server sent none.
  std::string server_sig_algs;
  uint8_t ext_info_seen = 0;  // EXT_INFO messages taken so far
  std::string banner;
  std::string auth_methods;
  // The methods the server's latest USERAUTH_FAILURE named as able to
  // continue, as it sent them; empty when it sent none.
  std::string auth_offered;
  std::atomic<bool> auth_known{false};
};

// conn_fail records |code| as the reason the connection stops unless one is
// recorded already: the first reason is the one reported (a Break or Close
// sets its code from another thread before the worker's own read fails).
inline void conn_fail(SshConn &conn, uint32_t code) {
  uint32_t none = 0;
  conn.error_code.compare_exchange_strong(none, code);
}
