/*
 * Turns SFTP requests into bytes appended to a Buffer, and received messages into small records
 * and views. Each request builder is one chain on Message that finishes with end(), which either
 * completes the message or undoes it. Replies are read in two steps: sftp_parse_reply splits off
 * type and id, then a parser for one reply type works on its own copy of the remaining Reader. No
 * state is kept between calls, and the views handed out last only as long as the message they
 * point into.
 */
#include "Sftp/protocol.h"

#include <algorithm>

namespace {

// The attribute bits the client writes: those of fields it has.
constexpr uint32_t kAttrFieldsKnown = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID |
                                      SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;

// High word first: 0x100000002 goes out as 1, then 2. If the second append is refused the first
// stays in |b|, and Message::end() removes it.
bool put_u64(Buffer &b, uint64_t v) {
  return buffer_put_int(b, static_cast<uint32_t>(v >> 32)) &&
         buffer_put_int(b, static_cast<uint32_t>(v));
}

bool get_u64(Reader &r, uint64_t &v) {
  uint32_t hi, lo;
  if (!r.get_u32(hi) || !r.get_u32(lo)) return false;
  // |hi| is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  v = uint64_t{hi} << 32 | lo;
  return true;
}

// Message appends one message field by field and writes its length word at
// the end. After the first refused field the rest are not written, and
// end() takes back what was appended, so a caller never sends half a
// message.
class Message {
 public:
  // A request that is not of this builder's shape is refused like a short
  // buffer: the server could only answer it with a protocol error.
  Message(Buffer &b, uint8_t type, bool right_shape) : b_(b), start_(buffer_len(b)) {
    // The zero holds the place of the length word until end() knows it. A wrong shape
    // short-circuits, so nothing is appended at all.
    ok_ = right_shape && buffer_put_int(b_, 0) && buffer_put_char(b_, type);
  }
  Message &u32(uint32_t v) {
    ok_ = ok_ && buffer_put_int(b_, v);
    return *this;
  }
  Message &u64(uint64_t v) {
    ok_ = ok_ && put_u64(b_, v);
    return *this;
  }
  Message &str(std::string_view s) {
    // The size is compared before the cast; cast first, a size above 32 bits would be cut to a
    // small one and pass.
    ok_ = ok_ && s.size() <= kMaxWireString &&
          buffer_put_string(b_, s.data(), static_cast<uint32_t>(s.size()));
    return *this;
  }
  Message &attrs(const SftpAttrib &a) {
    ok_ = ok_ && sftp_put_attrs(b_, a);
    return *this;
  }
  bool end() {
    if (!ok_) {
      buffer_consume_end(b_, buffer_len(b_) - start_);
      return false;
    }
    // The length word does not count itself: INIT appends 4 + 1 + 4 = 9 bytes and stores 5. The
    // pointer is fetched only now because the appends may have moved the bytes.
    put_be32(buffer_ptr(b_) + start_, buffer_len(b_) - start_ - 4);
    return true;
  }

 private:
  Buffer &b_;
  uint32_t start_;  // unread bytes before the message: its place survives a slide
  bool ok_;
};

// OPEN, READ and WRITE are in none of these three lists, so the sftp_put_request overloads refuse
// them; they have builders of their own.
bool one_string_type(uint8_t type) {
  switch (type) {
    case SSH_FXP_CLOSE:
    case SSH_FXP_LSTAT:
    case SSH_FXP_FSTAT:
    case SSH_FXP_OPENDIR:
    case SSH_FXP_READDIR:
    case SSH_FXP_REMOVE:
    case SSH_FXP_RMDIR:
    case SSH_FXP_REALPATH:
    case SSH_FXP_STAT:
    case SSH_FXP_READLINK:
      return true;
    default:
      return false;
  }
}

bool string_attrs_type(uint8_t type) {
  return type == SSH_FXP_SETSTAT || type == SSH_FXP_FSETSTAT || type == SSH_FXP_MKDIR;
}

bool two_strings_type(uint8_t type) { return type == SSH_FXP_RENAME || type == SSH_FXP_SYMLINK; }

// skip_extended passes over |count| pairs of strings.
bool skip_extended(Reader &r, uint32_t count) {
  std::string_view type, data;
  // |count| comes from the server, but each pair takes at least 8 bytes, so a huge count ends at
  // the first short string.
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.get_string(type) || !r.get_string(data)) return false;
  }
  return true;
}

bool get_name(Reader &r, SftpName &out) {
  return r.get_string(out.filename) && r.get_string(out.longname) && sftp_get_attrs(r, out.attrs);
}

}  // namespace

bool sftp_put_attrs(Buffer &b, const SftpAttrib &a) {
  // Masked once, so the word sent and the fields below agree: 0x80000001 goes out as 1 with a size
  // only.
  const uint32_t flags = a.flags & kAttrFieldsKnown;
  bool ok = buffer_put_int(b, flags);
  if (flags & SSH_FILEXFER_ATTR_SIZE) ok = ok && put_u64(b, a.size);
  if (flags & SSH_FILEXFER_ATTR_UIDGID)
    ok = ok && buffer_put_int(b, a.uid) && buffer_put_int(b, a.gid);
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) ok = ok && buffer_put_int(b, a.permissions);
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    ok = ok && buffer_put_int(b, a.atime) && buffer_put_int(b, a.mtime);
  }
  return ok;
}

bool sftp_get_attrs(Reader &r, SftpAttrib &a) {
  // Clears what an earlier call left, so fields whose flag is absent read as zero.
  a = SftpAttrib{};
  if (!r.get_u32(a.flags)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_SIZE) && !get_u64(r, a.size)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_UIDGID) && !(r.get_u32(a.uid) && r.get_u32(a.gid))) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !r.get_u32(a.permissions)) return false;
  if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) && !(r.get_u32(a.atime) && r.get_u32(a.mtime))) {
    return false;
  }
  // The pairs must be consumed though nothing is kept: in a NAME reply the next entry starts right
  // after them.
  if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
    uint32_t count;
    if (!r.get_u32(count) || !skip_extended(r, count)) return false;
  }
  return true;
}

bool sftp_put_init(Buffer &b) { return Message(b, SSH_FXP_INIT, true).u32(kSftpVersion).end(); }

bool sftp_put_open(Buffer &b, uint32_t id, std::string_view path, uint32_t pflags,
                   const SftpAttrib &attrs) {
  return Message(b, SSH_FXP_OPEN, true).u32(id).str(path).u32(pflags).attrs(attrs).end();
}

bool sftp_put_read(Buffer &b, uint32_t id, std::string_view handle, uint64_t offset,
                   uint32_t length) {
  return Message(b, SSH_FXP_READ, true).u32(id).str(handle).u64(offset).u32(length).end();
}

// Uploads lay out their WRITE by hand in the outgoing packet (Upload::send_write), so the field
// order must stay the same in both places.
bool sftp_put_write(Buffer &b, uint32_t id, std::string_view handle, uint64_t offset,
                    std::string_view data) {
  return Message(b, SSH_FXP_WRITE, true).u32(id).str(handle).u64(offset).str(data).end();
}

bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view arg) {
  return Message(b, type, one_string_type(type)).u32(id).str(arg).end();
}

bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view arg,
                      const SftpAttrib &attrs) {
  return Message(b, type, string_attrs_type(type)).u32(id).str(arg).attrs(attrs).end();
}

bool sftp_put_request(Buffer &b, uint8_t type, uint32_t id, std::string_view first,
                      std::string_view second) {
  return Message(b, type, two_strings_type(type)).u32(id).str(first).str(second).end();
}

SftpFrame sftp_frame(const uint8_t *data, size_t len, uint32_t &length) {
  if (len < 4) return SftpFrame::kIncomplete;
  const uint32_t n = get_be32(data);
  // Tested before completeness, so a broken stream shows after four bytes instead of waiting for
  // data that may never come.
  if (n > kSftpMaxMessage) return SftpFrame::kTooLong;
  // Subtracting from |len|, known to be at least 4, cannot wrap. With n = 5, 9 bytes are complete
  // and 8 are not.
  if (len - 4 < n) return SftpFrame::kIncomplete;
  length = n;
  return SftpFrame::kComplete;
}

bool sftp_parse_version(const uint8_t *msg, size_t len, uint32_t &version) {
  Reader r(msg, len);
  uint8_t type;
  uint32_t v;
  if (!r.get_u8(type) || type != SSH_FXP_VERSION || !r.get_u32(v)) return false;
  std::string_view name, data;
  while (!r.at_end()) {
    if (!r.get_string(name) || !r.get_string(data)) return false;
  }
  version = v;
  return true;
}

bool sftp_parse_reply(const uint8_t *msg, size_t len, SftpReply &out) {
  // Type, id and one word: 1 + 4 + 4.
  if (len < 9) return false;
  Reader r(msg, len);
  // Cannot fail: the length was checked.
  r.get_u8(out.type);
  r.get_u32(out.id);
  out.body = r;
  return true;
}

bool sftp_parse_status(const SftpReply &reply, uint32_t &status) {
  Reader r = reply.body;
  uint32_t code;
  // Another type leaves |status| untouched, which lets a download try a reply as a status first
  // and as data next.
  if (reply.type != SSH_FXP_STATUS || !r.get_u32(code)) return false;
  status = sftp_status_result(code);
  return true;
}

bool sftp_parse_handle(const SftpReply &reply, SftpHandle &handle) {
  Reader r = reply.body;
  std::string_view h;
  // The length check guards the copy into the fixed array below; exactly 256 bytes still fit.
  if (reply.type != SSH_FXP_HANDLE || !r.get_string(h) || h.size() > kSftpMaxHandle ||
      !r.at_end()) {
    return false;
  }
  handle.len = static_cast<uint32_t>(h.size());
  std::copy(h.begin(), h.end(), handle.bytes);
  return true;
}

bool sftp_parse_data(const SftpReply &reply, uint32_t asked, std::string_view &data) {
  Reader r = reply.body;
  std::string_view d;
  // With 32768 asked, 32769 bytes are refused, while 100 or even 0 pass; the download then asks
  // again or takes the file as ended.
  if (reply.type != SSH_FXP_DATA || !r.get_string(d) || d.size() > asked || !r.at_end()) {
    return false;
  }
  data = d;
  return true;
}

bool sftp_parse_attrs(const SftpReply &reply, SftpAttrib &attrs) {
  Reader r = reply.body;
  // Read into a local, because sftp_get_attrs clears its output even when it then fails.
  SftpAttrib a;
  if (reply.type != SSH_FXP_ATTRS || !sftp_get_attrs(r, a) || !r.at_end()) return false;
  attrs = a;
  return true;
}

bool sftp_parse_name(const SftpReply &reply, SftpNames &names) {
  Reader r = reply.body;
  uint32_t count;
  if (reply.type != SSH_FXP_NAME || !r.get_u32(count)) return false;
  // Walk every entry first, so that the caller is handed a reply that is
  // whole or nothing of it.
  const Reader entries = r;
  SftpName name;
  // Nothing is allocated by |count|; an entry takes at least 12 bytes, so an inflated count fails
  // once the message runs out.
  for (uint32_t i = 0; i < count; ++i) {
    if (!get_name(r, name)) return false;
  }
  if (!r.at_end()) return false;
  names.count = count;
  names.entries = entries;
  return true;
}

bool sftp_next_name(SftpNames &names, SftpName &out) {
  // The Reader in |names| moves on with each call, so entries come once and in message order.
  if (names.count == 0 || !get_name(names.entries, out)) return false;
  --names.count;
  return true;
}
