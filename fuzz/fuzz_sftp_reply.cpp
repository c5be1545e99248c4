// SFTP reply decoding: the input is one message from its type byte on, as
// the framing hands it over, given to every parser (and, with a length word
// before it, to the framing). Checks that whatever a parser accepts lies
// within the message and keeps its limits, that a NAME reply yields exactly
// its count of entries, and that accepted attributes survive a round trip
// through the encoder. Seeds (fuzz/corpus/fuzz_sftp_reply): VERSION, STATUS,
// HANDLE, DATA, NAME and ATTRS replies as OpenSSH's server sends them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Sftp/protocol.h"
#include "Ssh/buffer.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

bool inside(std::string_view part, const uint8_t *data, size_t size) {
  const auto *p = reinterpret_cast<const uint8_t *>(part.data());
  return part.empty() || (p >= data && p + part.size() <= data + size);
}

// The encoder writes only the fields it knows, so compare those.
void require_round_trip(const SftpAttrib &a) {
  Buffer b;
  require(sftp_put_attrs(b, a));
  Reader r(b);
  SftpAttrib back;
  require(sftp_get_attrs(r, back) && r.at_end());
  require(back.flags == (a.flags & 0xf) && back.size == a.size && back.uid == a.uid &&
          back.gid == a.gid && back.permissions == a.permissions && back.atime == a.atime &&
          back.mtime == a.mtime);
}

void check_frame(const uint8_t *data, size_t size) {
  Buffer b;
  if (!buffer_put_string(b, data, static_cast<uint32_t>(size))) return;
  uint32_t length = 0;
  const SftpFrame frame = sftp_frame(buffer_ptr(b), buffer_len(b), length);
  require(size > kSftpMaxMessage ? frame == SftpFrame::kTooLong
                                 : frame == SftpFrame::kComplete && length == size);
  if (size > 0) {
    require(sftp_frame(buffer_ptr(b), buffer_len(b) - 1, length) != SftpFrame::kComplete);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_frame(data, size);

  uint32_t version;
  if (sftp_parse_version(data, size, version)) require(size >= 5 && data[0] == SSH_FXP_VERSION);

  SftpReply reply;
  if (!sftp_parse_reply(data, size, reply)) {
    require(size < 9);
    return 0;
  }
  require(reply.type == data[0] && reply.body.p == data + 5 && reply.body.left == size - 5);
  int accepted = 0;

  uint32_t status;
  if (sftp_parse_status(reply, status)) {
    require(status <= SSH_FX_OP_UNSUPPORTED);
    ++accepted;
  }
  SftpHandle handle;
  if (sftp_parse_handle(reply, handle)) {
    require(handle.len <= kSftpMaxHandle && handle.len + 9 == size);
    ++accepted;
  }
  std::string_view bytes;
  const uint32_t asked = size > 13 ? data[13] : 0;
  if (sftp_parse_data(reply, asked, bytes)) {
    require(bytes.size() <= asked && bytes.size() + 9 == size && inside(bytes, data, size));
    ++accepted;
  }
  SftpAttrib attrs;
  if (sftp_parse_attrs(reply, attrs)) {
    require_round_trip(attrs);
    ++accepted;
  }
  SftpNames names;
  if (sftp_parse_name(reply, names)) {
    const uint32_t count = names.count;
    SftpName name;
    for (uint32_t i = 0; i < count; ++i) {
      require(sftp_next_name(names, name));
      require(inside(name.filename, data, size) && inside(name.longname, data, size));
      require_round_trip(name.attrs);
    }
    require(!sftp_next_name(names, name) && names.entries.at_end());
    ++accepted;
  }
  // Each parser takes only its own type.
  require(accepted <= 1);
  return 0;
}
