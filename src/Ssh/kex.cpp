// kex.cpp: key-exchange negotiation, the method table and the running of a
// method, the exchange hash and the host-key check, key derivation and
// NEWKEYS.
#include "Ssh/kex.h"

#include <brisklink.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "Ssh/cipher.h"
#include "Ssh/compat.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "Ssh/signature.h"

namespace {

// Transport messages that an exchange may see in between (RFC 4253 section
// 7.1): the key exchange takes them all and ignores what it does not run.
constexpr int kFirstTransportType = 1;
constexpr int kLastTransportType = 49;
// A DISCONNECT description is cut to what the packet layer's texts may hold.
constexpr size_t kMaxDisconnectText = 1023;

std::optional<std::string> match(const KexProposal &client, const KexProposal &server,
                                 size_t list) {
  return list_first_match(client[list].c_str(), server[list].c_str(), nullptr);
}

// choose_direction fills one direction's Newkeys from lists |enc|, |mac|
// and |comp|.
KexNoMatch choose_direction(const KexProposal &client, const KexProposal &server, size_t enc,
                            size_t mac, size_t comp, uint32_t compat, Newkeys &keys) {
  std::optional<std::string> name = match(client, server, enc);
  const Cipher *cipher = name ? cipher_by_name(name->c_str()) : nullptr;
  if (cipher == nullptr) return KexNoMatch::cipher;
  keys.enc.name = std::move(*name);
  keys.enc.cipher = cipher;
  keys.enc.key_len = cipher_keylen(cipher);
  keys.enc.block_size = cipher_blocksize(cipher);
  keys.enc.iv_len = cipher_ivlen(cipher);

  // An AEAD cipher authenticates its packets itself: that direction
  // negotiates no MAC, whatever the MAC lists hold.
  if (cipher_authlen(cipher) == 0) {
    name = match(client, server, mac);
    if (!name || mac_init(&keys.mac, name->c_str()) != 0) return KexNoMatch::mac;
    if ((compat & SSH_BUG_HMACKEY16) != 0) keys.mac.key_len = 16;
    keys.mac.name = std::move(*name);
  }

  // Only "none" is implemented; a client that offers nothing else never
  // gets another answer from a conforming server.
  name = match(client, server, comp);
  if (!name || *name != "none") return KexNoMatch::compression;
  keys.comp.type = 0;
  keys.comp.name = std::move(*name);
  return KexNoMatch::none;
}

struct NoMatchReport {
  const char *what;
  size_t list;
  uint32_t code;
};

NoMatchReport no_match_report(KexNoMatch m) {
  switch (m) {
    case KexNoMatch::kex:
      return {"key exchange method", kPropKexAlgs, SSH_KEY_FAILURE};
    case KexNoMatch::hostkey:
      return {"host key type", kPropHostKeyAlgs, SSH_KEY_FAILURE};
    case KexNoMatch::cipher:
      return {"cipher", kPropEncCtoS, SSH_NO_CIPHER};
    case KexNoMatch::mac:
      return {"MAC", kPropMacCtoS, SSH_NO_CIPHER};
    case KexNoMatch::compression:
    case KexNoMatch::none:
      break;
  }
  return {"compression", kPropCompCtoS, SSH_NO_COMPRESSION};
}

// refuse_negotiation ends the exchange on a list pair without a common
// entry: the server learns which list, the host gets the code.
void refuse_negotiation(SshConn &conn, Kex &kex, KexNoMatch m, const KexProposal &client,
                        const KexProposal &server) {
  NoMatchReport r = no_match_report(m);
  std::string text = std::string("no matching ") + r.what + " found: client " +
                     client[r.list] + " server " + server[r.list];
  text.resize(std::min(text.size(), kMaxDisconnectText));
  // The code first: the server may already have gone, and a failed
  // DISCONNECT must not make the refusal read as a lost connection.
  conn_fail(conn, r.code);
  packet_send_disconnect(conn, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, text.c_str());
  kex.newkeys[0].reset();
  kex.newkeys[1].reset();
}

bool append(Buffer &b, const void *data, size_t len) {
  return buffer_append(b, data, static_cast<uint32_t>(len));
}

// lists_name is true when the comma-separated |list| holds |name| whole.
bool lists_name(std::string_view list, std::string_view name) {
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

bool put_payload(Buffer &b, const Buffer &kexinit) {
  return buffer_put_int(b, buffer_len(kexinit) + 1) && buffer_put_char(b, SSH_MSG_KEXINIT) &&
         buffer_append(b, buffer_ptr(kexinit), buffer_len(kexinit));
}

bool put_view(Buffer &b, std::string_view s) {
  return buffer_put_string(b, s.data(), static_cast<uint32_t>(s.size()));
}

// The rows' steps: each method's own module does the work.
uint32_t dh_make_value(KexSide &side, const KexMethod &method, int need_bits, Buffer &init) {
  return dh_client_value(side.dh, method.group, need_bits, init);
}
ServerValue dh_reply(const KexSide &side, Reader &reply, Buffer &values, ossl_ptr<BIGNUM> &k) {
  return dh_take_reply(side.dh, reply, values, k);
}
uint32_t ecdh_make_value(KexSide &side, const KexMethod &method, int, Buffer &init) {
  return ecdh_client_value(side.ecdh, method.curve, init);
}
ServerValue ecdh_reply(const KexSide &side, Reader &reply, Buffer &values, ossl_ptr<BIGNUM> &k) {
  return ecdh_take_reply(side.ecdh, reply, values, k);
}

// accept_reply ends the client side of any method once the server's value
// is taken: the exchange hash over |values| and K, the host key |k_s| and
// signature |sig| checked, the keys derived and kex_finish_exchange.
void accept_reply(SshConn &conn, Kex &kex, std::string_view k_s, const Buffer &values,
                  const BIGNUM *k, std::string_view sig) {
  if (kex_hash_exchange(kex.hash, conn.client_version_string, conn.server_version_string,
                        kex.my_kexinit, kex.peer_kexinit, k_s, values, k,
                        conn.exchange_hash) != 0) {
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
  const uint8_t *h = conn.exchange_hash.data();
  const uint32_t hlen = static_cast<uint32_t>(conn.exchange_hash.size());
  if (uint32_t code = dh_check_host_key(conn, kex, k_s, sig, h, hlen); code != 0)
    return conn_fail(conn, code);
  if (kex_derive_keys(conn, kex, h, hlen, k) != 0) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  kex_finish_exchange(conn, kex);
}

// run_method runs the client side of the chosen method between KEXINIT and
// NEWKEYS. The curve methods' KEX_ECDH_INIT and KEX_ECDH_REPLY share the
// numbers and the layout of KEXDH_INIT and KEXDH_REPLY: string K_S, the
// server's value (an mpint f is a string on the wire too), string
// signature.
void run_method(SshConn &conn, Kex &kex) {
  if (kex.method < 0 || kex.method >= kKexMethodCount) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  const KexMethod &method = kKexMethods[kex.method];
  KexSide side;
  Buffer init;
  if (!buffer_init(init)) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  const int need_bits = static_cast<int>(kex.key_bytes_needed * 8);
  if (uint32_t code = method.make_value(side, method, need_bits, init); code != 0)
    return conn_fail(conn, code);
  packet_start(conn, SSH_MSG_KEXDH_INIT);
  if (!buffer_append(conn.outgoing_packet, buffer_ptr(init), buffer_len(init)))
    return conn_fail(conn, SSH_OUT_OF_MEMORY);
  packet_send(conn);
  if (packet_read_expect(conn, SSH_MSG_KEXDH_REPLY) != SSH_MSG_KEXDH_REPLY) {
    if (conn.error_code == 0) conn_fail(conn, SSH_ABNORMAL_DISCONNECT);
    return;
  }
  Reader r(conn.incoming_packet);
  std::string_view k_s, value, sig;
  if (!r.get_string(k_s)) return packet_integrity_error(conn);
  Reader at_value = r;
  if (!r.get_string(value) || !r.get_string(sig) || !r.at_end())
    return packet_integrity_error(conn);
  Buffer values;
  ossl_ptr<BIGNUM> k;
  if (!buffer_init(values)) return conn_fail(conn, SSH_OUT_OF_MEMORY);
  switch (method.take_reply(side, at_value, values, k)) {
    case ServerValue::taken:
      return accept_reply(conn, kex, k_s, values, k.get(), sig);
    case ServerValue::unreadable:
      return packet_integrity_error(conn);
    case ServerValue::refused:
      conn_fail(conn, SSH_KEY_FAILURE);
      return packet_disconnect(conn, method.curve != nullptr ? "bad server public ECDH value"
                                                              : "bad server public DH value");
    case ServerValue::failed:
      break;
  }
  conn_fail(conn, SSH_OUT_OF_MEMORY);
}

// drop_first_markers takes kKexStrictClient and kExtInfoClient out of the
// key-exchange list of our KEXINIT |kexinit|: both are offered in the
// first exchange only (a server that saw "ext-info-c" in a re-key would
// send EXT_INFO in the middle of the session). false when memory is short
// or the KEXINIT cannot be read back.
bool drop_first_markers(Buffer &kexinit) {
  KexProposal p;
  if (kex_parse_kexinit(buffer_ptr(kexinit), buffer_len(kexinit), p, nullptr) != 0) return false;
  std::string_view list = p[kPropKexAlgs];
  if (!lists_name(list, kKexStrictClient) && !lists_name(list, kExtInfoClient)) return true;
  std::string kept;
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (std::string_view name = list.substr(at, end - at);
        name != kKexStrictClient && name != kExtInfoClient)
      kept.append(kept.empty() ? "" : ",").append(name);
    at = end + 1;
  }
  p[kPropKexAlgs] = std::move(kept);
  return kex_proposal_to_buffer(kexinit, p);
}

void input_kexinit(SshConn &conn, Kex &kex, uint32_t seq) {
  uint32_t len = 0;
  const uint8_t *body = packet_get_raw(conn, &len);
  buffer_clear(kex.peer_kexinit);
  // Its storage goes between exchanges (kex_finish_exchange).
  if ((kex.peer_kexinit.capacity == 0 && !buffer_init(kex.peer_kexinit)) ||
      !append(kex.peer_kexinit, body, len)) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  KexProposal server;
  uint8_t first_kex_follows = 0;
  if (kex_parse_kexinit(body, len, server, &first_kex_follows) != 0) {
    packet_integrity_error(conn);
    return;
  }
  if (kex.session_id.empty()) {
    try {
      kex.server_offer = server;
    } catch (const std::bad_alloc &) {
      // Only the host's report of the offer misses it.
    }
  }
  if ((kex.flags & KEX_INIT_SENT) == 0 && kex_send_kexinit(conn, kex) != 0) return;

  KexProposal client;
  if (kex_parse_kexinit(buffer_ptr(kex.my_kexinit), buffer_len(kex.my_kexinit), client,
                        nullptr) != 0) {
    conn_fail(conn, SSH_KEY_FAILURE);
    return;
  }
  // Strict key exchange is agreed in the first KEXINITs only, and then the
  // server's KEXINIT must have been its very first packet: anything before
  // it is what a prefix-truncation attacker would have slipped in.
  if (kex.session_id.empty() && lists_name(client[kPropKexAlgs], kKexStrictClient) &&
      lists_name(server[kPropKexAlgs], kKexStrictServer)) {
    conn.strict_kex = true;
    if (seq != 0) {
      conn_fail(conn, SSH_KEY_FAILURE);
      packet_send_disconnect(conn, SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                             "strict key exchange: KEXINIT was not the first packet");
      return;
    }
  }
  KexNoMatch m = kex_choose_algorithms(client, server, conn.compat, kex);
  if (m != KexNoMatch::none) {
    refuse_negotiation(conn, kex, m, client, server);
    return;
  }
  // The server guessed our choice and sent its first method packet: drop
  // it when the guess was wrong.
  if (first_kex_follows != 0 && !kex_first_choices_match(client, server) &&
      (conn.compat & SSH_BUG_FIRSTKEXGUESS) == 0) {
    if (packet_read(conn, nullptr) < 0) return;
  }
  run_method(conn, kex);
}

}  // namespace

const KexMethod kKexMethods[kKexMethodCount] = {
    {"diffie-hellman-group1-sha1", 0, kDigestSha1, nullptr, dh_make_value, dh_reply},
    {"diffie-hellman-group14-sha1", 1, kDigestSha1, nullptr, dh_make_value, dh_reply},
    {"diffie-hellman-group14-sha256", 1, kDigestSha256, nullptr, dh_make_value, dh_reply},
    {"diffie-hellman-group16-sha512", 2, kDigestSha512, nullptr, dh_make_value, dh_reply},
    {"diffie-hellman-group18-sha512", 3, kDigestSha512, nullptr, dh_make_value, dh_reply},
    {"curve25519-sha256", -1, kDigestSha256, "X25519", ecdh_make_value, ecdh_reply},
    {"curve25519-sha256@libssh.org", -1, kDigestSha256, "X25519", ecdh_make_value, ecdh_reply},
    {"ecdh-sha2-nistp256", -1, kDigestSha256, "P-256", ecdh_make_value, ecdh_reply},
    {"ecdh-sha2-nistp384", -1, kDigestSha384, "P-384", ecdh_make_value, ecdh_reply},
    {"ecdh-sha2-nistp521", -1, kDigestSha512, "P-521", ecdh_make_value, ecdh_reply},
};

int kex_method_by_name(std::string_view name) {
  for (int i = 0; i < kKexMethodCount; ++i) {
    if (name == kKexMethods[i].name) return i;
  }
  return -1;
}

int kex_hash_exchange(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                      const Buffer &i_s, std::string_view k_s, const Buffer &values,
                      const BIGNUM *k, Bytes &out) {
  const uint32_t d = digest_bytes(hash);
  if (d == 0) return -10;
  Buffer b;
  if (!buffer_init(b) || !put_view(b, v_c) || !put_view(b, v_s) || !put_payload(b, i_c) ||
      !put_payload(b, i_s) || !put_view(b, k_s) ||
      !buffer_append(b, buffer_ptr(values), buffer_len(values)) || !buffer_put_bignum2(b, k)) {
    return -22;
  }
  try {
    out.assign(d, 0);
  } catch (const std::bad_alloc &) {
    return -22;
  }
  return digest_buffer(hash, b, out.data(), d) == 0 ? 0 : -22;
}

int kex_gen_hash(int hash, std::string_view v_c, std::string_view v_s, const Buffer &i_c,
                 const Buffer &i_s, std::string_view k_s, const BIGNUM *e, const BIGNUM *f,
                 const BIGNUM *k, Bytes &out) {
  if (digest_bytes(hash) == 0) return -10;
  Buffer values;
  if (!buffer_init(values) || !dh_put_values(values, e, f)) return -22;
  return kex_hash_exchange(hash, v_c, v_s, i_c, i_s, k_s, values, k, out);
}

uint32_t dh_check_host_key(SshConn &conn, const Kex &kex, std::string_view k_s,
                           std::string_view sig, const uint8_t *h, uint32_t hlen) {
  KeyPtr key = key_from_blob(reinterpret_cast<const uint8_t *>(k_s.data()),
                             static_cast<uint32_t>(k_s.size()));
  if (!key || key->type != kex.hostkey_type) return SSH_KEY_FAILURE;
  const std::string fp = key_fingerprint_sha256(k_s);
  if (fp.empty()) return SSH_KEY_FAILURE;
  const bool known = conn.host_key_known.load();
  // Within one connection the server keeps its key: a re-key that shows
  // another one is refused like a key the host did not expect.
  if (known ? fp != conn.host_key_fingerprint
            : !conn.expected_fingerprint.empty() && fp != conn.expected_fingerprint) {
    conn.host_key_refused = true;
    return SSH_KEY_FAILURE;
  }
  // RFC 8332: the signature's name is the negotiated algorithm, so a server
  // cannot fall back to SHA-1 once rsa-sha2 was agreed. Raw DSA signatures
  // carry no name.
  bool raw_dss = kex.hostkey_type == KEY_DSA && (conn.compat & SSH_BUG_DSSRAWSIG) != 0;
  std::string_view sig_name;
  if (!raw_dss && (!Reader(sig.data(), sig.size()).get_string(sig_name) ||
                   sig_name != kex.hostkey_alg)) {
    return SSH_KEY_FAILURE;
  }
  int verdict = key_verify(&conn, key.get(), reinterpret_cast<const uint8_t *>(sig.data()),
                           static_cast<uint32_t>(sig.size()), h, hlen);
  if (verdict != 1) return SSH_KEY_FAILURE;
  if (!known) {
    // Written once, before the flag that lets other threads read it.
    conn.host_key_fingerprint = fp;
    conn.host_key_blob.assign(k_s.begin(), k_s.end());
    conn.host_key_known.store(true);
  }
  return 0;
}

int32_t kex_hostkey_key_type(std::string_view alg) {
  if (alg == "ssh-rsa" || alg == "rsa-sha2-256" || alg == "rsa-sha2-512") return KEY_RSA;
  // The other algorithms are named like their keys.
  const int32_t type = key_type_from_name(alg);
  if (alg.starts_with("ssh-") || alg.starts_with("ecdsa-")) return type;
  return KEY_UNSPEC;
}

bool kex_method_known(std::string_view name) { return kex_method_by_name(name) >= 0; }

bool host_key_method_known(std::string_view name) {
  return kex_hostkey_key_type(name) != KEY_UNSPEC;
}

std::string kex_with_first_markers(std::string_view kex_list) {
  std::string out(kex_list);
  if (kex_list.empty()) return out;
  for (std::string_view marker : {kKexStrictClient, kExtInfoClient}) {
    if (!lists_name(kex_list, marker)) out.append(",").append(marker);
  }
  return out;
}

bool kex_proposal_to_buffer(Buffer &b, const KexProposal &proposal) {
  buffer_clear(b);
  const uint8_t cookie[kKexCookieLen] = {};
  bool ok = buffer_append(b, cookie, sizeof cookie);
  for (const std::string &list : proposal) {
    ok = ok && buffer_put_string(b, list.data(), static_cast<uint32_t>(list.size()));
  }
  ok = ok && buffer_put_char(b, 0) && buffer_put_int(b, 0);
  return ok && !b.refused;
}

int kex_parse_kexinit(const uint8_t *payload, size_t len, KexProposal &out,
                      uint8_t *first_kex_follows) {
  if (len < kKexCookieLen) return -4;
  Reader r(payload + kKexCookieLen, len - kKexCookieLen);
  for (std::string &list : out) {
    std::string_view s;
    if (!r.get_string(s)) return -4;
    list.assign(s);
  }
  uint8_t follows = 0;
  uint32_t reserved = 0;
  if (!r.get_u8(follows) || !r.get_u32(reserved)) return -4;
  if (first_kex_follows != nullptr) *first_kex_follows = follows;
  return r.at_end() ? 0 : 1;
}

KexNoMatch kex_choose_algorithms(const KexProposal &client, const KexProposal &server,
                                 uint32_t compat, Kex &kex) {
  // Lists 3, 5, 7 are the server's sending direction, our receiving one.
  const size_t lists[2][3] = {{kPropEncStoC, kPropMacStoC, kPropCompStoC},
                              {kPropEncCtoS, kPropMacCtoS, kPropCompCtoS}};
  uint32_t need = 0;
  for (int dir = 0; dir < 2; ++dir) {
    kex.newkeys[dir] = std::make_unique<Newkeys>();
    Newkeys &keys = *kex.newkeys[dir];
    KexNoMatch m = choose_direction(client, server, lists[dir][0], lists[dir][1], lists[dir][2],
                                    compat, keys);
    if (m != KexNoMatch::none) return m;
    need = std::max({need, keys.enc.key_len, keys.enc.block_size, keys.enc.iv_len,
                     keys.mac.key_len});
  }

  std::optional<std::string> name = match(client, server, kPropKexAlgs);
  int method = name ? kex_method_by_name(*name) : -1;
  if (method < 0) return KexNoMatch::kex;
  kex.name = std::move(*name);
  kex.method_name = kex.name;
  kex.method = method;
  kex.hash = kKexMethods[method].hash;

  name = match(client, server, kPropHostKeyAlgs);
  int32_t type = name ? kex_hostkey_key_type(*name) : KEY_UNSPEC;
  if (type == KEY_UNSPEC) return KexNoMatch::hostkey;
  kex.hostkey_alg = std::move(*name);
  kex.hostkey_type = type;
  kex.key_bytes_needed = need;
  return KexNoMatch::none;
}

int kex_first_choices_match(const KexProposal &client, const KexProposal &server) {
  for (size_t list : {kPropKexAlgs, kPropHostKeyAlgs}) {
    std::string_view c = client[list], s = server[list];
    if (c.substr(0, c.find(',')) != s.substr(0, s.find(','))) return 0;
  }
  return 1;
}

int kex_derive_key(int hash, char letter, uint32_t need, const Buffer &k_mpint,
                   const uint8_t *h, uint32_t hlen, const Bytes &session_id, Bytes &out) {
  const uint32_t d = digest_bytes(hash);
  if (d == 0) return -10;
  try {
    out.assign((need + d - 1) / d * d, 0);
  } catch (const std::bad_alloc &) {
    return -22;
  }
  Buffer in;
  if (!buffer_init(in)) return -22;
  bool ok = buffer_append(in, buffer_ptr(k_mpint), buffer_len(k_mpint)) &&
            buffer_append(in, h, hlen) && buffer_put_char(in, static_cast<uint8_t>(letter)) &&
            append(in, session_id.data(), session_id.size()) &&
            digest_buffer(hash, in, out.data(), d) == 0;
  for (uint32_t have = d; ok && have < need; have += d) {
    buffer_clear(in);
    ok = buffer_append(in, buffer_ptr(k_mpint), buffer_len(k_mpint)) &&
         buffer_append(in, h, hlen) && buffer_append(in, out.data(), have) &&
         digest_buffer(hash, in, out.data() + have, d) == 0;
  }
  if (!ok) return -22;
  out.resize(need);
  return 0;
}

int kex_derive_keys(SshConn &conn, Kex &kex, const uint8_t *h, uint32_t hlen, const BIGNUM *k) {
  if (!kex.newkeys[0] || !kex.newkeys[1]) return -1;
  Buffer k_mpint;
  if (!buffer_init(k_mpint) || !buffer_put_bignum2(k_mpint, k)) return -2;
  try {
    if (kex.session_id.empty()) kex.session_id.assign(h, h + hlen);
  } catch (const std::bad_alloc &) {
    return -2;
  }
  // Letters A..F: IVs, cipher keys and MAC keys, client to server first.
  Bytes keys[6];
  for (int i = 0; i < 6; ++i) {
    int r = kex_derive_key(kex.hash, static_cast<char>('A' + i), kex.key_bytes_needed, k_mpint,
                           h, hlen, kex.session_id, keys[i]);
    if (r != 0) return r;
  }
  Newkeys &send = *kex.newkeys[1], &receive = *kex.newkeys[0];
  send.enc.iv = std::move(keys[0]);
  receive.enc.iv = std::move(keys[1]);
  send.enc.key = std::move(keys[2]);
  receive.enc.key = std::move(keys[3]);
  send.mac.key = std::move(keys[4]);
  receive.mac.key = std::move(keys[5]);
  std::lock_guard<std::mutex> lock(conn.newkeys_lock);
  conn.pending_newkeys[0] = std::move(kex.newkeys[0]);
  conn.pending_newkeys[1] = std::move(kex.newkeys[1]);
  return 0;
}

Kex *kex_create(SshConn &conn, const KexProposal &proposal) {
  kex_free(conn);
  KexProposal offered;
  try {
    offered = proposal;
    offered[kPropKexAlgs] = kex_with_first_markers(proposal[kPropKexAlgs]);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return nullptr;
  }
  Kex *kex = new (std::nothrow) Kex;
  if (kex == nullptr || !buffer_init(kex->peer_kexinit) || !buffer_init(kex->my_kexinit) ||
      !kex_proposal_to_buffer(kex->my_kexinit, offered)) {
    delete kex;
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return nullptr;
  }
  conn.kex = kex;
  kex_set_dispatch(conn);
  if (kex_send_kexinit(conn, *kex) != 0) return nullptr;
  return kex;
}

void kex_free(SshConn &conn) {
  delete conn.kex;
  conn.kex = nullptr;
}

int kex_send_kexinit(SshConn &conn, Kex &kex) {
  if ((kex.flags & KEX_INIT_SENT) != 0) return 0;
  kex.done = 0;
  if (buffer_len(kex.my_kexinit) < kKexCookieLen) {
    conn_fail(conn, SSH_KEY_FAILURE);
    return -4;
  }
  try {
    if (!kex.session_id.empty() && !drop_first_markers(kex.my_kexinit)) {
      conn_fail(conn, SSH_OUT_OF_MEMORY);
      return -2;
    }
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return -2;
  }
  if (!random_bytes(buffer_ptr(kex.my_kexinit), kKexCookieLen)) {
    conn_fail(conn, SSH_INTERNAL_AUTH_ERROR);
    return -22;
  }
  packet_start(conn, SSH_MSG_KEXINIT);
  if (!buffer_append(conn.outgoing_packet, buffer_ptr(kex.my_kexinit),
                     buffer_len(kex.my_kexinit))) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return -2;
  }
  packet_send(conn);
  kex.flags |= KEX_INIT_SENT;
  return 0;
}

void kex_input_kexinit(SshConn &conn, int, uint32_t seq, void *) {
  if (conn.kex == nullptr) return;
  try {
    input_kexinit(conn, *conn.kex, seq);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
  }
}

void kex_ignore_message(SshConn &conn, int, uint32_t, void *) {
  // Under strict key exchange the first exchange admits nothing else.
  if (conn.strict_kex && conn.newkeys[0] == nullptr) {
    conn_fail(conn, SSH_KEY_FAILURE);
    packet_send_disconnect(conn, SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                           "strict key exchange: unexpected message in the first exchange");
  }
}

void kex_set_dispatch(SshConn &conn) {
  dispatch_range(conn, kFirstTransportType, kLastTransportType, kex_ignore_message);
  dispatch_set(conn, SSH_MSG_KEXINIT, kex_input_kexinit);
}

void kex_finish_exchange(SshConn &conn, Kex &kex) {
  kex_set_dispatch(conn);
  packet_start(conn, SSH_MSG_NEWKEYS);
  packet_send(conn);
  if (packet_read_expect(conn, SSH_MSG_NEWKEYS) != SSH_MSG_NEWKEYS) {
    conn_fail(conn, SSH_ABNORMAL_DISCONNECT);
    return;
  }
  if (buffer_len(conn.incoming_packet) != 0) packet_integrity_error(conn);
  kex.done = 1;
  // Only a re-key needs it again, and it may never come.
  buffer_free(kex.peer_kexinit);
  kex.flags &= ~KEX_INIT_SENT;
  kex.name.clear();
}
