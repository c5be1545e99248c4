// protocol.h: the wire form of SFTP version 3 (draft-ietf-secsh-filexfer-02)
// as the client speaks it: message types, status codes, the attribute record
// and its codec, builders for every request, parsers for every reply and the
// rule that matches reply ids to requests. Nothing here does I/O.
//
// A message on the wire is uint32 length (of what follows), byte type,
// uint32 request id (not in INIT and VERSION), then the fields of its type.
// The builders append whole messages, length word first, to a Buffer; the
// parsers take one received message from its type byte on (the length word
// already stripped by the framing) and read every byte through the strict
// Reader, so a field can never reach past its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "Ssh/buffer.h"
#include "brisklink.h"

// The protocol version the client offers and speaks.
inline constexpr uint32_t kSftpVersion = 3;

// Requests.
inline constexpr uint8_t SSH_FXP_INIT = 1;
inline constexpr uint8_t SSH_FXP_OPEN = 3;
inline constexpr uint8_t SSH_FXP_CLOSE = 4;
inline constexpr uint8_t SSH_FXP_READ = 5;
inline constexpr uint8_t SSH_FXP_WRITE = 6;
inline constexpr uint8_t SSH_FXP_LSTAT = 7;
inline constexpr uint8_t SSH_FXP_FSTAT = 8;
inline constexpr uint8_t SSH_FXP_SETSTAT = 9;
inline constexpr uint8_t SSH_FXP_FSETSTAT = 10;
inline constexpr uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr uint8_t SSH_FXP_READDIR = 12;
inline constexpr uint8_t SSH_FXP_REMOVE = 13;
inline constexpr uint8_t SSH_FXP_MKDIR = 14;
inline constexpr uint8_t SSH_FXP_RMDIR = 15;
inline constexpr uint8_t SSH_FXP_REALPATH = 16;
inline constexpr uint8_t SSH_FXP_STAT = 17;
inline constexpr uint8_t SSH_FXP_RENAME = 18;
inline constexpr uint8_t SSH_FXP_READLINK = 19;
inline constexpr uint8_t SSH_FXP_SYMLINK = 20;
// Replies.
inline constexpr uint8_t SSH_FXP_VERSION = 2;
inline constexpr uint8_t SSH_FXP_STATUS = 101;
inline constexpr uint8_t SSH_FXP_HANDLE = 102;
inline constexpr uint8_t SSH_FXP_DATA = 103;
inline constexpr uint8_t SSH_FXP_NAME = 104;
inline constexpr uint8_t SSH_FXP_ATTRS = 105;

// Status codes. They share their numbers with the Sftp result codes 0-8, so
// a server's status reaches the caller unchanged.
inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;
inline constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t SSH_FX_FAILURE = 4;
inline constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// Open flags (pflags of SSH_FXP_OPEN).
inline constexpr uint32_t SSH_FXF_READ = 0x01;
inline constexpr uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr uint32_t SSH_FXF_APPEND = 0x04;
inline constexpr uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x10;
inline constexpr uint32_t SSH_FXF_EXCL = 0x20;

// Attribute flags: which fields of an attribute record are present.
inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Largest message length word accepted from a server. OpenSSH puts up to
// 100 names in one NAME reply, which with long names passes a block of data
// plus its header by far; 256 KiB holds such a reply and still keeps a
// broken stream from making the client buffer without bound.
inline constexpr uint32_t kSftpMaxMessage = 256 * 1024;

// Longest server handle kept: the protocol's own limit. A longer handle is
// refused rather than cut, since a cut handle names nothing on the server.
inline constexpr uint32_t kSftpMaxHandle = 256;

// A reply whose id lies at most this many requests behind the one awaited
// is a late answer to an abandoned request and is skipped.
inline constexpr uint32_t kSftpIdResyncWindow = 32;

// SftpAttrib (brisklink.h) is the attribute record the exports exchange
// with the host program.
static_assert(std::is_standard_layout_v<SftpAttrib> && std::is_trivial_v<SftpAttrib>);

// SftpHandle is a server handle, kept whole.
struct SftpHandle {
  uint32_t len = 0;
  uint8_t bytes[kSftpMaxHandle] = {};
  std::string_view view() const { return {reinterpret_cast<const char *>(bytes), len}; }
};

// ---- Attributes ---------------------------------------------------------

// sftp_put_attrs appends the wire form of |a|: the flags word, then the
// fields it selects. Only the size, uid/gid, permission and time bits are
// written: the client never sends extended pairs, and a bit it does not
// know would make the server expect fields that are not there. It returns
// false when the Buffer refused an append.
bool sftp_put_attrs(Buffer &b, const SftpAttrib &a);
// sftp_get_attrs reads an attribute record into |a|, the extended pairs
// skipped but checked to lie within the input; the flags word is stored as
// received. It returns false when a field is short (|a| is then undefined).
bool sftp_get_attrs(Reader &r, SftpAttrib &a);

// ---- Requests -----------------------------------------------------------
//
// Each builder appends one whole message and returns true, or appends
// nothing and returns false: when the Buffer refused an append, a string is
// longer than kMaxWireString, or |type| is not one of the types the builder
// is for. Paths are sent as given, without a NUL.

// sftp_put_init appends SSH_FXP_INIT offering kSftpVersion.
bool sftp_put_init(Buffer &b);
// sftp_put_open appends SSH_FXP_OPEN of |path| with |pflags| (SSH_FXF_*).
bool sftp_put_open(Buffer &b, uint32_t id, std::string_view path, uint32_t pflags,
                   const SftpAttrib &attrs);
// sftp_put_read appends SSH_FXP_READ of |length| bytes at |offset|.
bool sftp_put_read(Buffer &b, uint32_t id, std::string_view handle, uint64_t offset,
                   uint32_t length);
// sftp_put_write appends SSH_FXP_WRITE of |data| at |offset|.
bool sftp_put_write(Buffer &b, uint32_t id, std::string_view handle, uint64_t offset,
                    std::string_view data);
// sftp_put_request appends a request whose fields are one string (a path or
// a handle): CLOSE, LSTAT, FSTAT, OPENDIR, READDIR, REMOVE, RMDIR, REALPATH,
// STAT, READLINK.
bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view arg);
// This one is for a string and attributes: SETSTAT, FSETSTAT, MKDIR.
bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view arg,
                      const SftpAttrib &attrs);
// This one is for two paths: RENAME (old, new) and SYMLINK (sent in the
// order given).
bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view first,
                      std::string_view second);

// ---- Replies ------------------------------------------------------------

// SftpFrame is what the bytes at the front of the receive stream hold.
enum class SftpFrame {
  kIncomplete,  // fewer than the length word and the bytes it announces
  kComplete,    // one whole message: its length word says how long
  kTooLong,     // the length word exceeds kSftpMaxMessage: a broken stream
};
// sftp_frame looks at the |len| bytes at |data| and, when they start with a
// whole message, stores its length (without the length word) in |length|.
SftpFrame sftp_frame(const uint8_t *data, size_t len, uint32_t &length);

// sftp_parse_version reads an SSH_FXP_VERSION message (type byte first) and
// stores the server's version. The extension pairs are skipped but must be
// whole strings that end with the message. False on any other message.
bool sftp_parse_version(const uint8_t *msg, size_t len, uint32_t &version);

// SftpReply is a reply other than VERSION: its type, its id and a Reader
// over the fields after the id, bounded by the message.
struct SftpReply {
  uint8_t type = 0;
  uint32_t id = 0;
  Reader body{nullptr, 0};
};
// sftp_parse_reply splits type and id off the message at |msg|. Every reply
// of these types carries at least one 32-bit word after its id, so a message
// shorter than 9 bytes is refused (false).
bool sftp_parse_reply(const uint8_t *msg, size_t len, SftpReply &out);

// sftp_skip_reply tells whether a reply with id |received|, read while the
// answer to |expected| is awaited, is a late answer to skip: it lies 1 to
// kSftpIdResyncWindow requests behind (modulo 2^32). A reply ahead, or
// further behind, is taken as the answer.
inline bool sftp_skip_reply(uint32_t expected, uint32_t received) {
  uint32_t behind = expected - received;
  return behind != 0 && behind <= kSftpIdResyncWindow;
}

// sftp_status_result maps a server status to the result the caller sees:
// codes above SSH_FX_OP_UNSUPPORTED become SSH_FX_FAILURE, so that a server
// cannot pass for one of the library's own codes.
inline uint32_t sftp_status_result(uint32_t status) {
  return status > SSH_FX_OP_UNSUPPORTED ? SSH_FX_FAILURE : status;
}

// The parsers below take a reply from sftp_parse_reply and return false when
// its type is another or a field is short or malformed; each reads from a
// copy of |reply.body|, so a reply can be tried against several.

// sftp_parse_status reads the status code of SSH_FXP_STATUS, mapped by
// sftp_status_result. The message and language texts that may follow are
// never read.
bool sftp_parse_status(const SftpReply &reply, uint32_t &status);
// sftp_parse_handle reads SSH_FXP_HANDLE; a handle longer than
// kSftpMaxHandle or bytes after it refuse the reply.
bool sftp_parse_handle(const SftpReply &reply, SftpHandle &handle);
// sftp_parse_data reads SSH_FXP_DATA: |data| views the bytes inside the
// message. More than |asked| bytes, or bytes after the data, refuse the
// reply; fewer are a short read, not an error.
bool sftp_parse_data(const SftpReply &reply, uint32_t asked, std::string_view &data);
// sftp_parse_attrs reads SSH_FXP_ATTRS; bytes after the record refuse it.
bool sftp_parse_attrs(const SftpReply &reply, SftpAttrib &attrs);

// SftpName is one entry of a NAME reply; the texts view the message.
struct SftpName {
  std::string_view filename;
  std::string_view longname;
  SftpAttrib attrs;
};
// SftpNames walks the entries of a NAME reply that sftp_parse_name found
// whole.
struct SftpNames {
  uint32_t count = 0;  // entries not yet taken
  Reader entries{nullptr, 0};
};
// sftp_parse_name checks that SSH_FXP_NAME holds its count of entries, each
// within the message, and nothing after the last; false otherwise.
bool sftp_parse_name(const SftpReply &reply, SftpNames &names);
// sftp_next_name takes the next entry; false when none is left.
bool sftp_next_name(SftpNames &names, SftpName &out);
