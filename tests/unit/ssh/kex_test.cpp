/*
 * Tests the negotiation half of the SSH key exchange: building and parsing KEXINIT, choosing
 * algorithms from two proposals, deriving the keys, and strict key exchange. Most tests work on
 * plain proposals, ten comma-separated lists indexed by the kProp constants, and change one list
 * of a standard client or server at a time. The derivation tests check fixed vectors first and
 * then use the same function to check where each of the six keys ends up. The strict exchange
 * tests need a real connection, so they run the message handlers on an SshConn whose socket is one
 * end of a socketpair, and read the outcome from its flag and error code.
 */
#include "Ssh/kex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Ssh/cipher.h"
#include "Ssh/compat.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "brisklink.h"
#include "crypto_test_util.h"
#include "net/net.h"

namespace {

// The order matters to the tests below: group 18 and rsa-sha2-512 are the client's first choices,
// and FirstChoicesMatch relies on that.
constexpr const char kKexList[] =
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
constexpr const char kHostKeyList[] = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";

// Ciphers and MACs come from the library's own proposals, so the expected choices below also
// depend on the order there, such as hmac-sha1 standing ahead of hmac-sha2-256. The same list
// serves both directions.
KexProposal client_proposal() {
  std::string ciphers = cipher_proposal().value_or("");
  std::string macs = mac_proposal().value_or("");
  return {kKexList, kHostKeyList, ciphers, ciphers, macs, macs, "none", "none", "", ""};
}

// server_proposal is an OpenSSH-like server with the lists given.
KexProposal server_proposal(std::string cipher = "aes128-ctr,aes256-ctr",
                            std::string mac = "hmac-sha2-256,hmac-sha1") {
  return {"curve25519-sha256,diffie-hellman-group14-sha256",
          "ssh-ed25519,rsa-sha2-512",
          cipher,
          cipher,
          mac,
          mac,
          "none,zlib@openssh.com",
          "none,zlib@openssh.com",
          "",
          ""};
}

// Returns the payload as it follows the message type byte: the cookie comes first, as the next
// test shows.
ByteVec payload_of(const KexProposal &p) {
  Buffer b;
  EXPECT_TRUE(buffer_init(b));
  EXPECT_TRUE(kex_proposal_to_buffer(b, p));
  return unread(b);
}

TEST(Kexinit, BuildsTheTenListsBehindAZeroCookie) {
  // The lists differ in length and some are empty, so a swapped list or a dropped length word
  // changes the bytes.
  const KexProposal p = {"a", "bb", "", "c,d", "e", "f", "none", "none", "", "l"};
  ByteVec expected(16, 0);
  for (const std::string &list : p) {
    // Each list is preceded by its length as four big-endian bytes, and an empty list still gets
    // its four zeros.
    for (int shift : {24, 16, 8, 0}) expected.push_back(static_cast<uint8_t>(list.size() >> shift));
    expected.insert(expected.end(), list.begin(), list.end());
  }
  expected.insert(expected.end(), {0, 0, 0, 0, 0});  // first_kex_packet_follows, reserved
  EXPECT_EQ(hex(payload_of(p)), hex(expected));
}

TEST(Kexinit, ParsesWhatItBuildsAndRefusesShortOrLongPayloads) {
  const KexProposal p = client_proposal();
  ByteVec bytes = payload_of(p);
  KexProposal out;
  // Starts at a value the parser would never produce from this payload, so the check for 0 proves
  // it was written.
  uint8_t follows = 9;
  ASSERT_EQ(kex_parse_kexinit(bytes.data(), bytes.size(), out, &follows), 0);
  EXPECT_EQ(out, p);
  EXPECT_EQ(follows, 0);

  // The payload ends with the one-byte flag and four reserved bytes, which puts the flag fifth
  // from the end.
  bytes[bytes.size() - 5] = 1;
  ASSERT_EQ(kex_parse_kexinit(bytes.data(), bytes.size(), out, &follows), 0);
  EXPECT_EQ(follows, 1);

  // The cuts fall before the cookie, inside it, right after it, after the first length word and
  // inside the reserved bytes. Each must give -4, whereas a surplus byte after a complete payload
  // gives 1.
  for (size_t cut : {size_t{0}, size_t{15}, size_t{16}, size_t{20}, bytes.size() - 1}) {
    EXPECT_EQ(kex_parse_kexinit(bytes.data(), cut, out, nullptr), -4) << cut;
  }
  bytes.push_back(0);
  EXPECT_EQ(kex_parse_kexinit(bytes.data(), bytes.size(), out, nullptr), 1);

  // A list whose length word runs past the payload.
  ByteVec lying(16, 0);
  // The length word says 0x1000, or 4096 bytes, but only one follows.
  lying.insert(lying.end(), {0x00, 0x00, 0x10, 0x00, 'x'});
  EXPECT_EQ(kex_parse_kexinit(lying.data(), lying.size(), out, nullptr), -4);
}

TEST(KexChoose, ClientOrderWinsInBothDirections) {
  Kex kex;
  ASSERT_EQ(kex_choose_algorithms(client_proposal(), server_proposal(), 0, kex), KexNoMatch::none);
  // Index 0 is the direction from the server to us and index 1 the direction from us to the
  // server, as the next test shows with lists that differ.
  for (int dir = 0; dir < 2; ++dir) {
    ASSERT_TRUE(kex.newkeys[dir]);
    EXPECT_EQ(kex.newkeys[dir]->enc.name, "aes128-ctr");
    // The server lists hmac-sha2-256 first, so this result can only come from following the
    // client's order.
    EXPECT_EQ(kex.newkeys[dir]->mac.name, "hmac-sha1");
    EXPECT_EQ(kex.newkeys[dir]->comp.name, "none");
  }
  EXPECT_EQ(kex.name, "diffie-hellman-group14-sha256");
  EXPECT_EQ(kex.hash, kDigestSha256);
  EXPECT_EQ(kex.hostkey_alg, "rsa-sha2-512");
  EXPECT_EQ(kex.hostkey_type, KEY_RSA);
  EXPECT_EQ(kex.key_bytes_needed, 20u);  // max(16, 16, 16, 20)
}

// Changes one cipher list and one MAC list in opposite directions, so mixing up the two indices
// gives a wrong name on both sides. The key size needed is taken over both directions: the 64
// bytes come from the MAC we receive with, although the one we send with needs only 20.
TEST(KexChoose, DirectionsUseTheirOwnLists) {
  KexProposal server = server_proposal();
  server[kPropEncCtoS] = "aes256-ctr";
  server[kPropMacStoC] = "hmac-sha2-512";
  Kex kex;
  ASSERT_EQ(kex_choose_algorithms(client_proposal(), server, 0, kex), KexNoMatch::none);
  EXPECT_EQ(kex.newkeys[1]->enc.name, "aes256-ctr");
  EXPECT_EQ(kex.newkeys[0]->enc.name, "aes128-ctr");
  EXPECT_EQ(kex.newkeys[0]->mac.name, "hmac-sha2-512");
  EXPECT_EQ(kex.newkeys[1]->mac.name, "hmac-sha1");
  EXPECT_EQ(kex.key_bytes_needed, 64u);  // max(32, 16, 16, 64)
}

// The need is the largest of the cipher's key, block and IV sizes and the MAC key size. For
// 3des-cbc with hmac-md5 the 24-byte cipher key beats the 16-byte MAC key. With SSH_BUG_HMACKEY16
// the MAC key counts as 16 bytes, so hmac-sha2-512 no longer raises the need to 64.
TEST(KexChoose, KeyBytesNeeded) {
  struct {
    const char *cipher, *mac;
    uint32_t compat, need;
  } cases[] = {
      {"aes256-ctr", "hmac-sha2-512", 0, 64},
      {"3des-cbc", "hmac-md5", 0, 24},
      {"aes128-cbc", "hmac-sha1-96", 0, 20},  // the key is the digest's size, not the tag's
      {"aes128-cbc", "hmac-sha2-512", SSH_BUG_HMACKEY16, 16},
  };
  for (const auto &c : cases) {
    Kex kex;
    ASSERT_EQ(kex_choose_algorithms(client_proposal(), server_proposal(c.cipher, c.mac), c.compat,
                                    kex),
              KexNoMatch::none)
        << c.cipher << ' ' << c.mac;
    EXPECT_EQ(kex.key_bytes_needed, c.need) << c.cipher << ' ' << c.mac;
  }
}

TEST(KexChoose, NamesTheListWithoutACommonEntry) {
  struct {
    size_t list;
    const char *server;
    KexNoMatch expected;
  } cases[] = {
      {kPropEncStoC, "chacha20-poly1305@openssh.com", KexNoMatch::cipher},
      {kPropEncCtoS, "aes128-gcm@openssh.com", KexNoMatch::cipher},
      {kPropMacCtoS, "hmac-sha2-256-etm@openssh.com", KexNoMatch::mac},
      {kPropCompStoC, "zlib@openssh.com", KexNoMatch::compression},
      {kPropKexAlgs, "curve25519-sha256,ecdh-sha2-nistp256", KexNoMatch::kex},
      {kPropHostKeyAlgs, "ssh-ed25519", KexNoMatch::hostkey},
      {kPropEncStoC, "", KexNoMatch::cipher},
  };
  for (const auto &c : cases) {
    KexProposal server = server_proposal();
    // Only one list is spoiled in each row and the rest still match, so the result must name
    // exactly that list. An empty list counts as having no common entry.
    server[c.list] = c.server;
    Kex kex;
    EXPECT_EQ(kex_choose_algorithms(client_proposal(), server, 0, kex), c.expected) << c.server;
  }
}

TEST(KexChoose, HostKeyAlgorithmsAndTheirKeyModel) {
  struct {
    const char *server;
    int32_t type;
  } cases[] = {
      {"rsa-sha2-256,ssh-dss", KEY_RSA},
      {"ssh-rsa", KEY_RSA},
      {"ssh-dss,ssh-rsa", KEY_RSA},  // the client's order decides
      {"ssh-dss", KEY_DSA},
  };
  for (const auto &c : cases) {
    KexProposal server = server_proposal();
    server[kPropHostKeyAlgs] = c.server;
    Kex kex;
    ASSERT_EQ(kex_choose_algorithms(client_proposal(), server, 0, kex), KexNoMatch::none);
    EXPECT_EQ(kex.hostkey_type, c.type) << c.server;
  }
  struct Name {
    const char *alg;
    int32_t type;
  };
  // Names must match whole and in lower case. Old short names, other curves and certificate
  // variants all map to KEY_UNSPEC.
  const Name names[] = {
      {"ssh-ed25519", KEY_ED25519},
      {"ecdsa-sha2-nistp256", KEY_ECDSA_P256},
      {"ecdsa-sha2-nistp384", KEY_ECDSA_P384},
      {"ecdsa-sha2-nistp521", KEY_ECDSA_P521},
      {"rsa", KEY_UNSPEC},
      {"dsa", KEY_UNSPEC},
      {"rsa1", KEY_UNSPEC},
      {"RSA-SHA2-512", KEY_UNSPEC},
      {"ecdsa-sha2-nistp192", KEY_UNSPEC},
      {"ssh-ed448", KEY_UNSPEC},
      {"ssh-ed25519-cert-v01@openssh.com", KEY_UNSPEC},
  };
  for (const Name &n : names) {
    EXPECT_EQ(kex_hostkey_key_type(n.alg), n.type) << n.alg;
    // The two lookups must agree: a name counts as known exactly when it maps to a key type.
    EXPECT_EQ(host_key_method_known(n.alg), n.type != KEY_UNSPEC) << n.alg;
  }
}

TEST(KexChoose, EllipticMethodsAndHostKeys) {
  KexProposal client = client_proposal();
  // The new names go in front because the client's order decides; behind the fixed groups they
  // would lose to any shared group.
  client[kPropKexAlgs] = "curve25519-sha256,ecdh-sha2-nistp384," + client[kPropKexAlgs];
  client[kPropHostKeyAlgs] = "ssh-ed25519,ecdsa-sha2-nistp521," + client[kPropHostKeyAlgs];
  struct Case {
    const char *kex, *hostkey, *method;
    int hash;
    int32_t type;
  };
  const Case cases[] = {
      {"curve25519-sha256,diffie-hellman-group14-sha256", "rsa-sha2-512,ssh-ed25519",
       "curve25519-sha256", kDigestSha256, KEY_ED25519},
      {"ecdh-sha2-nistp384,curve25519-sha256@libssh.org", "ecdsa-sha2-nistp521",
       "ecdh-sha2-nistp384", kDigestSha384, KEY_ECDSA_P521},
      {"diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com", "rsa-sha2-256",
       "diffie-hellman-group14-sha256", kDigestSha256, KEY_RSA},
  };
  for (const Case &c : cases) {
    KexProposal server = server_proposal();
    server[kPropKexAlgs] = c.kex;
    server[kPropHostKeyAlgs] = c.hostkey;
    Kex kex;
    ASSERT_EQ(kex_choose_algorithms(client, server, 0, kex), KexNoMatch::none) << c.kex;
    EXPECT_EQ(kex.name, c.method);
    EXPECT_EQ(kex.hash, c.hash);
    EXPECT_EQ(kex.hostkey_type, c.type);
  }
  // The markers of strict key exchange are never a method.
  KexProposal server = server_proposal();
  server[kPropKexAlgs] = "kex-strict-c-v00@openssh.com";
  KexProposal marked = client;
  // Both sides now list the client's marker and share nothing else. Treating it as an ordinary
  // name would pick it as the method, so the choice has to fail instead.
  marked[kPropKexAlgs] = kex_with_first_markers(client[kPropKexAlgs]);
  Kex kex;
  EXPECT_EQ(kex_choose_algorithms(marked, server, 0, kex), KexNoMatch::kex);
}

TEST(KexNames, KnownMethods) {
  for (const char *name :
       {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
        "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group1-sha1",
        "diffie-hellman-group14-sha1", "diffie-hellman-group14-sha256",
        "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512"}) {
    EXPECT_TRUE(kex_method_known(name)) << name;
  }
  // Besides markers and unsupported methods these are near misses: a name in capitals, one with a
  // trailing comma and the empty string.
  for (const char *name :
       {"kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com", "ext-info-c",
        "sntrup761x25519-sha512@openssh.com", "diffie-hellman-group-exchange-sha256",
        "CURVE25519-SHA256", "curve25519-sha256,", ""}) {
    EXPECT_FALSE(kex_method_known(name)) << name;
  }
}

// The client's strict-exchange and ext-info offers go with any list of
// methods: the countermeasure guards the ciphers and MACs, whatever method
// they follow.
TEST(KexStrict, MarkersWithEveryList) {
  const std::string markers = ",kex-strict-c-v00@openssh.com,ext-info-c";
  struct Case {
    std::string list, expected;
  };
  const Case cases[] = {
      {kKexList, kKexList + markers},
      {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha256" + markers},
      {"curve25519-sha256", "curve25519-sha256" + markers},
      {"diffie-hellman-group14-sha256,ecdh-sha2-nistp521",
       "diffie-hellman-group14-sha256,ecdh-sha2-nistp521" + markers},
      {"curve25519-sha256@libssh.org,kex-strict-c-v00@openssh.com",
       "curve25519-sha256@libssh.org,kex-strict-c-v00@openssh.com,ext-info-c"},
      {"curve25519-sha256,ext-info-c", "curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com"},
      {"curve25519-sha256x", "curve25519-sha256x" + markers},
      {"", ""},
  };
  // Only a missing marker is appended and the given order is kept: a list that already has the
  // strict marker gains just ext-info-c. Unknown names do not matter, and an empty list stays
  // empty instead of turning into markers alone.
  for (const Case &c : cases) {
    EXPECT_EQ(kex_with_first_markers(c.list), c.expected) << c.list;
  }
}

// Only the first entry of the method list and of the host key list counts, and both must be equal.
// In SSH this decides whether a key exchange packet sent on a guess can be used.
TEST(KexChoose, FirstChoicesMatch) {
  KexProposal client = client_proposal();
  KexProposal server = server_proposal();
  server[kPropKexAlgs] = "diffie-hellman-group18-sha512,x";
  server[kPropHostKeyAlgs] = "rsa-sha2-512";
  EXPECT_EQ(kex_first_choices_match(client, server), 1);
  // rsa-sha2-512 is still offered by both sides, but it is no longer the server's first entry.
  server[kPropHostKeyAlgs] = "ssh-rsa,rsa-sha2-512";
  EXPECT_EQ(kex_first_choices_match(client, server), 0);
  server[kPropHostKeyAlgs] = "rsa-sha2-512";
  // The client's name is a prefix of this one, so the comparison must cover the full entry.
  server[kPropKexAlgs] = "diffie-hellman-group18-sha5121";
  EXPECT_EQ(kex_first_choices_match(client, server), 0);
}

// Worked example, computed with Python's hashlib (mpint per RFC 4251, key
// chaining per RFC 4253 section 7.2):
//   K = int('f' + '0123456789abcdef' * 8, 16)  (top bit set: mpint gets a 00)
//   H = bytes(range(1, 21)), session_id = bytes(range(101, 121))
//   out = HASH(mpint(K) + H + letter + sid); while short: out += HASH(mpint(K) + H + out)
struct DeriveCase {
  int hash;
  char letter;
  uint32_t need;
  const char *key;
};
// The lengths reach both ends of the chaining. SHA-1 yields 20 bytes a round, so 64 take four
// rounds, 80 bytes cut to 64; SHA-256 cuts its single 32-byte round to 16; SHA-512 needs two
// rounds, 128 bytes cut to 100. The first row is used again by the hand-over test, which needs its
// digest, letter and length.
const DeriveCase kDeriveCases[] = {
    {kDigestSha1, 'C', 64,
     "1673c4bb49a5f8384aee356c81147ffb713c15010adb8f49b5757cd82a827ee1e361ffa6a85c52085eb1bbdc"
     "fa791b5f310d7821da780716236a26ae1267172c"},
    {kDigestSha256, 'A', 16, "57bbf232cab9d5a316aea66e39a3d95a"},
    {kDigestSha512, 'F', 100,
     "7e5de71379f73323831db12ed0f679430e053a3e330d159cc3be9fd05976283d93da2dd45aff2928891338ec"
     "381423d963eee4048eeb029aaebe37ba6132761707ef70b52c60ce37c5c9bf987f90b49c283627686fe4dc8b"
     "8218a6d22b96cb935587b30b"},
};

// The K of the worked example, the same number the exchange hash test uses. BN_hex2bn allocates it
// because k starts null, and the returned pointer owns it.
ossl_ptr<BIGNUM> example_k() {
  BIGNUM *k = nullptr;
  std::string text = "f";
  for (int i = 0; i < 8; ++i) text += "0123456789abcdef";
  BN_hex2bn(&k, text.c_str());
  return ossl_ptr<BIGNUM>(k);
}

// Twenty consecutive bytes, the length of a SHA-1 hash: from 1 this is the example's H, from 101
// its session id.
ByteVec range_bytes(uint8_t from) {
  ByteVec v;
  for (int i = 0; i < 20; ++i) v.push_back(static_cast<uint8_t>(from + i));
  return v;
}

TEST(KexDerive, MatchesTheWorkedExample) {
  Buffer k;
  ASSERT_TRUE(buffer_init(k));
  // The derivation takes K already encoded as an mpint. One buffer serves every case, so the
  // function must read it without consuming it.
  ASSERT_TRUE(buffer_put_bignum2(k, example_k().get()));
  const ByteVec h = range_bytes(1), sid_bytes = range_bytes(101);
  const Bytes sid(sid_bytes.begin(), sid_bytes.end());
  for (const DeriveCase &c : kDeriveCases) {
    Bytes out;
    ASSERT_EQ(kex_derive_key(c.hash, c.letter, c.need, k, h.data(), 20, sid, out), 0);
    EXPECT_EQ(hex(out.data(), out.size()), c.key) << c.letter;
  }
  Bytes out;
  EXPECT_EQ(kex_derive_key(kDigestRipemd160, 'A', 16, k, h.data(), 20, sid, out), -10);
}

TEST(KexDerive, HandsTheSixKeysOverAndKeepsTheFirstSessionId) {
  SshConn conn;
  Kex kex;
  ASSERT_EQ(kex_choose_algorithms(client_proposal(), server_proposal("3des-cbc", "hmac-sha1"), 0,
                                  kex),
            KexNoMatch::none);
  // The negotiated method would bring SHA-256 and a need of 24 bytes. Both are overridden so that
  // the keys can be compared with the SHA-1 vector of 64 bytes.
  kex.hash = kDigestSha1;
  kex.key_bytes_needed = 64;
  const ByteVec sid = range_bytes(101), other_h = range_bytes(1);
  ossl_ptr<BIGNUM> k = example_k();
  // In the first exchange the hash also becomes the session id, so the example's session id is
  // passed in as H.
  ASSERT_EQ(kex_derive_keys(conn, kex, sid.data(), 20, k.get()), 0);
  EXPECT_EQ(hex(kex.session_id.data(), kex.session_id.size()), hex(sid));
  ASSERT_TRUE(conn.pending_newkeys[0] && conn.pending_newkeys[1]);
  // The key sets were moved to the connection, where they wait as pending, and kex no longer owns
  // them.
  EXPECT_FALSE(kex.newkeys[0] || kex.newkeys[1]);

  // A second exchange: new H, the session id stays the first one.
  conn.pending_newkeys[0].reset();
  conn.pending_newkeys[1].reset();
  ASSERT_EQ(kex_choose_algorithms(client_proposal(), server_proposal("3des-cbc", "hmac-sha1"), 0,
                                  kex),
            KexNoMatch::none);
  kex.hash = kDigestSha1;
  kex.key_bytes_needed = 64;
  // The same Kex is used again, since it carries the session id from one exchange to the next. If
  // this call replaced the id with the new H, every later key would differ from the server's.
  ASSERT_EQ(kex_derive_keys(conn, kex, other_h.data(), 20, k.get()), 0);
  EXPECT_EQ(hex(kex.session_id.data(), kex.session_id.size()), hex(sid));
  const Newkeys &send = *conn.pending_newkeys[1], &receive = *conn.pending_newkeys[0];
  auto hexed = [](const Bytes &b) { return hex(b.data(), b.size()); };
  EXPECT_EQ(hexed(send.enc.key), kDeriveCases[0].key);  // "C" with this H, K and session id
  Buffer kb;
  ASSERT_TRUE(buffer_init(kb));
  ASSERT_TRUE(buffer_put_bignum2(kb, k.get()));
  const Bytes sid_bytes(sid.begin(), sid.end());
  const char letters[] = "ABCDEF";
  // RFC 4253 gives A and B to the IVs, C and D to the cipher keys, E and F to the MAC keys, each
  // pair with the direction from client to server first. We are the client, so the send side comes
  // first in each pair.
  const Bytes *placed[] = {&send.enc.iv, &receive.enc.iv,  &send.enc.key,
                           &receive.enc.key, &send.mac.key, &receive.mac.key};
  for (int i = 0; i < 6; ++i) {
    Bytes expected;
    // All six are compared at 64 bytes, because the overridden key_bytes_needed sets one length
    // for every key, whatever the cipher itself uses.
    ASSERT_EQ(kex_derive_key(kDigestSha1, letters[i], 64, kb, other_h.data(), 20, sid_bytes,
                             expected),
              0);
    EXPECT_EQ(hexed(*placed[i]), hexed(expected)) << letters[i];
  }
}

}  // namespace

namespace {

// One server KEXINIT handed to the handler as the packet of sequence number
// |seq|, with our KEXINIT marked sent; the server's cipher list matches
// none of ours, so the exchange stops right after the strict check with
// 19 unless that check refused it first. The DISCONNECT goes to a
// socketpair.
struct StrictRun {
  // The connection's state after the handler returns: whether strict key exchange was agreed, and
  // the error code it stopped with.
  bool strict = false;
  uint32_t code = 0;
};

// Wired connects a connection's socket to a socketpair whose other end
// nobody reads, for the DISCONNECT a refusal sends.
struct Wired {
  NetSocket socket;
  int peer = -1;
  explicit Wired(SshConn &conn) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    peer = fds[1];
    // The connection keeps a pointer into this object, so the Wired must stay where it is for as
    // long as the connection may send.
    conn.socket = &socket;
    packet_set_connection(conn);
  }
  ~Wired() {
    close(socket.handle);
    close(peer);
  }
};

// Builds the state the handler expects and runs it once. Our offer is read back from my_kexinit,
// so that buffer has to be filled first, and the result is copied out before the connection goes
// away.
StrictRun run_kexinit(const std::string &our_kex, const std::string &server_kex, uint32_t seq,
                      bool rekey) {
  SshConn conn;
  Wired wired(conn);
  KexProposal ours = client_proposal();
  ours[kPropKexAlgs] = our_kex;
  KexProposal server = server_proposal("no-such-cipher");
  server[kPropKexAlgs] = server_kex;
  conn.kex = new Kex;
  EXPECT_TRUE(buffer_init(conn.kex->my_kexinit) && buffer_init(conn.kex->peer_kexinit));
  EXPECT_TRUE(kex_proposal_to_buffer(conn.kex->my_kexinit, ours));
  // Without this flag our side would count as not having sent its KEXINIT yet.
  conn.kex->flags |= KEX_INIT_SENT;
  // An existing session id is what makes this exchange a re-key. The bytes themselves are
  // arbitrary.
  if (rekey) conn.kex->session_id.assign(20, 7);
  const ByteVec payload = payload_of(server);
  // The handler finds the payload in incoming_packet, without the message type, which is passed as
  // an argument.
  EXPECT_TRUE(buffer_append(conn.incoming_packet, payload.data(),
                            static_cast<uint32_t>(payload.size())));
  kex_input_kexinit(conn, SSH_MSG_KEXINIT, seq, conn.kex);
  return {conn.strict_kex, conn.error_code.load()};
}

// SSH_NO_CIPHER means the strict check let the KEXINIT through, and SSH_KEY_FAILURE means it
// refused it. A sequence number above 0 shows that something preceded the KEXINIT, which only
// matters once both markers are present: the rows with number 1 and one marker missing go through.
// In the refused row strict is still true, so the agreement is recorded before the number is
// checked. In a re-key neither the markers nor the sequence number have any effect.
TEST(KexStrict, AgreedInTheFirstKexinitOnlyAndOnlyAsTheFirstPacket) {
  const std::string modern = "curve25519-sha256";
  const std::string marked = modern + ",kex-strict-c-v00@openssh.com";
  const std::string strict_server = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  struct Case {
    const char *what;
    std::string ours, server;
    uint32_t seq;
    bool rekey;
    bool strict;
    uint32_t code;
  };
  const Case cases[] = {
      {"both offer it", marked, strict_server, 0, false, true, SSH_NO_CIPHER},
      {"KEXINIT after another packet", marked, strict_server, 1, false, true, SSH_KEY_FAILURE},
      {"the server does not offer it", marked, modern, 1, false, false, SSH_NO_CIPHER},
      {"we do not offer it", modern, strict_server, 1, false, false, SSH_NO_CIPHER},
      {"with the fixed groups alone", std::string(kKexList) + ",kex-strict-c-v00@openssh.com",
       std::string(kKexList) + ",kex-strict-s-v00@openssh.com", 0, false, true, SSH_NO_CIPHER},
      {"a re-key's KEXINIT", marked, strict_server, 5, true, false, SSH_NO_CIPHER},
      {"the client's marker from the server", marked,
       "curve25519-sha256,kex-strict-c-v00@openssh.com", 0, false, false, SSH_NO_CIPHER},
  };
  for (const Case &c : cases) {
    StrictRun run = run_kexinit(c.ours, c.server, c.seq, c.rekey);
    EXPECT_EQ(run.strict, c.strict) << c.what;
    EXPECT_EQ(run.code, c.code) << c.what;
  }
}

// The first KEXINIT offers strict key exchange and takes EXT_INFO whatever
// the methods; a re-key's KEXINIT goes without either marker and is
// otherwise the same.
TEST(KexStrict, MarkerInTheFirstKexinitOnly) {
  SshConn conn;
  Wired wired(conn);
  const KexProposal proposal = client_proposal();
  Kex *kex = kex_create(conn, proposal);
  ASSERT_NE(kex, nullptr);
  ASSERT_EQ(conn.error_code.load(), 0u);
  // Parses the KEXINIT last built into my_kexinit, so the same lambda shows the first offer and,
  // after the second send, the new one.
  auto offered = [&] {
    KexProposal p;
    EXPECT_EQ(kex_parse_kexinit(buffer_ptr(kex->my_kexinit), buffer_len(kex->my_kexinit), p,
                                nullptr),
              0);
    return p;
  };
  KexProposal first = proposal;
  first[kPropKexAlgs] += ",kex-strict-c-v00@openssh.com,ext-info-c";
  EXPECT_EQ(offered(), first);

  kex->session_id.assign(20, 7);
  // The flag is still set from the first KEXINIT. Clearing it together with setting a session id
  // imitates the start of a re-key.
  kex->flags &= ~KEX_INIT_SENT;
  ASSERT_EQ(kex_send_kexinit(conn, *kex), 0);
  // Equal to the caller's proposal, so the markers were added to the message alone and never
  // stored in the proposal kept for later exchanges.
  EXPECT_EQ(offered(), proposal);
}

// Under strict key exchange, a message other than the exchange's own is
// refused until the server's first NEWKEYS, and ignored without it.
TEST(KexStrict, OtherMessagesInTheFirstExchange) {
  for (bool strict : {false, true}) {
    SshConn conn;
    Wired wired(conn);
    conn.strict_kex = strict;
    // An IGNORE is harmless in plain SSH, but each packet advances the sequence numbers that the
    // later MACs cover. An extra one in the unencrypted phase would shift them unnoticed, so the
    // strict mode ends the connection.
    kex_ignore_message(conn, 2, 1, nullptr);  // IGNORE
    EXPECT_EQ(conn.error_code.load(), strict ? uint32_t{SSH_KEY_FAILURE} : 0u) << strict;
  }
}

}  // namespace
