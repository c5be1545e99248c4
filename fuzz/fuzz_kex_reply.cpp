// The server's KEXDH_REPLY and KEX_ECDH_REPLY (host key blob, server value,
// signature), through the code the login runs: the client's KEXINIT made by
// kex_create, the server's KEXINIT handed to kex_input_kexinit, which
// chooses, sends KEXDH_INIT or KEX_ECDH_INIT and reads the reply. Input:
// one byte picking the method (a row of the method table), one byte picking
// the host-key algorithm (bit 7: the peer sends raw DSA signatures; bit 6:
// the signed mode below), then the rest.
//
// Raw mode: the rest is the reply's body behind its type byte, waiting whole
// in the connection's input as a clear-text packet; the client's packets go
// to a socketpair whose other end is closed for writing, so a read beyond
// the reply ends at once. No such reply can carry a valid signature over an
// exchange hash that holds the client's fresh random values, so every input
// must end the exchange, as a protocol error (6) or a key failure (11).
//
// Signed mode: a server thread on the socketpair's other end answers the
// client's INIT as a server does, with an Ed25519 host key, and the rest is
// a list of changes (two offset bytes, one XOR byte) to the reply's body. An
// unchanged reply, followed by the server's NEWKEYS, must complete the
// exchange with the host key's fingerprint kept; a changed one must end it
// with 6 or 11, like a raw one.
//
// Seeds (fuzz/corpus/fuzz_kex_reply): well-formed replies of every method
// and host-key type, signed with other keys, and signed-mode inputs.
#include <brisklink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Ssh/compat.h"
#include "Ssh/key.h"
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
constexpr uint8_t kSignedBit = 0x40;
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

// Wired gives a connection a socketpair; |peer| is the server's end.
struct Wired {
  NetSocket socket;
  int peer = -1;
  explicit Wired(SshConn &conn) {
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    peer = fds[1];
    conn.socket = &socket;
    packet_set_connection(conn);
  }
  ~Wired() {
    close(socket.handle);
    close(peer);
  }
};

bool read_all(int fd, uint8_t *at, size_t len) {
  while (len > 0) {
    const ssize_t n = read(fd, at, len);
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// read_plain_packet reads one clear-text packet from |fd| and returns its
// payload (type byte first), or an empty string.
std::string read_plain_packet(int fd) {
  uint8_t head[5];
  if (!read_all(fd, head, sizeof head)) return {};
  const uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (len < 1 + uint32_t(head[4]) + 1 || len > kSshMaxPacketLength) return {};
  std::string rest(len - 1, '\0');
  if (!read_all(fd, reinterpret_cast<uint8_t *>(rest.data()), rest.size())) return {};
  rest.resize(rest.size() - head[4]);
  return rest;
}

bool write_all(int fd, const Buffer &b) {
  return write(fd, buffer_ptr(b), buffer_len(b)) == static_cast<ssize_t>(buffer_len(b));
}

// The server's Ed25519 host key of the signed mode, made once.
struct HostKey {
  ossl_ptr<EVP_PKEY> key;
  std::string blob;
  HostKey() : key(EVP_PKEY_Q_keygen(ossl_libctx(), nullptr, "ED25519")) {
    uint8_t pub[kEd25519KeyLen];
    size_t len = sizeof pub;
    require(key && EVP_PKEY_get_raw_public_key(key.get(), pub, &len) == 1 && len == sizeof pub);
    Buffer b;
    require(buffer_init(b) && buffer_put_string(b, "ssh-ed25519", 11) &&
            buffer_put_string(b, pub, sizeof pub));
    blob.assign(reinterpret_cast<const char *>(buffer_ptr(b)), buffer_len(b));
  }
  // sign returns the SSH signature blob over |h|.
  bool sign(const Bytes &h, Buffer &out) const {
    ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    uint8_t sig[64];
    size_t len = sizeof sig;
    return ctx &&
           EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, ossl_libctx(), nullptr, key.get(),
                                 nullptr) == 1 &&
           EVP_DigestSign(ctx.get(), sig, &len, h.data(), h.size()) == 1 &&
           buffer_put_string(out, "ssh-ed25519", 11) && buffer_put_string(out, sig, len);
  }
};

const HostKey &host_key() {
  static const HostKey key;
  return key;
}

// serve answers the client's KEXINIT and INIT on |fd| as a server does: a
// fresh value of the same method, K, the exchange hash over what both sides
// sent, the reply signed with the host key and changed as |changes| say,
// then NEWKEYS; the connection stays open, as a server's does. It returns
// whether any change altered the reply; when the client's packets are not
// what a client sends it closes its side and counts the reply as changed.
bool serve(int fd, const Kex &kex, const SshConn &conn, const uint8_t *changes, size_t size) {
  const KexMethod &method = kKexMethods[kex.method];
  const std::string kexinit = read_plain_packet(fd), init = read_plain_packet(fd);
  if (kexinit.empty() || init.size() < 2 || uint8_t(init[0]) != SSH_MSG_KEXDH_INIT) {
    shutdown(fd, SHUT_WR);
    return true;
  }
  // The hash takes our KEXINIT as it went out.
  require(kexinit.substr(1) == std::string_view(reinterpret_cast<const char *>(
                                                    buffer_ptr(kex.my_kexinit)),
                                                buffer_len(kex.my_kexinit)));
  KexSide side;
  Buffer value, values, body, sig, out;
  require(buffer_init(value) && buffer_init(values) && buffer_init(body) && buffer_init(sig) &&
          buffer_init(out));
  require(method.make_value(side, method, static_cast<int>(kex.key_bytes_needed * 8), value) == 0);
  // The client's value, taken by the server's side of the same method: the
  // values come out in the server's order, which the hash does not take.
  Reader client(init.data() + 1, init.size() - 1);
  ossl_ptr<BIGNUM> k;
  require(method.take_reply(side, client, values, k) == ServerValue::taken);
  Buffer in_order;
  require(buffer_init(in_order));
  Reader client_again(init.data() + 1, init.size() - 1), server_value(value);
  std::string_view c, sv;
  require(client_again.get_string(c) && server_value.get_string(sv));
  require(buffer_put_string(in_order, c.data(), uint32_t(c.size())) &&
          buffer_put_string(in_order, sv.data(), uint32_t(sv.size())));
  Bytes h;
  const std::string &blob = host_key().blob;
  require(kex_hash_exchange(kex.hash, conn.client_version_string, conn.server_version_string,
                            kex.my_kexinit, kex.peer_kexinit, blob, in_order, k.get(), h) == 0);
  require(host_key().sign(h, sig));
  require(buffer_put_string(body, blob.data(), uint32_t(blob.size())) &&
          buffer_append(body, buffer_ptr(value), buffer_len(value)) &&
          buffer_put_string(body, buffer_ptr(sig), buffer_len(sig)));
  uint8_t *at = buffer_ptr(body);
  const std::string signed_body(reinterpret_cast<const char *>(at), buffer_len(body));
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const size_t offset = (size_t(changes[i]) << 8 | changes[i + 1]) % buffer_len(body);
    at[offset] ^= changes[i + 2];
  }
  // Changes may cancel each other out.
  const bool changed =
      signed_body != std::string_view(reinterpret_cast<const char *>(at), buffer_len(body));
  require(put_plain_packet(out, SSH_MSG_KEXDH_REPLY, buffer_ptr(body), buffer_len(body)) &&
          put_plain_packet(out, SSH_MSG_NEWKEYS, nullptr, 0));
  write_all(fd, out);
  return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size - 2 > kMaxReply) return 0;
  const KexMethod &method = kKexMethods[data[0] % kKexMethodCount];
  const bool signed_mode = (data[1] & kSignedBit) != 0;
  const char *hostkey = signed_mode ? "ssh-ed25519"
                                    : kHostKeyAlgs[(data[1] & ~(kRawDssBit | kSignedBit)) %
                                                   std::size(kHostKeyAlgs)];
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
  bool changed = true;
  std::thread answering;
  if (signed_mode) {
    // The choice the client is about to make, for the server's side.
    auto chosen = std::make_unique<Kex>();
    require(kex_choose_algorithms(lists(all_methods(), all_host_keys()),
                                  lists(method.name, hostkey), 0, *chosen) == KexNoMatch::none);
    require(buffer_init(chosen->my_kexinit) && buffer_init(chosen->peer_kexinit) &&
            buffer_append(chosen->my_kexinit, buffer_ptr(kex->my_kexinit),
                          buffer_len(kex->my_kexinit)) &&
            buffer_append(chosen->peer_kexinit, buffer_ptr(server), buffer_len(server)));
    answering = std::thread([&, chosen = std::move(chosen)] {
      changed = serve(wired.peer, *chosen, conn, data, size);
    });
  } else {
    require(shutdown(wired.peer, SHUT_WR) == 0);
    require(put_plain_packet(conn.input, SSH_MSG_KEXDH_REPLY, data, static_cast<uint32_t>(size)));
  }
  kex_input_kexinit(conn, SSH_MSG_KEXINIT, 0, kex);
  if (answering.joinable()) {
    // A client that stopped before its INIT leaves the server nothing to read.
    shutdown(wired.socket.handle, SHUT_RDWR);
    answering.join();
  }

  require(kex->method_name == method.name && kex->hostkey_alg == hostkey);
  const uint32_t code = conn.error_code.load();
  if (!changed) {
    require(code == 0 && kex->done == 1);
    require(conn.host_key_known.load() &&
            conn.host_key_fingerprint == key_fingerprint_sha256(host_key().blob));
    return 0;
  }
  require(code == SSH_PACKET_INTEGRITY || code == SSH_KEY_FAILURE);
  require(kex->done == 0 && !conn.host_key_known.load() && conn.host_key_fingerprint.empty());
  require(!conn.pending_newkeys[0] && !conn.pending_newkeys[1]);
  return 0;
}
