/* brisklink.h: the public C interface of Brisklink.
 *
 * Four families of flat functions give a host program client connections:
 * Raw (a plain TCP byte stream), Telnet, Ssh (an interactive SSH-2 shell) and
 * Sftp (SFTP version 3 file operations). Each connection is a handle returned
 * by the family's Create function; the handle belongs to the library from
 * Create until Close, and must not be used after Close returns. Calls still
 * running on other threads when Close comes return soon (a Wait with 0),
 * and the handle's memory goes only once they and the handle's worker have
 * let go of it.
 *
 * Results are 32-bit integers. Connect returns 0 or a result code of its
 * family; the byte functions return counts, or a result code negated. The
 * ErrorText functions turn codes into English text. No function throws, and
 * every buffer the host passes is used during the call only. */
#ifndef BRISKLINK_H
#define BRISKLINK_H

#include <stdint.h>

#if defined(_WIN32)
#define BRISKLINK_CALL __stdcall
#else
#define BRISKLINK_CALL
#endif

#if defined(BRISKLINK_BUILDING)
#define BRISKLINK_API __attribute__((visibility("default")))
#else
#define BRISKLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles: the address of the library's record behind a connection. */
typedef struct RawSession RawSession;
typedef struct TelnetSession TelnetSession;
typedef struct SshSession SshSession;
typedef struct SftpSession SftpSession;

/* Wait time-out that never expires. */
#define BRISKLINK_INFINITE 0xFFFFFFFFu

/* Result codes of the Raw and Telnet families. Connect returns them; the
 * byte functions return them negated (-7 for wrong parameter). */
enum {
  RAW_OK = 0,
  RAW_CONNECTION_BROKEN = 1,
  RAW_PERMISSION_DENIED = 2,
  RAW_BAD_AUTH_MESSAGE = 3,
  RAW_USER_BREAK = 4,
  RAW_CANT_INIT = 5,
  RAW_ALREADY_OPEN = 6,
  RAW_WRONG_PARAMETER = 7,
  RAW_NO_RESOURCE = 8,
  RAW_CANT_CONNECT = 9,
  RAW_NOT_LOADED = 10
};

/* Result codes of the Ssh family. */
enum {
  SSH_OK = 0,
  SSH_CONNECTION_LOST = 1,
  SSH_CHANNEL_FAILURE = 2,
  SSH_VERSION_NOT_SUPPORTED = 3,
  SSH_UNKNOWN_VERSION = 4,
  SSH_AUTH_DENIED = 5,
  SSH_PACKET_INTEGRITY = 6,
  SSH_INTERNAL_AUTH_ERROR = 7,
  SSH_PERMISSION_DENIED = 8,
  SSH_BAD_AUTH_MESSAGE = 9,
  SSH_ABNORMAL_DISCONNECT = 10,
  SSH_KEY_FAILURE = 11,
  SSH_OUT_OF_MEMORY = 12,
  SSH_PADDING_ERROR = 13,
  SSH_CLOSED_BY_REMOTE = 14,
  SSH_COMPRESSION_ERROR = 15,
  SSH_USER_BREAK = 16,
  SSH_WRONG_PARAMETER = 17,
  SSH_CANT_RESOLVE = 18,
  SSH_NO_CIPHER = 19,
  SSH_NO_COMPRESSION = 20,
  SSH_CANT_INIT = 21,
  SSH_ALREADY_OPEN = 22,
  SSH_NO_RESOURCE = 23,
  SSH_NOT_LOADED = 24,
  SSH_CANT_CONNECT = 25,
  /* The add-identity calls: the file cannot be read (missing, not a
   * regular file, larger than 64 KiB); not one private key in a format the
   * library reads (a public key, truncated, garbage); the passphrase is
   * wrong, or missing for an encrypted key (unless a prompter was set
   * first and the key's public half is readable: SshAddIdentity); a key
   * type, size or cipher the library does not use. */
  SSH_KEY_UNREADABLE = 26,
  SSH_KEY_BAD_FORMAT = 27,
  SSH_KEY_BAD_PASSPHRASE = 28,
  SSH_KEY_UNSUPPORTED = 29,
  /* The login: no method the server offers accepted the user (no key was
   * accepted and no password refused, the prompter's cancels included:
   * SSH_PERMISSION_DENIED is a refused password, in a password request or
   * a keyboard-interactive round); the server ended the login for too many
   * failed attempts. */
  SSH_NO_AUTH_METHOD = 30,
  SSH_TOO_MANY_AUTH_FAILURES = 31,
  /* The session: a Write after SshSendEof; the remote command was ended
   * by a signal (SshExitStatus); it has not reported its end yet
   * (SshExitStatus, SshExitSignal). */
  SSH_SEND_CLOSED = 32,
  SSH_EXIT_SIGNAL = 33,
  SSH_NO_EXIT_STATUS = 34
};

/* Result codes of the Sftp family (it has no text export). */
enum {
  SFTP_OK = 0,
  SFTP_EOF = 1,
  SFTP_NO_SUCH_FILE = 2,
  SFTP_PERMISSION_DENIED = 3,
  SFTP_FAILURE = 4,
  SFTP_BAD_MESSAGE = 5,
  SFTP_NO_CONNECTION = 6,
  SFTP_CONNECTION_LOST = 7,
  SFTP_OP_UNSUPPORTED = 8,
  SFTP_TIMEOUT = 9,
  SFTP_USER_BREAK = 10,
  SFTP_WRONG_BUFFER_SIZE = 11,
  SFTP_CANT_CREATE_FILE = 12,
  SFTP_CANT_OPEN_FILE = 13,
  SFTP_WRITE_ERROR = 14,
  SFTP_NOT_LOADED = 15,
  SFTP_WRONG_PARAMETER = 16,
  SFTP_ALREADY_OPEN = 17,
  SFTP_NO_RESOURCE = 18,
  SFTP_CANT_CONNECT = 19,
  SFTP_CANT_LOGIN = 20,
  SFTP_HOST_KEY_REFUSED = 21,
  /* As SSH_KEY_UNREADABLE to SSH_TOO_MANY_AUTH_FAILURES (SFTP_CANT_LOGIN is
   * a refused password). */
  SFTP_KEY_UNREADABLE = 22,
  SFTP_KEY_BAD_FORMAT = 23,
  SFTP_KEY_BAD_PASSPHRASE = 24,
  SFTP_KEY_UNSUPPORTED = 25,
  SFTP_NO_AUTH_METHOD = 26,
  SFTP_TOO_MANY_AUTH_FAILURES = 27
};

/* ---- Raw: a plain TCP byte stream ------------------------------------- */

/* RawCreate allocates a handle in the Idle state. It returns NULL when
 * memory is short. */
BRISKLINK_API RawSession *BRISKLINK_CALL RawCreate(void);

/* RawConnect resolves |host| and opens a TCP connection to |port| (0 means
 * 1000) within |timeout_ms| (0 or less means 120000), then starts the worker
 * that serves the handle. With a |user|, the worker types it, and the
 * |password| if one is given, each followed by a line feed, when the peer's
 * output shows "login" and "pass" or after fixed delays. User and password
 * are cut to 63 characters. It returns 0, or a RAW_* code: 7 for a NULL
 * handle, 6 when the handle is not Idle, 8 when a resource could not be had,
 * 9 when the host cannot be resolved or reached, 4 when RawBreak cancelled
 * the connect. A handle whose Connect failed can only be closed. */
BRISKLINK_API int32_t BRISKLINK_CALL RawConnect(RawSession *handle, const char *host, int32_t port,
                                                const char *user, const char *password,
                                                int32_t timeout_ms);

/* RawWait waits up to |timeout_ms| (BRISKLINK_INFINITE for no limit) for
 * data to arrive, or for a whole line when |line| is non-zero, or for the
 * connection to end. It returns 1 when that happened and the handle still
 * serves reads, else 0. */
BRISKLINK_API int32_t BRISKLINK_CALL RawWait(RawSession *handle, uint32_t timeout_ms, int32_t line);

/* RawReadCount returns the number of received bytes not yet read, or a
 * negated code. When |line_length| is given, it receives the length of the
 * first line including its line feed, or 0 when no whole line is queued. */
BRISKLINK_API int32_t BRISKLINK_CALL RawReadCount(RawSession *handle, int32_t *line_length);

/* RawWriteCount returns the number of written bytes not yet sent, or a
 * negated code. */
BRISKLINK_API int32_t BRISKLINK_CALL RawWriteCount(RawSession *handle);

/* RawRead copies up to |size| received bytes into |buffer| and returns their
 * number; 0 when none is queued yet. After the connection ended it returns
 * the bytes still queued, then -1; -4 after a user break. It never waits for
 * the network. */
BRISKLINK_API int32_t BRISKLINK_CALL RawRead(RawSession *handle, void *buffer, int32_t size);

/* RawWrite queues |length| bytes for sending and returns |length|, or a
 * negated code: -7 for bad arguments or when the block would take the queue
 * of written bytes not yet sent past its limit of 10 MiB, -1 when the handle
 * is not connected, -4 after a user break. It never waits for the network,
 * and a block is queued whole or not at all. */
BRISKLINK_API int32_t BRISKLINK_CALL RawWrite(RawSession *handle, const void *data, int32_t length);

/* RawIsConnected returns 1 while the connection runs and was not broken. */
BRISKLINK_API int32_t BRISKLINK_CALL RawIsConnected(RawSession *handle);

/* RawBreak cancels a connect in progress or ends a running connection. */
BRISKLINK_API void BRISKLINK_CALL RawBreak(RawSession *handle);

/* RawClose ends the connection and releases the handle. It returns at
 * once, 1, or 0 for NULL; the memory goes once the worker and the calls
 * still running on the handle have let go of it. */
BRISKLINK_API int32_t BRISKLINK_CALL RawClose(RawSession *handle);

/* RawErrorText writes the text of a Raw/Telnet result |code| into |buffer|
 * (cut to |size| - 1 characters, always terminated) and returns its length;
 * 0 when |size| is below 1. |handle| is not looked at. */
BRISKLINK_API int32_t BRISKLINK_CALL RawErrorText(RawSession *handle, int32_t code, char *buffer,
                                                  int32_t size);

/* ---- Telnet: the Raw functions with Telnet option negotiation ---------- */
/* Same contracts as the Raw functions; the default port is 23, the prompts
 * are found in the data after Telnet processing (any case of the first
 * letter), and while the server refuses to suppress go-ahead written bytes
 * go out in whole lines. */

BRISKLINK_API TelnetSession *BRISKLINK_CALL TelnetCreate(void);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetConnect(TelnetSession *handle, const char *host,
                                                   int32_t port, const char *user,
                                                   const char *password, int32_t timeout_ms);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetWait(TelnetSession *handle, uint32_t timeout_ms,
                                                int32_t line);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetReadCount(TelnetSession *handle, int32_t *line_length);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetWriteCount(TelnetSession *handle);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetRead(TelnetSession *handle, void *buffer, int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetWrite(TelnetSession *handle, const void *data,
                                                 int32_t length);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetIsConnected(TelnetSession *handle);
BRISKLINK_API void BRISKLINK_CALL TelnetBreak(TelnetSession *handle);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetClose(TelnetSession *handle);
BRISKLINK_API int32_t BRISKLINK_CALL TelnetErrorText(TelnetSession *handle, int32_t code,
                                                     char *buffer, int32_t size);

/* ---- Ssh ---------------------------------------------------------------- */

/* SshCreate returns a new, unconnected handle, or NULL when memory is short. */
BRISKLINK_API SshSession *BRISKLINK_CALL SshCreate(void);

/* SshConnect resolves |host|, connects to |port| (0 means 22) and logs in
 * on the caller's thread: identification exchange, key exchange and
 * password authentication for |user|, then starts the worker, which opens a
 * shell on an "xterm" 80x24 terminal (or what SshSetCommand, SshSetTerminal
 * and SshSetEnv asked for). |timeout_ms| (0 or less means 120000)
 * is a deadline for all of it, counted from the call: resolution, the TCP
 * connect, the identification and key exchanges and authentication share
 * it, however slowly the server sends its bytes; when it passes, a name
 * lookup still running fails with 18, a TCP connect with 25, the login
 * with 1. The added identities and the agent (SshAddIdentity, SshUseAgent)
 * are tried before the password. With a prompter (SshSetPrompter) and a
 * NULL |password|, the prompter is asked for the password when the server
 * takes one (its time does not count toward |timeout_ms|). When |user| is
 * NULL, or |password| is NULL on a handle with neither identities, the
 * agent nor a prompter (with one of them a NULL password means no password
 * or the prompter's), Connect returns 0 once the
 * key exchange is done and the host key accepted (SshSetHostKeyCheck), and
 * the worker asks for what is missing in the byte stream: it shows "login:" (the typed name is echoed) and "password:"
 * (not echoed), each answered by a line the host writes, then logs in
 * within |timeout_ms| of the last answer (a refusal, or that time running
 * out, stops the session with 5; no method accepted with 30, the server's
 * attempt limit with 31). User name and password are taken whole
 * up to 255 bytes. It returns 0, or an SSH_* code: 17 for a
 * NULL handle, a port out of range, an over-long user name or password; 22 when the handle
 * is not Idle; 23 when a resource could not be had; 18 when the host cannot
 * be resolved (or Close came meanwhile; errno is then 0); 25 when it cannot
 * be reached (errno then says why, on the calling thread: ECONNREFUSED,
 * EHOSTUNREACH, ENETUNREACH, ETIMEDOUT when the deadline passed...); 16
 * when SshBreak or SshClose ended the connect or the login; 8 when the
 * server refused the password (it is sent once); 30 when no method was
 * accepted and no password refused; 31 when the server ended the login
 * for too many failed attempts; 19 when no cipher or MAC
 * is common to both sides; 11 when no key-exchange method or host-key
 * algorithm is, or the host key failed its check (SshExpectHostKey,
 * SshSetHostKeyCheck); otherwise the code the
 * login stopped with. A handle whose Connect failed can only be closed. */
BRISKLINK_API int32_t BRISKLINK_CALL SshConnect(SshSession *handle, const char *host, int32_t port,
                                                const char *user, const char *password,
                                                int32_t timeout_ms);

/* SshWait waits up to |timeout_ms| (negative for no limit) for data to
 * arrive (on either stream when stderr is kept apart: SshSetStderr), or for
 * a whole line of SshRead's stream when |line| is non-zero, or for the
 * session to stop. It returns 1 when the data or line came and the session still
 * runs (or, for data, bytes it received before it stopped are still
 * queued), else 0. */
BRISKLINK_API int32_t BRISKLINK_CALL SshWait(SshSession *handle, int32_t timeout_ms, int32_t line);

/* SshReadCount returns the number of received bytes not yet read, or a
 * negated code: -17 for NULL, -1 when the handle is not connected, the
 * negated code that stopped the session once nothing is left to read. When
 * |line_length| is given, it receives the length of the first line
 * including its line feed, or 0 when no whole line is queued. */
BRISKLINK_API int32_t BRISKLINK_CALL SshReadCount(SshSession *handle, int32_t *line_length);

/* SshWriteCount returns the number of written bytes the worker has not yet
 * taken, or a negated code. */
BRISKLINK_API int32_t BRISKLINK_CALL SshWriteCount(SshSession *handle);

/* SshRead copies up to |size| received bytes into |buffer| and returns
 * their number; 0 when none is queued yet. Bytes the server sent before the
 * session stopped are delivered first; then it returns the negated code
 * that stopped it (3 for a shell that ran `exit 3`, 14 when the server
 * closed the channel after `exit 0` or without a status, 137 for a shell
 * killed by SIGKILL, 16 after SshBreak), and -1 once the worker has ended.
 * It never waits for the network.
 *
 * A session whose remote shell ended stops once the server closed the
 * channel, so all the output the shell wrote is read first, however slowly
 * the host reads it. Its code is the shell's exit status (above 0x7FFFFFFF:
 * 0x7FFFFFFF), 14 for status 0 or none, or, when the server reports a
 * signal ("exit-signal"), 128 + the signal's Linux number as a shell would
 * report it: HUP 129, INT 130, QUIT 131, ILL 132, ABRT 134, FPE 136, KILL
 * 137, USR1 138, SEGV 139, USR2 140, PIPE 141, ALRM 142, TERM 143; 128 for
 * a signal of another name. A server that never closes the channel is given
 * up on 2 s after the status when nothing more arrived in that time while
 * it could have sent. A server whose channel messages break the protocol
 * (malformed, for a channel that is not open, more data than the window
 * granted) stops the session with 6. */
BRISKLINK_API int32_t BRISKLINK_CALL SshRead(SshSession *handle, void *buffer, int32_t size);

/* SshWrite queues |length| bytes for the shell or command and returns
 * |length|, or a negated code: -17 for bad arguments or when the block
 * would take the queue past its limit of 10 MiB, -1 when the handle is not
 * connected, -32 after SshSendEof, the negated code that stopped the
 * session. A block is queued whole or not at
 * all. While the server is slow to take output, a Write may wait for the
 * worker. */
BRISKLINK_API int32_t BRISKLINK_CALL SshWrite(SshSession *handle, const void *data, int32_t length);

/* ---- Ssh: the session --------------------------------------------------
 * By default the worker opens a shell on an "xterm" 80x24 pseudo-terminal.
 * The calls below change that before SshConnect (on an Idle handle; 22
 * otherwise), or act on the running session. None of them sends a packet
 * itself: the worker does. */

/* SshSetCommand runs |command| (at most 32768 bytes, passed to the server
 * as it is) through an "exec" request instead of the shell; NULL restores
 * the shell. The command's exit status ends the session as the shell's
 * does (SshRead), and SshExitStatus reports it. It returns 0; 17 for a
 * NULL handle or a longer command; 22 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetCommand(SshSession *handle, const char *command);

/* SshSetTerminal sets the pseudo-terminal's type (the remote TERM, 1 to
 * 255 bytes) and size in characters (|columns| and |rows| 1 to 65535);
 * |term| NULL asks for no terminal at all: the shell or command then runs
 * on pipes (binary-exact, no echo, no line-end conversion), and the size is
 * only stored. A refused terminal ends the session with 2. It returns 0;
 * 17 for a NULL handle, an empty or longer type or a size out of range; 22
 * when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetTerminal(SshSession *handle, const char *term,
                                                    int32_t columns, int32_t rows);

/* SshResize sets the terminal's size (|columns| and |rows| 1 to 65535).
 * On a connected session with a terminal the worker tells the server
 * ("window-change", no answer wanted) soon after the call; before the
 * terminal was granted, or without one, the size is only stored, and a
 * terminal asked for later gets it. It returns 0; 17 for a NULL handle or
 * a size out of range. Any thread, at any time until SshClose. */
BRISKLINK_API int32_t BRISKLINK_CALL SshResize(SshSession *handle, int32_t columns, int32_t rows);

/* SshSetEnv asks the server to set the variable |name| (1 to 255 bytes,
 * no "=") to |value| (at most 4096 bytes) for the shell or command ("env",
 * sent after the terminal and before the shell or command, no answer
 * wanted); setting a name again replaces its value, NULL removes it. Up to
 * 64 variables. Servers take only the names they are configured to (sshd:
 * AcceptEnv); one they refuse is left out and the session goes on. It
 * returns 0; 17 for a NULL handle or name, a name or value out of bounds or
 * a 65th variable; 22 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetEnv(SshSession *handle, const char *name,
                                               const char *value);

/* SshSetStderr chooses what becomes of the command's standard error (the
 * server's extended data): |mode| 0 drops it (the default), 1 merges it
 * into the stream SshRead reads, in the order it arrived, 2 keeps it apart
 * for SshReadStderr. A server sends only as much as the session's window
 * (1 MiB) holds until the host reads: in mode 2 the window is given back
 * for stderr bytes only as SshReadStderr takes them, so a host that reads
 * neither stream, or leaves one unread, stalls the command once 1 MiB is
 * waiting, and never holds more than that. It returns 0; 17 for a NULL
 * handle or another mode; 22 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetStderr(SshSession *handle, int32_t mode);

/* SshReadStderr is SshRead for the standard error kept apart (mode 2 of
 * SshSetStderr; otherwise nothing is ever queued for it): the same
 * results, and stderr bytes received before the session stopped are
 * delivered before the stop code. SshWait with |line| 0 returns for bytes
 * in either stream; line waits and SshReadCount are for SshRead's stream
 * alone. */
BRISKLINK_API int32_t BRISKLINK_CALL SshReadStderr(SshSession *handle, void *buffer, int32_t size);

/* SshSendEof ends the host's input to the shell or command: the worker
 * sends the channel's end of file once every byte written before went out
 * (within the server's window), and a Write after it returns -32. The
 * server's output still arrives and is read as before. A second call
 * returns 0 too. Like SshWrite it may wait for the worker while the server
 * is slow to take output. It returns 0; 17 for a NULL handle; 1 when the handle is
 * not connected; the code that stopped the session. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSendEof(SshSession *handle);

/* SshExitStatus returns how the remote shell or command ended, as the
 * server reported it: its exit status (0 to 0x7FFFFFFF; a larger one is
 * 0x7FFFFFFF) once the server sent it ("exit-status"); -33 when it was
 * ended by a signal ("exit-signal"), whose name without "SIG" ("KILL",
 * "SEGV", at most 64 bytes as the server sent it) is written to |signal|,
 * cut to |size| - 1 bytes and terminated (|signal| may be NULL); -34 while
 * neither came; -17 for a NULL handle. |signal| is the empty text unless
 * the result is -33. The result is final once the session stopped (the
 * server closed the channel); the server may report the end before its
 * last output. Any thread, also after the session ended, until SshClose. */
BRISKLINK_API int32_t BRISKLINK_CALL SshExitStatus(SshSession *handle, char *signal, int32_t size);

/* SshExitSignal gives the rest of an "exit-signal": it writes the server's
 * message (often empty; kept up to 1024 bytes) to |message|, cut to
 * |size| - 1 bytes and terminated (may be NULL), and returns 1 when the
 * server reported a core dump, 0 when not; -34 (|message| empty) while no
 * signal was reported, also when the command ended with a status; -17 for
 * a NULL handle. As SshExitStatus for threads and when it is final. */
BRISKLINK_API int32_t BRISKLINK_CALL SshExitSignal(SshSession *handle, char *message, int32_t size);

/* SshSetKeepAlive makes the worker send a "keepalive@openssh.com" global
 * request (answer wanted) whenever |seconds| (1 to 86400; 0 turns it off,
 * the default) passed without a packet from the server. Any packet counts
 * as the server's answer, a refusal of the request included. After
 * |max_missed| (1 to 1000) requests in a row went unanswered, |seconds|
 * after the last of them, the session stops with 1 as a lost connection:
 * a server that fell silent is given up on (max_missed + 1) * seconds
 * after its last packet. Nothing is sent during a key exchange, whose time
 * counts all the same. It returns 0; 17 for a NULL handle or values out of
 * range; 22 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetKeepAlive(SshSession *handle, int32_t seconds,
                                                     int32_t max_missed);

/* SshHostKeyFingerprint writes the server host key's SHA-256 fingerprint
 * as OpenSSH prints it ("SHA256:" and unpadded base64) into |buffer|, cut to
 * |size| - 1 characters and terminated, and returns its length; -17 for
 * NULL arguments, -18 while no key exchange has completed. */
BRISKLINK_API int32_t BRISKLINK_CALL SshHostKeyFingerprint(SshSession *handle, char *buffer,
                                                           int32_t size);

/* SshExpectHostKey, called before SshConnect, pins the server's host key:
 * a server whose key has another fingerprint is refused with 11 before any
 * authentication message is sent. A fingerprint names no key type: to pin
 * one key of a server that holds several, put that key's type first in the
 * host-key list (SshSetMethods with BRISKLINK_METHOD_HOSTKEY; the default
 * list asks for RSA, then DSA), which the server then presents. It returns 0; 17 for NULL or a text that is not such a
 * fingerprint; 22 when the handle is no longer Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshExpectHostKey(SshSession *handle, const char *fingerprint);

/* SshHostKeyCallback is the host's decision on the server's host key
 * (SshSetHostKeyCheck, SftpSetHostKeyCheck). It gets the |host| and |port|
 * given to Connect (the default port for 0), the key's algorithm as its
 * blob names it ("ssh-ed25519", "ssh-rsa" also when the key signs with
 * rsa-sha2-512, "ecdsa-sha2-nistp256"), the public-key blob itself (|key|,
 * |key_length| bytes, as a known_hosts line carries it in base64) and its
 * SHA-256 fingerprint as SshHostKeyFingerprint gives it and `ssh-keygen -lf`
 * prints it. The texts and the blob are valid only during the call. It
 * returns BRISKLINK_HOSTKEY_ACCEPT to go on; any other value refuses the
 * key. */
typedef int32_t(BRISKLINK_CALL *SshHostKeyCallback)(void *context, const char *host, int32_t port,
                                                    const char *algorithm, const void *key,
                                                    int32_t key_length, const char *fingerprint);
#define BRISKLINK_HOSTKEY_REFUSE 0
#define BRISKLINK_HOSTKEY_ACCEPT 1

/* SshSetHostKeyCheck, called before SshConnect, installs |proc| (NULL
 * removes it) with |context| as the host's check of the server's host key.
 * It is called once per connection, on the thread that called SshConnect,
 * after the first key exchange has verified the server's signature and
 * before any authentication message (the user name included) is sent; in
 * the mode where the worker asks for the user or password in the byte
 * stream, too, before Connect returns. It runs beside SshExpectHostKey:
 * a key the pin refuses never reaches it, and both must accept. A refusal
 * ends Connect with 11 (a DISCONNECT tells the server why) and nothing of
 * the credentials is sent. Re-keys only compare the key with the one
 * decided on: another one ends the session with 11 without a call. No
 * library lock is held while it runs, and the time it takes does not count
 * toward Connect's time-out. On the same handle it may call
 * SshHostKeyFingerprint, SshMethod, SshErrorText and SshBreak (Connect
 * then returns 16), nothing else: no call that waits for the login, nor
 * SshClose. It returns 0; 17 for a NULL handle; 22 when the handle is no
 * longer Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetHostKeyCheck(SshSession *handle, SshHostKeyCallback proc,
                                                        void *context);

/* Kinds of method list for SshSetMethods, SftpSetMethods, SshMethod and
 * SftpMethod. Cipher and MAC lists apply to both directions. The
 * authentication methods are only read back (SshMethod, SftpMethod). */
#define BRISKLINK_METHOD_KEX 1
#define BRISKLINK_METHOD_HOSTKEY 2
#define BRISKLINK_METHOD_CIPHER 3
#define BRISKLINK_METHOD_MAC 4
#define BRISKLINK_METHOD_AUTH 5

/* Recommended method lists: the modern algorithms first, then the ones a
 * handle offers by default, so that one setting reaches current servers
 * (which dropped finite-field Diffie-Hellman, DSA and "ssh-rsa") as well as
 * old ones. Among the older names, counter mode and SHA-2 come before CBC
 * and SHA-1. */
#define BRISKLINK_MODERN_KEX                                                                \
  "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"   \
  "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"         \
  "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1"
#define BRISKLINK_MODERN_HOSTKEY                                                            \
  "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"   \
  "rsa-sha2-256,ssh-rsa,ssh-dss"
#define BRISKLINK_MODERN_CIPHER                                                             \
  "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,"            \
  "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,aes192-cbc,aes128-cbc,"                      \
  "rijndael-cbc@lysator.liu.se,3des-cbc,blowfish-cbc,cast128-cbc,arcfour"
#define BRISKLINK_MODERN_MAC                                                                \
  "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,"  \
  "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5,hmac-md5-96,hmac-ripemd160," \
  "hmac-ripemd160@openssh.com"

/* SshSetMethods, called before SshConnect, sets the handle's list of
 * |kind| (BRISKLINK_METHOD_*) to |list|: comma-separated algorithm names the
 * library knows, most preferred first, such as BRISKLINK_MODERN_KEX. NULL
 * restores the default list. Names the library knows but the process cannot
 * run (an OpenSSL provider is missing) are left out of the offer. It returns
 * 0; 17 for a NULL handle, an unknown kind, an empty list or an empty or
 * unknown name, and the list stays as it was; 22 when the handle is no
 * longer Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetMethods(SshSession *handle, int32_t kind,
                                                   const char *list);

/* SshMethod writes the name the first key exchange chose for |kind| in the
 * client-to-server direction into |buffer|, cut to |size| - 1 characters
 * and terminated, and returns its length (0 for the MAC under a cipher that
 * authenticates its packets itself); -17 for a NULL handle or buffer or an
 * unknown kind, -18 while no key exchange has completed. For
 * BRISKLINK_METHOD_AUTH it writes the user-authentication methods that
 * succeeded, in order and comma-separated ("password"; with a server that
 * asks for several, each that it accepted), or "" when none did; -18 until
 * the login has ended (where the worker asks for the credentials in the
 * byte stream, that is after Connect returned). */
BRISKLINK_API int32_t BRISKLINK_CALL SshMethod(SshSession *handle, int32_t kind, char *buffer,
                                               int32_t size);

/* SshServerMethods tells what the server offered, so that a host can say
 * why a Connect failed: it writes the server's list of |kind|
 * (comma-separated, as its first KEXINIT sent it; for the cipher and the
 * MAC the client-to-server list; the key-exchange list may hold
 * pseudo-methods such as "ext-info-s") into |buffer|, cut to |size| - 1
 * characters and terminated, and returns its length. The lists are there
 * once the server's KEXINIT came, also when Connect then failed because
 * nothing matched (19, 11). For BRISKLINK_METHOD_AUTH it writes the
 * methods the server's latest refusal named as able to continue
 * ("publickey,password"), "" when it refused nothing, once the login has
 * ended, also after a refused login (8, 30, 31). It returns -17 for a NULL
 * handle or buffer or an unknown kind, -18 while nothing of that kind has
 * come. Any thread once Connect returned, until SshClose. */
BRISKLINK_API int32_t BRISKLINK_CALL SshServerMethods(SshSession *handle, int32_t kind,
                                                      char *buffer, int32_t size);

/* SshBanner writes the server's authentication banner (its
 * USERAUTH_BANNER texts, joined; the first 8192 bytes kept, NUL bytes left
 * out, as the server sent it: control characters included, so a host
 * that shows it escapes them) into |buffer|, cut to |size| - 1 characters
 * and terminated, and returns its length, 0 when the server sent none; -17
 * for NULL arguments, -18 until the login has ended (as for SshMethod). It
 * may be read after a refused login too. */
BRISKLINK_API int32_t BRISKLINK_CALL SshBanner(SshSession *handle, char *buffer, int32_t size);

/* SshAddIdentity, called before SshConnect, adds a private key for
 * public-key authentication: |length| bytes of a key file at |key|, or with
 * SshAddIdentityFile the file at |path| (a regular file of at most 64 KiB).
 * Formats: OpenSSH's own (as ssh-keygen writes by default; encrypted with
 * bcrypt_pbkdf and aes256-ctr, aes256-cbc or aes256-gcm@openssh.com), PEM
 * PKCS #1 RSA and SEC 1 EC (also with "Proc-Type: 4,ENCRYPTED"), PKCS #8
 * plain and encrypted. Types: ssh-ed25519, ecdsa-sha2-nistp256/384/521, RSA
 * (1024 to 16384 bits), ssh-dss. |passphrase| (NULL: none) decrypts an
 * encrypted key. The key is read at once and held by the handle until it
 * is released (then wiped); nothing else of the file or passphrase is kept.
 * A handle may hold several identities; the login offers them in the order
 * added, before the agent's keys. It returns 0; 17 for NULL arguments; 22
 * when the handle is not Idle; 23 when memory is short; 26 when the file
 * cannot be read; 27 when it is not one private key in a format read here
 * (a public key, truncated, garbage); 28 for a wrong passphrase, or none
 * for an encrypted key; 29 for a key type, size or cipher not supported.
 * With a prompter set BEFORE this call (SshSetPrompter), a NULL
 * |passphrase| on an encrypted key in OpenSSH's format, whose public half
 * is readable without it, returns 0 and keeps the key locked: the login
 * offers its public half and asks the prompter for the passphrase only
 * once the server accepts it (a key it does not know costs no question).
 * The PEM and PKCS #8 forms encrypt the public half too and still need
 * their passphrase here (28 without). */
BRISKLINK_API int32_t BRISKLINK_CALL SshAddIdentity(SshSession *handle, const void *key,
                                                    int32_t length, const char *passphrase);
BRISKLINK_API int32_t BRISKLINK_CALL SshAddIdentityFile(SshSession *handle, const char *path,
                                                        const char *passphrase);

/* SshUseAgent, called before SshConnect, lets the login use the keys of
 * the SSH agent listening on the Unix socket |socket| (NULL: the one
 * $SSH_AUTH_SOCK names at this call; "": no agent, the default). The
 * agent's keys are offered after the added identities, each key once; an
 * agent that is missing, dies or refuses to sign leaves the next key or
 * method to be tried, within Connect's deadline. It returns 0, 17 for a
 * NULL handle, 22 when the handle is not Idle, 23 when memory is short.
 *
 * The login tries, as the server's list of methods allows: "none", then
 * "publickey" with each key (asked without a signature first; signed only
 * once the server accepts the key; RSA keys sign with rsa-sha2-512 or
 * rsa-sha2-256 as the server's "server-sig-algs" lists them, ssh-rsa when
 * it lists neither or sends no such list), then "keyboard-interactive"
 * (RFC 4256, one request, at most 8 rounds of at most 16 prompts), then
 * the password. Keyboard-interactive is tried only with a prompter
 * (SshSetPrompter) or a password: a round of exactly one prompt that is
 * not echoed is answered with Connect's password, rounds without prompts
 * with nothing, and any other round goes to the prompter; without one the
 * method is given up, nothing of the round answered. The password leaves
 * at most once per connection, in a keyboard-interactive round or a
 * password request: refused in one, it is not sent in the other. A
 * server asking for several methods (publickey and then password) gets
 * them in turn. With an identity or the agent set, a NULL password means
 * no password (the prompter's, with one): Connect logs in itself and the
 * worker prompts for nothing.
 * A login that ends without any method accepted fails with 30 (8 when the
 * server refused the password, in either method), one the server ends for
 * too many failed attempts with 31. */
BRISKLINK_API int32_t BRISKLINK_CALL SshUseAgent(SshSession *handle, const char *socket);

/* SshPromptCallback asks the host for what the login needs from a person
 * (SshSetPrompter, SftpSetPrompter). |kind| says what is asked:
 * BRISKLINK_PROMPT_KEYBOARD for a keyboard-interactive round (RFC 4256:
 * |name| and |instruction| as the server sent them, either possibly
 * empty), BRISKLINK_PROMPT_PASSWORD for the password when Connect was given
 * none (|name| is the user), BRISKLINK_PROMPT_PASSPHRASE for the
 * passphrase of an added encrypted key the server has accepted (|name| is
 * the key file's path, or "" for a key added from memory; |instruction| is
 * the key's comment, or "", as for OpenSSH's format, which keeps the
 * comment in the encrypted part). |count| prompts (1 to 16) come in
 * |prompts|, each with its |echo| flag (non-zero: the answer may be shown
 * as it is typed); for the password and the passphrase there is one
 * prompt, with echo off, whose text the library composed ("user@host's
 * password: ", "Enter passphrase for key 'path': ", "Enter passphrase for
 * key: " for a key from memory). A wrong passphrase is asked again, three
 * times in all, before the key is passed over. Texts from the server are as it sent
 * them, control characters included: a host that shows them escapes them.
 * The host writes each answer, NUL-terminated, into |answers|[i], a buffer
 * of |answer_size| bytes (BRISKLINK_PROMPT_ANSWER_SIZE), and returns
 * BRISKLINK_PROMPT_ANSWERED; any other value cancels: that round's method,
 * the password or that key is given up and the login goes on with what is
 * left. The strings and buffers are valid only during the call; the
 * library wipes the answers once sent. */
typedef int32_t(BRISKLINK_CALL *SshPromptCallback)(void *context, int32_t kind, const char *name,
                                                   const char *instruction, int32_t count,
                                                   const char *const *prompts,
                                                   const int32_t *echo, char *const *answers,
                                                   int32_t answer_size);
#define BRISKLINK_PROMPT_KEYBOARD 1
#define BRISKLINK_PROMPT_PASSWORD 2
#define BRISKLINK_PROMPT_PASSPHRASE 3
#define BRISKLINK_PROMPT_CANCEL 0
#define BRISKLINK_PROMPT_ANSWERED 1
#define BRISKLINK_PROMPT_ANSWER_SIZE 256

/* SshSetPrompter, called before SshConnect, installs |proc| (NULL removes
 * it) with |context|. It is called on the thread that called SshConnect,
 * only after the host key was decided (SshSetHostKeyCheck), and only when
 * a method the server lets continue needs it: so a password is asked for
 * only when the password method is reached, and an encrypted key added
 * without its passphrase is unlocked only once the server accepted its
 * public half. With a prompter set, a NULL password means "ask when
 * needed", never the mode where the worker prompts in the byte stream;
 * with a NULL user that mode still asks for the user in the stream, and
 * the prompter is then not called. No library lock is held while it runs,
 * and its time does not count toward Connect's time-out. On the same
 * handle it may call what the host-key callback may (SshHostKeyFingerprint,
 * SshMethod, SshErrorText, SshBreak: Connect then returns 16), nothing
 * else. It returns 0; 17 for a NULL handle; 22 when the handle is not
 * Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SshSetPrompter(SshSession *handle, SshPromptCallback proc,
                                                    void *context);

/* SshIsConnected returns 1 while the connection runs and was not broken. */
BRISKLINK_API int32_t BRISKLINK_CALL SshIsConnected(SshSession *handle);

/* SshBreak cancels a connect or login in progress, or ends a running
 * connection. */
BRISKLINK_API void BRISKLINK_CALL SshBreak(SshSession *handle);

/* SshClose ends the connection and releases the handle. It returns at
 * once, 1, or 0 for NULL; the memory goes once the worker and the calls
 * still running on the handle have let go of it. */
BRISKLINK_API int32_t BRISKLINK_CALL SshClose(SshSession *handle);

/* SshErrorText writes the text of an Ssh result |code| into |buffer|, as
 * RawErrorText does for its family. |handle| is not looked at. */
BRISKLINK_API int32_t BRISKLINK_CALL SshErrorText(SshSession *handle, int32_t code, char *buffer,
                                                  int32_t size);

/* SshLibraryVersion returns the version of the loaded library as
 * MAJOR * 10000 + MINOR * 100 + PATCH (0.1 gives 100), for a host that
 * loads it at run time to refuse one it was not written for. It takes no
 * handle and may be called from any thread at any time. */
BRISKLINK_API int32_t BRISKLINK_CALL SshLibraryVersion(void);

/* ---- Sftp: SFTP version 3 file operations ------------------------------ */
/* Every operation is handed to the handle's worker and waits for its
 * result. The operations (SftpStat to SftpDownloadFile below) may be called
 * from several threads on one handle at once: the worker runs up to 16 of
 * them side by side over the one connection, their requests interleaved
 * (at most 64 in flight in all; a transfer keeps up to 16, a listing 5),
 * and each reply goes to the call whose request it answers. Calls beyond
 * 16 wait their turn, in the order they came. Used from one thread, a
 * handle behaves as if its calls ran one at a time. Results are SFTP_*
 * codes: 0-8 are the server's status codes passed through, 9 when no
 * answer came within the operation time-out (a listing or transfer: when
 * it moved no data for that long; a call waiting its turn: when no other
 * moved either; the session is then broken and every other call ends with
 * 10), 10 after SftpBreak or SftpClose, which end every call running or
 * waiting, 6 for a NULL handle or one that is not connected (a listing or
 * transfer still makes its callback's final call), 16 for other NULL
 * arguments. Callbacks run on the handle's worker while their call waits,
 * one at a time, so a slow callback delays the other calls of its handle;
 * a callback must not call an operation of its own handle: such a call
 * returns 16 at once (a listing's or transfer's callback still getting its
 * final call), while SftpBreak, SftpProgress and SftpIsConnected may be
 * called. A call returns only once the worker has let go of its
 * arguments, context and callback, also after the time-out (9), Break or
 * Close: a callback that never returns holds its call (and its handle's
 * other calls) for as long. Paths are UTF-8 texts as the server takes
 * them.
 * 64-bit values are passed as two halves, low half first; a negative high
 * half means the value is not given. */

/* SftpAttrib is a file's attributes; |flags| tells which fields are valid:
 * 0x1 size, 0x2 uid and gid, 0x4 permissions, 0x8 atime and mtime (seconds
 * since 1970); 0x80000000 tells that the server sent extended attributes,
 * which are not kept. Fields not selected are 0. */
typedef struct SftpAttrib {
  uint32_t flags;
  uint64_t size;
  uint32_t uid;
  uint32_t gid;
  uint32_t permissions;
  uint32_t atime;
  uint32_t mtime;
} SftpAttrib;

/* SftpDirEntry is one name of a listing; the texts are valid during the
 * callback only. */
typedef struct SftpDirEntry {
  const char *filename;
  const char *longname; /* the long listing line as the server formats it */
  SftpAttrib attrs;
} SftpDirEntry;

/* A listing calls this for each name and once with NULL at its end; a
 * non-zero return stops the calls for names (the listing returns 10). */
typedef int32_t(BRISKLINK_CALL *SftpDirCallback)(void *context, const SftpDirEntry *entry);
/* An upload calls this to place up to |length| bytes of the file at
 * |offset| into |buffer|; it returns the count (0: no more data) or a
 * negative number for a read error. */
typedef int32_t(BRISKLINK_CALL *SftpReadCallback)(void *context, void *buffer, int32_t length,
                                                  uint32_t offset_low, uint32_t offset_high);
/* A download calls this with |length| bytes of the file at |offset|; any
 * return other than |length| is a write error. */
typedef int32_t(BRISKLINK_CALL *SftpWriteCallback)(void *context, const void *data, int32_t length,
                                                   uint32_t offset_low, uint32_t offset_high);
/* Both transfer callbacks get one final call per transfer, also when the
 * handle is not connected: (context, the attribute record or NULL, 0 when
 * the transfer succeeded or -1 when it failed, 0, 0). */

/* SftpCreate returns a new, unconnected handle, or NULL when memory is
 * short. */
BRISKLINK_API SftpSession *BRISKLINK_CALL SftpCreate(void);

/* SftpConnect connects to |host| and |port| (0 means 22), logs in on the
 * caller's thread as |user| with |password| (NULL: none, or what the
 * prompter gives when the server takes a password: SftpSetPrompter) and starts
 * the worker, which opens the "sftp" subsystem. |timeout_ms| (0 or less
 * means 120000) is a deadline for all of that, counted from the call:
 * resolution, the TCP connect and the whole SSH login share it, however
 * slowly the server sends its bytes. Each operation waits for its answer
 * for the time-out too, but at least 5000 ms. User name and password are
 * taken whole up to 255 bytes. It returns 0, or 16 for a NULL handle, a
 * port out of range or an over-long or missing user name; 17 when the
 * handle is not Idle; 18 when a resource could not be had; 19 when the
 * host cannot be resolved or reached (the deadline passing during the
 * lookup or the TCP connect included); 9 when it passed during the login;
 * 10 when SftpBreak ended the connect; 20 when the server refused the
 * password; 21 when the host key was refused (a pinned key that does not
 * match, or the host-key check's refusal: SftpSetHostKeyCheck); 4 when
 * the login failed otherwise or Close came meanwhile (SftpServerMethods
 * tells a failed negotiation). With 19, errno says why as for SshConnect:
 * 0 when the host could not be resolved, else the TCP connect's error. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpConnect(SftpSession *handle, const char *host,
                                                 int32_t port, const char *user,
                                                 const char *password, int32_t timeout_ms);

/* SftpIsConnected returns 1 while the session serves operations. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpIsConnected(SftpSession *handle);

/* SftpBreak cancels a connect in progress or ends the session; an
 * operation waiting meanwhile returns 10 once the worker has let go of its
 * arguments and callback. */
BRISKLINK_API void BRISKLINK_CALL SftpBreak(SftpSession *handle);

/* SftpClose ends the session and releases the handle. It returns at once,
 * 1, or 0 for NULL; an operation waiting meanwhile returns 10 once the
 * worker has let go of its arguments and callback, and the memory goes
 * after that. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpClose(SftpSession *handle);

/* SftpHostKeyFingerprint and SftpExpectHostKey are SshHostKeyFingerprint
 * and SshExpectHostKey for this family: -16 (16) for bad arguments, -6
 * while no key exchange has completed, 17 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpHostKeyFingerprint(SftpSession *handle, char *buffer,
                                                            int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL SftpExpectHostKey(SftpSession *handle,
                                                       const char *fingerprint);

/* SftpSetHostKeyCheck is SshSetHostKeyCheck for this family: a key the
 * callback or the pin (SftpExpectHostKey) refused ends Connect with 21
 * (SFTP_HOST_KEY_REFUSED); on the handle the callback may call
 * SftpHostKeyFingerprint, SftpMethod and SftpBreak (Connect then returns
 * 10). It returns 0; 16 for a NULL handle; 17 when the handle is not
 * Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSetHostKeyCheck(SftpSession *handle,
                                                         SshHostKeyCallback proc, void *context);

/* SftpSetMethods, SftpMethod, SftpServerMethods and SftpBanner are
 * SshSetMethods, SshMethod, SshServerMethods and SshBanner for this family:
 * 16 (-16) for bad arguments, 17 when the handle is not Idle, -6 while no
 * key exchange or login has completed (SftpServerMethods: while nothing of
 * that kind has come). */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSetMethods(SftpSession *handle, int32_t kind,
                                                    const char *list);
BRISKLINK_API int32_t BRISKLINK_CALL SftpMethod(SftpSession *handle, int32_t kind, char *buffer,
                                                int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL SftpServerMethods(SftpSession *handle, int32_t kind,
                                                       char *buffer, int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL SftpBanner(SftpSession *handle, char *buffer, int32_t size);

/* SftpAddIdentity, SftpAddIdentityFile and SftpUseAgent are SshAddIdentity,
 * SshAddIdentityFile and SshUseAgent for this family: 0; 16 for NULL
 * arguments; 17 when the handle is not Idle; 18 when memory is short; 22
 * when the file cannot be read; 23 when it is not one private key in a
 * format read here; 24 for a wrong or missing passphrase (missing: unless
 * a prompter was set first, SftpSetPrompter); 25 for a key
 * type, size or cipher not supported. SftpConnect then fails with 26 when
 * no method was accepted (20 is a refused password) and 27 when the server
 * ended the login for too many failed attempts. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpAddIdentity(SftpSession *handle, const void *key,
                                                     int32_t length, const char *passphrase);
BRISKLINK_API int32_t BRISKLINK_CALL SftpAddIdentityFile(SftpSession *handle, const char *path,
                                                         const char *passphrase);
BRISKLINK_API int32_t BRISKLINK_CALL SftpUseAgent(SftpSession *handle, const char *socket);

/* SftpSetPrompter is SshSetPrompter for this family: on the handle the
 * callback may call SftpHostKeyFingerprint, SftpMethod and SftpBreak
 * (Connect then returns 10). It returns 0; 16 for a NULL handle; 17 when
 * the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSetPrompter(SftpSession *handle, SshPromptCallback proc,
                                                     void *context);

/* SftpSetKeepAlive is SshSetKeepAlive for this family: a server that
 * stopped answering ends the session as lost (an operation waiting
 * meanwhile returns 7, later ones 6). It returns 0; 16 for a NULL handle or
 * values out of range; 17 when the handle is not Idle. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSetKeepAlive(SftpSession *handle, int32_t seconds,
                                                      int32_t max_missed);

/* SftpStat reads the attributes of |path| (a link itself, not its target). */
BRISKLINK_API int32_t BRISKLINK_CALL SftpStat(SftpSession *handle, const char *path,
                                              SftpAttrib *attrs);
/* SftpSetStat sets the attributes that |attrs->flags| selects. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSetStat(SftpSession *handle, const char *path,
                                                 const SftpAttrib *attrs);
BRISKLINK_API int32_t BRISKLINK_CALL SftpRemove(SftpSession *handle, const char *path);
BRISKLINK_API int32_t BRISKLINK_CALL SftpRmdir(SftpSession *handle, const char *path);
/* SftpMkdir creates a directory; with NULL |attrs| its permissions are
 * 0774. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpMkdir(SftpSession *handle, const char *path,
                                               const SftpAttrib *attrs);
/* SftpReadDir lists |path| through |callback|; 13 when it cannot be opened
 * (the callback still gets its NULL call). */
BRISKLINK_API int32_t BRISKLINK_CALL SftpReadDir(SftpSession *handle, const char *path,
                                                 SftpDirCallback callback, void *context);
/* SftpRealPath and SftpReadLink write the server's canonical path of
 * |path|, or the target of the link |path|, into |buffer| (|size| bytes
 * with the NUL). A result that does not fit gives 11 (the server's answer
 * is kept up to 259 bytes; a longer one gives 11 from SftpRealPath and 4
 * from SftpReadLink); on any failure |buffer| holds the empty text. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpRealPath(SftpSession *handle, const char *path,
                                                  char *buffer, int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL SftpReadLink(SftpSession *handle, const char *path,
                                                  char *buffer, int32_t size);
BRISKLINK_API int32_t BRISKLINK_CALL SftpRename(SftpSession *handle, const char *old_path,
                                                const char *new_path);
/* SftpSymLink creates the link |link_path| pointing to |target|; 8 when
 * the server's protocol version has no links. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpSymLink(SftpSession *handle, const char *target,
                                                 const char *link_path);

/* SftpUploadProc writes the remote file |path| from |callback|: from
 * |offset| on (the file is kept; without an offset it is emptied first),
 * |size| bytes or, when the size is not given, until the callback returns
 * 0. The file is created with the permissions of |attrs| (0664 without);
 * with |attrs|, once all data is written, it also gets their times (now,
 * when not given) and their owner and group when given. A transfer that
 * fails sets no attributes, and |attrs->size| is never sent, so a failed
 * upload never looks complete. It returns 12 when the remote file cannot
 * be created or opened; a read error of the callback gives 3, and a
 * callback that ends (returns 0) before |size| bytes gives 1. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpUploadProc(SftpSession *handle, const char *path,
                                                    SftpReadCallback callback, void *context,
                                                    const SftpAttrib *attrs, uint32_t size_low,
                                                    int32_t size_high, uint32_t offset_low,
                                                    int32_t offset_high);
/* SftpDownloadProc reads |length| bytes (all when not given) of the remote
 * file |path| from |offset| on into |callback|; |attrs| receives the file's
 * attributes. It returns 1, with no data, when |offset| lies beyond the
 * remote file's end (a resumed file that has since become shorter); 12
 * when the remote file cannot be opened; a write error of the callback
 * gives 14. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpDownloadProc(SftpSession *handle, const char *path,
                                                      SftpWriteCallback callback, void *context,
                                                      SftpAttrib *attrs, uint32_t length_low,
                                                      int32_t length_high, uint32_t offset_low,
                                                      int32_t offset_high);
/* SftpUploadFile uploads the local file |local_path| from |offset| on.
 * |mode| 1 gives the remote file the local permissions and times, 2 also
 * its owner and group; 0 neither. It returns 2 when the local file cannot
 * be opened or is a folder (the remote side is not touched then), 16 when
 * the offset lies beyond its end, 12 when the remote file cannot be
 * created. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpUploadFile(SftpSession *handle, const char *path,
                                                    const char *local_path, int32_t mode,
                                                    uint32_t offset_low, int32_t offset_high);
/* SftpDownloadFile downloads |path| into |local_path|: the whole file
 * without an offset, or from |offset| on into the existing local file, cut
 * there. The local file is emptied or cut only once the remote file gives
 * its first data or ends well: a download that fails before that leaves
 * it as it was (one that fails later leaves the part received). It returns
 * 12 when the local file cannot be created (or the remote one opened), 13
 * when the local file cannot be opened, 16 when the offset lies beyond its
 * end, 1 when it lies beyond the remote file's end. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpDownloadFile(SftpSession *handle, const char *path,
                                                      const char *local_path, SftpAttrib *attrs,
                                                      uint32_t offset_low, int32_t offset_high);

/* SftpProgress returns the bytes the running or last transfer has moved
 * and writes its size to |total| when given; 0 for NULL. With several
 * transfers running on the handle these are the figures of the one that
 * started last (a transfer started later takes them over, from 0), so
 * that a progress bar of one transfer at a time keeps working. It may be
 * called from any thread. */
BRISKLINK_API int64_t BRISKLINK_CALL SftpProgress(SftpSession *handle, int64_t *total);
/* SftpProgressSet sets the figures whose high half is not negative; 0, or
 * 16 for NULL. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpProgressSet(SftpSession *handle, uint32_t done_low,
                                                     int32_t done_high, uint32_t total_low,
                                                     int32_t total_high);
/* SftpUploadPacing turns the uploads' pause after each write request (up
 * to 25 ms, on by default) on or off; 0, or 16 for NULL. The pause holds
 * back that upload's next write only, not the handle's other calls. */
BRISKLINK_API int32_t BRISKLINK_CALL SftpUploadPacing(SftpSession *handle, int32_t on);

#ifdef __cplusplus
}
#endif

#endif /* BRISKLINK_H */
