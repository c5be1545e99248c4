// The server's KEXDH_REPLY and KEX_ECDH_REPLY (host key blob, server value,
// signature), through the code the login runs: the client's KEXINIT made by
// kex_create, the server's KEXINIT handed to kex_input_kexinit, which
// chooses, sends KEXDH_INIT or KEX_ECDH_INIT and reads the reply from the
// connection's input. Input: one byte picking the method (a row of the
// method table), one byte picking the host-key algorithm (bit 7: the peer
// sends raw DSA signatures), then the reply's body behind its type byte.
// The reply arrives whole as a clear-text packet; the client's packets go
// to a socketpair whose other end is closed for writing, so a read beyond
// the reply ends at once. No reply can carry a valid signature over an
// exchange hash that holds the client's fresh random values, so every input
// must end the exchange, as a protocol error (6) or a key failure (11).
// Seeds (fuzz/corpus/fuzz_kex_reply): well-formed replies of every method
// and host-key type, signed with other keys.
#include <brisklink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ssh/compat.h"
#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "net/net.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

constexpr const char *kHostKeyAlgs[] = {
    "ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",        "ssh-rsa",             "ssh-dss",
};
constexpr uint8_t kRawDssBit = 0x80;
// More than any reply holds (an 8192-bit f beside an RSA key and signature).
constexpr size_t kMaxReply = 64 * 1024;
constexpr uint32_t kBlock = 8;        // clear-text packets are whole blocks of 8
constexpr uint32_t kMinPadding = 4;

std::string all_methods() {
  std::string list;
  for (const KexMethod &m : kKexMethods) list.append(list.empty() ? "" : ",").append(m.name);
  return list;
}

std::string all_host_keys() {
  std::string list;
  for (const char *alg : kHostKeyAlgs) list.append(list.empty() ? "" : ",").append(alg);
  return list;
}

// The client offers every method and host-key algorithm; the server names
// the one the input picked.
KexProposal lists(std::string kex, std::string hostkey) {
  return {kex, hostkey, "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
          "none", "none", "", ""};
}

// put_plain_packet appends |type| and |body| to |b| as a clear-text packet.
bool put_plain_packet(Buffer &b, uint8_t type, const uint8_t *body, uint32_t len) {
  uint32_t padding = kBlock - (4 + 1 + 1 + len) % kBlock;
  if (padding < kMinPadding) padding += kBlock;
  const uint8_t zeros[2 * kBlock] = {};
  return buffer_put_int(b, 1 + 1 + len + padding) && buffer_put_char(b, uint8_t(padding)) &&
         buffer_put_char(b, type) && buffer_append(b, body, len) &&
         buffer_append(b, zeros, padding);
}

// Wired gives a connection a socketpair: what the client sends is written
// there and never read, and a read past the input sees the end at once.
struct Wired {
  NetSocket socket;
  int peer = -1;
  explicit Wired(SshConn &conn) {
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    peer = fds[1];
    require(shutdown(peer, SHUT_WR) == 0);
    conn.socket = &socket;
    packet_set_connection(conn);
  }
  ~Wired() {
    close(socket.handle);
    close(peer);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size - 2 > kMaxReply) return 0;
  const KexMethod &method = kKexMethods[data[0] % kKexMethodCount];
  const char *hostkey = kHostKeyAlgs[(data[1] & ~kRawDssBit) % std::size(kHostKeyAlgs)];
  const bool raw_dss = (data[1] & kRawDssBit) != 0;
  data += 2;
  size -= 2;

  SshConn conn;
  Wired wired(conn);
  require(conn.initialized && conn.error_code == 0);
  conn.client_version_string = "SSH-2.0-Brisklink";
  conn.server_version_string = "SSH-2.0-FuzzServer";
  if (raw_dss) conn.compat |= SSH_BUG_DSSRAWSIG;
  Kex *kex = kex_create(conn, lists(all_methods(), all_host_keys()));
  require(kex != nullptr && conn.error_code == 0);

  Buffer server;
  require(buffer_init(server) && kex_proposal_to_buffer(server, lists(method.name, hostkey)));
  require(buffer_append(conn.incoming_packet, buffer_ptr(server), buffer_len(server)));
  require(put_plain_packet(conn.input, SSH_MSG_KEXDH_REPLY, data, static_cast<uint32_t>(size)));
  kex_input_kexinit(conn, SSH_MSG_KEXINIT, 0, kex);

  require(kex->name == method.name && kex->hostkey_alg == hostkey);
  const uint32_t code = conn.error_code.load();
  require(code == SSH_PACKET_INTEGRITY || code == SSH_KEY_FAILURE);
  require(kex->done == 0 && !conn.host_key_known.load() && conn.host_key_fingerprint.empty());
  require(!conn.pending_newkeys[0] && !conn.pending_newkeys[1]);
  return 0;
}
