#include "Ssh/packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Ssh/compat.h"
#include "brisklink.h"
#include "crypto_test_util.h"
#include "loopback.h"
#include "net/net.h"

namespace {

constexpr int kRecv = 0, kSend = 1;

struct Conn : SshConn {
  Conn() { packet_set_connection(*this); }
  ~Conn() { packet_close(*this); }
};

// make_keys gives one direction's keys, derived from |seed| so that two
// calls with the same arguments make matching ends. Keys and IVs are longer
// than the cipher needs, as key derivation makes them.
NewkeysPtr make_keys(const char *cipher, const char *mac, uint8_t seed) {
  auto keys = std::make_unique<Newkeys>();
  const Cipher *c = cipher_by_name(cipher);
  EXPECT_NE(c, nullptr) << cipher;
  keys->enc.name = cipher;
  keys->enc.cipher = c;
  keys->enc.key_len = cipher_keylen(c);
  keys->enc.block_size = cipher_blocksize(c);
  keys->enc.iv_len = cipher_ivlen(c);
  for (int i = 0; i < 64; ++i) {
    keys->enc.key.push_back(uint8_t(seed + i));
    keys->enc.iv.push_back(uint8_t(seed * 3 + i));
  }
  if (mac != nullptr) {
    EXPECT_EQ(mac_init(&keys->mac, mac), 0) << mac;
    keys->mac.name = mac;
    for (int i = 0; i < 64; ++i) keys->mac.key.push_back(uint8_t(seed * 7 + i));
  }
  return keys;
}

// switch_keys puts matching keys in force on the sending side of |from| and
// the receiving side of |to|.
void switch_keys(SshConn &from, SshConn &to, const char *cipher, const char *mac, uint8_t seed) {
  from.pending_newkeys[kSend] = make_keys(cipher, mac, seed);
  set_newkeys(from, kSend);
  to.pending_newkeys[kRecv] = make_keys(cipher, mac, seed);
  set_newkeys(to, kRecv);
}

void send_packet(SshConn &conn, uint8_t type, const ByteVec &body) {
  packet_start(conn, type);
  ASSERT_TRUE(buffer_append(conn.outgoing_packet, body.data(), uint32_t(body.size())));
  packet_send(conn);
}

// deliver moves what |from| has encoded into the input of |to|, as a
// socket would.
void deliver(SshConn &from, SshConn &to) {
  ASSERT_TRUE(buffer_append(to.input, buffer_ptr(from.output), buffer_len(from.output)));
  buffer_clear(from.output);
}

struct Received {
  int type;
  uint32_t seq;
  ByteVec body;
};

std::vector<Received> read_all(SshConn &conn) {
  std::vector<Received> got;
  for (;;) {
    uint32_t seq = 0xdeadbeef;
    int type = packet_read_poll(conn, &seq);
    if (type == 0) break;
    got.push_back({type, seq, unread(conn.incoming_packet)});
    if (type < 0) break;
  }
  return got;
}

// Link connects an SshConn to the test through a socketpair: the connection
// uses |socket|, the test reads and writes |peer|.
struct Link {
  NetSocket socket;
  int peer = -1;
  explicit Link(SshConn &conn) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    peer = fds[1];
    conn.socket = &socket;
  }
  // Over TCP on 127.0.0.1 instead, for what only TCP does (a batch).
  Link(SshConn &conn, LoopbackListener &listener) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket.handle = fd;
    socket.kind = kNetKindStream;
    peer = listener.accept_one();
    conn.socket = &socket;
  }
  ~Link() {
    close(socket.handle);
    if (peer >= 0) close(peer);
  }
  void close_peer() {
    close(peer);
    peer = -1;
  }
  ByteVec take() {
    ByteVec all;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
      all.insert(all.end(), chunk, chunk + n);
    return all;
  }
};

// sent_disconnect parses the one unencrypted DISCONNECT the peer received.
std::string sent_disconnect(Link &link) {
  ByteVec wire = link.take();
  Reader r(wire.data(), wire.size());
  uint32_t packet_len = 0, reason = 0;
  uint8_t padding = 0, type = 0;
  std::string_view text, language;
  EXPECT_TRUE(r.get_u32(packet_len) && r.get_u8(padding) && r.get_u8(type) && r.get_u32(reason) &&
              r.get_string(text) && r.get_string(language));
  EXPECT_EQ(type, SSH_MSG_DISCONNECT);
  EXPECT_EQ(reason, SSH_DISCONNECT_PROTOCOL_ERROR);
  EXPECT_EQ(wire.size(), packet_len + 4u) << "one packet, nothing else";
  return std::string(text);
}

// expect_refusal_sent checks that the peer received the one DISCONNECT
// with |text|, or nothing at all for a null |text|.
void expect_refusal_sent(Link &link, const char *text) {
  if (text != nullptr)
    EXPECT_EQ(sent_disconnect(link), text);
  else
    EXPECT_TRUE(link.take().empty());
}

// plain_packet builds an unencrypted packet with the header fields given.
ByteVec plain_packet(uint32_t packet_len, uint8_t padding, size_t bytes_after_header) {
  // Sized first, then filled in: growing a five-byte vector makes GCC 12
  // warn falsely (-Warray-bounds) at -O3.
  ByteVec p(5 + bytes_after_header, 0x5e);
  p[0] = uint8_t(packet_len >> 24);
  p[1] = uint8_t(packet_len >> 16);
  p[2] = uint8_t(packet_len >> 8);
  p[3] = uint8_t(packet_len);
  p[4] = padding;
  return p;
}

// type_zero_packet is a packet of message type 0 with a one-byte body.
ByteVec type_zero_packet() {
  ByteVec p = plain_packet(12, 6, 11);
  p[5] = 0;
  return p;
}

TEST(PacketEncode, SizesAndPadding) {
  struct Case {
    const char *cipher;  // nullptr: before the first keys
    const char *mac;
    uint32_t packet_bytes;  // header, type and body
    uint8_t extra_pad;
    uint32_t padding;
  };
  const Case cases[] = {
      {nullptr, nullptr, 6, 0, 10},  // 8 - 6 = 2 < 4: one more block
      {nullptr, nullptr, 13, 0, 11},
      {"aes128-ctr", nullptr, 37, 0, 11},
      {"aes128-ctr", nullptr, 28, 0, 4},
      {"aes128-ctr", nullptr, 29, 0, 19},   // 3 < 4: one more block
      {"aes128-ctr", nullptr, 37, 64, 27},  // 48 rounded up to 64
      {"aes128-ctr", nullptr, 60, 64, 68},  // 64 already: one more step
      {"aes256-cbc", "hmac-sha1", 37, 0, 11},
      {"3des-cbc", "hmac-md5-96", 6, 0, 10},
      {"aes128-ctr", "hmac-sha2-512", 37, 250, 11},  // past a padding byte: not honoured
      // With the length outside the encrypted part, the rest is padded to
      // the block: 37 - 4 = 33 bytes.
      {"chacha20-poly1305@openssh.com", nullptr, 37, 0, 7},
      {"aes128-gcm@openssh.com", nullptr, 37, 0, 15},
      {"aes256-gcm@openssh.com", "hmac-sha1", 37, 0, 15},  // the MAC is not used
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 37, 0, 15},
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 20, 0, 16},  // 16 % 16 = 0: a whole block
      {"3des-cbc", "hmac-sha1-etm@openssh.com", 6, 0, 6},
      {"chacha20-poly1305@openssh.com", nullptr, 37, 64, 31},  // 33 + 31 = 64
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.cipher ? c.cipher : "none") << " len " << c.packet_bytes
                                    << " extra " << int(c.extra_pad));
    Conn a, b;
    if (c.cipher != nullptr) switch_keys(a, b, c.cipher, c.mac, 9);
    const Newkeys *keys = a.newkeys[kSend].get();
    const uint32_t tag_len = keys != nullptr ? cipher_authlen(keys->enc.cipher) : 0;
    const uint32_t mac_len = tag_len != 0 ? tag_len : keys != nullptr ? keys->mac.mac_len : 0;
    const bool clear_length =
        tag_len != 0 || (keys != nullptr && keys->mac.etm && keys->mac.enabled);
    ByteVec body(c.packet_bytes - 6);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 13);
    a.extra_pad = c.extra_pad;
    send_packet(a, 94, body);
    EXPECT_EQ(a.error_code, 0u);
    EXPECT_EQ(a.extra_pad, 0) << "the request holds for one packet";
    ASSERT_EQ(buffer_len(a.output), c.packet_bytes + c.padding + mac_len);
    if (clear_length && cipher_by_name(c.cipher)->aead != CipherAead::chacha_poly) {
      EXPECT_EQ(get_be32(buffer_ptr(a.output)), c.packet_bytes + c.padding - 4);
    }
    if (c.cipher == nullptr) {
      ByteVec wire = unread(a.output);
      Reader r(wire.data(), wire.size());
      uint32_t packet_len = 0;
      uint8_t padding = 0;
      ASSERT_TRUE(r.get_u32(packet_len) && r.get_u8(padding));
      EXPECT_EQ(packet_len, c.packet_bytes + c.padding - 4);
      EXPECT_EQ(padding, c.padding);
      EXPECT_EQ(ByteVec(wire.end() - c.padding, wire.end()), ByteVec(c.padding, 0))
          << "zero padding before keys";
    }
    deliver(a, b);
    std::vector<Received> got = read_all(b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 94);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(b.error_code, 0u);
  }
}

// A packet that trickles in one byte at a time is decoded once it is whole,
// with its first block decrypted only once (a second decryption would break
// the stream ciphers and CBC chaining).
TEST(PacketDecode, OneByteAtATime) {
  const struct {
    const char *cipher;
    const char *mac;
  } suites[] = {{nullptr, nullptr},
                {"aes128-ctr", "hmac-sha2-256"},
                {"aes256-cbc", "hmac-sha1"},
                {"3des-cbc", "hmac-md5-96"},
                {"aes192-ctr", "hmac-sha2-512"},
                {"chacha20-poly1305@openssh.com", nullptr},
                {"aes128-gcm@openssh.com", nullptr},
                {"aes256-gcm@openssh.com", nullptr},
                {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                {"aes128-cbc", "hmac-sha1-etm@openssh.com"}};
  for (const auto &s : suites) {
    SCOPED_TRACE(s.cipher ? s.cipher : "none");
    Conn a, b;
    if (s.cipher != nullptr) switch_keys(a, b, s.cipher, s.mac, 21);
    const std::vector<ByteVec> bodies = {{}, bytes_of("one"), ByteVec(1000, 0xa5)};
    for (const ByteVec &body : bodies) send_packet(a, 90, body);
    ByteVec wire = unread(a.output);
    std::vector<Received> got;
    for (size_t i = 0; i < wire.size(); ++i) {
      ASSERT_TRUE(buffer_append(b.input, &wire[i], 1));
      uint32_t seq = 0;
      int type = packet_read_poll(b, &seq);
      ASSERT_GE(type, 0) << "at byte " << i;
      if (type != 0) got.push_back({type, seq, unread(b.incoming_packet)});
    }
    ASSERT_EQ(got.size(), bodies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, 90);
      EXPECT_EQ(got[i].seq, i);
      EXPECT_EQ(got[i].body, bodies[i]);
    }
    EXPECT_EQ(b.packlen, 0u);
    EXPECT_EQ(buffer_len(b.input), 0u);
  }
}

TEST(PacketDecode, RefusedPacketsSendTheirDisconnect) {
  struct Case {
    const char *name;
    ByteVec wire;
    const char *text;  // nullptr: no DISCONNECT
    uint32_t code;
  };
  const Case cases[] = {
      {"length over 256 KiB", plain_packet(262145, 4, 3), "Bad packet length 262145.",
       SSH_CANT_RESOLVE},
      {"length under 5", plain_packet(4, 4, 3), "Bad packet length 4.", SSH_CANT_RESOLVE},
      {"padding length 3", plain_packet(12, 3, 11), "Corrupted padlen 3 on conn->input.", 0},
      {"length off the block", plain_packet(13, 4, 3), nullptr, SSH_PADDING_ERROR},
      // A packet without a message type is corrupted, not "nothing yet":
      // the packet behind it must not wait for the next read.
      {"padding leaves no type", plain_packet(12, 11, 11), "Corrupted padlen 11 on conn->input.",
       0},
      {"padding past the packet", plain_packet(12, 200, 11),
       "Corrupted padlen 200 on conn->input.", 0},
      {"type 0", type_zero_packet(), "protocol error: rcvd type 0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Conn a, b;
    Link link(b);
    ASSERT_TRUE(buffer_append(b.input, c.wire.data(), uint32_t(c.wire.size())));
    send_packet(a, 94, bytes_of("behind"));
    deliver(a, b);
    EXPECT_EQ(packet_read_poll(b, nullptr), -1);
    EXPECT_EQ(b.error_code, c.code);
    expect_refusal_sent(link, c.text);
  }
}

// Under a CBC cipher a refused length (too long, or off the cipher blocks)
// is reported only once the bytes of a largest packet have come, with the
// code and text it has elsewhere: failing at once would tell the peer which
// decrypted lengths are good (CVE-2008-5161). Other ciphers refuse at once.
TEST(PacketDecode, RefusedLengthUnderCbcWaitsForALargestPacket) {
  const struct {
    const char *cipher, *mac;
    bool clear_length;  // AEAD or encrypt-then-MAC: no oracle to close
    bool waits;
  } suites[] = {{"aes128-cbc", "hmac-sha1", false, true},
                {"3des-cbc", "hmac-md5-96", false, true},
                {"aes128-ctr", "hmac-sha2-256", false, false},
                {"aes128-gcm@openssh.com", nullptr, true, false},
                {"aes256-cbc", "hmac-sha1-etm@openssh.com", true, false}};
  const struct {
    uint32_t length;
    const char *text;  // nullptr: no DISCONNECT
    uint32_t code;
  } lengths[] = {{262145, "Bad packet length 262145.", SSH_CANT_RESOLVE},
                 {0xffffffff, "Bad packet length 4294967295.", SSH_CANT_RESOLVE},
                 {30, nullptr, SSH_PADDING_ERROR}};
  for (const auto &suite : suites) {
    for (const auto &bad : lengths) {
      SCOPED_TRACE(testing::Message() << suite.cipher << " " << bad.length);
      Conn a, b;
      Link link(b);
      switch_keys(a, b, suite.cipher, suite.mac, 9);
      const uint32_t block = cipher_blocksize(cipher_by_name(suite.cipher));
      // The first block as the receiver decrypts it: the bad length first.
      ByteVec first(block, 0x11);
      put_be32(first.data(), bad.length);
      ByteVec wire = first;
      if (!suite.clear_length) {
        ASSERT_EQ(cipher_encrypt(a.send_context, wire.data(), first.data(), block, 0, 0), 0);
      }
      ASSERT_TRUE(buffer_append(b.input, wire.data(), block));
      if (!suite.waits) {
        EXPECT_EQ(packet_read_poll(b, nullptr), -1);
      } else {
        EXPECT_EQ(packet_read_poll(b, nullptr), 0);
        ByteVec more(kSshMaxPacketLength - block - 1, 0x22);
        ASSERT_TRUE(buffer_append(b.input, more.data(), uint32_t(more.size())));
        EXPECT_EQ(packet_read_poll(b, nullptr), 0) << "one byte short of a largest packet";
        EXPECT_EQ(b.error_code, 0u);
        EXPECT_TRUE(link.take().empty()) << "no DISCONNECT yet";
        EXPECT_EQ(buffer_len(b.input), 0u) << "the dropped bytes are not kept";
        ASSERT_TRUE(buffer_append(b.input, more.data(), 1));
        EXPECT_EQ(packet_read_poll(b, nullptr), -1);
      }
      EXPECT_EQ(b.error_code, bad.code);
      expect_refusal_sent(link, bad.text);
    }
  }
}

// 262,144 is the largest length accepted; with 8-byte blocks the largest
// length that also fills whole blocks is 262,140.
TEST(PacketDecode, LargestPacketLength) {
  for (uint32_t len : {262140u, 262144u}) {
    SCOPED_TRACE(len);
    Conn b;
    Link link(b);
    ByteVec wire = plain_packet(len, 4, 8 - 5 + 4);  // the first block only
    ASSERT_TRUE(buffer_append(b.input, wire.data(), 8));
    int first = packet_read_poll(b, nullptr);
    EXPECT_TRUE(link.take().empty()) << "no DISCONNECT";
    if (len % 8 != 4) {
      EXPECT_EQ(first, -1);
      EXPECT_EQ(b.error_code, uint32_t{SSH_PADDING_ERROR}) << "whole blocks only";
      continue;
    }
    EXPECT_EQ(first, 0) << "waits for the rest";
    EXPECT_EQ(b.packlen, len);
    ByteVec rest(len + 4 - 8, 0);
    ASSERT_TRUE(buffer_append(b.input, rest.data(), uint32_t(rest.size())));
    EXPECT_EQ(packet_read_poll(b, nullptr), 0x5e);
    EXPECT_EQ(buffer_len(b.incoming_packet), len - 1 - 4 - 1);
    EXPECT_EQ(b.error_code, 0u);
  }
}

// A changed byte in the MAC, the tag or the encrypted body is the same
// refusal under every algorithm; the packet before it still arrives.
TEST(PacketDecode, CorruptedMac) {
  const struct {
    const char *cipher, *mac;
  } suites[] = {{"aes128-ctr", "hmac-sha2-256"},
                {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                {"chacha20-poly1305@openssh.com", nullptr},
                {"aes128-gcm@openssh.com", nullptr}};
  for (const auto &suite : suites) {
    for (bool in_body : {false, true}) {
      SCOPED_TRACE(testing::Message() << suite.cipher << " " << (suite.mac ? suite.mac : "")
                                      << (in_body ? " body" : " mac"));
      Conn a, b;
      Link link(b);
      switch_keys(a, b, suite.cipher, suite.mac, 5);
      send_packet(a, 94, bytes_of("first"));
      const uint32_t first = buffer_len(a.output);
      send_packet(a, 94, bytes_of("data"));
      buffer_ptr(a.output)[in_body ? first + 6 : buffer_len(a.output) - 1] ^= 1;
      deliver(a, b);
      EXPECT_EQ(packet_read_poll(b, nullptr), 94);
      EXPECT_EQ(packet_read_poll(b, nullptr), -1);
      EXPECT_EQ(sent_disconnect(link), "Corrupted MAC on conn->input.");
    }
  }
}

// Between the client's KEXINIT and its NEWKEYS, application packets wait and
// go out after the NEWKEYS under the new keys, in order; transport messages
// go out at once. Sequence numbers run on across the key change, the
// counters restart.
TEST(PacketKeyExchange, HoldsApplicationPacketsUntilNewkeys) {
  Conn a, b;
  send_packet(a, SSH_MSG_KEXINIT, bytes_of("kexinit"));
  EXPECT_TRUE(a.rekeying);
  send_packet(a, 94, bytes_of("channel data"));
  send_packet(a, 80, bytes_of("global request"));
  send_packet(a, SSH_MSG_IGNORE, bytes_of("ignored"));
  send_packet(a, 30, bytes_of("kexdh init"));
  EXPECT_EQ(a.outgoing.size(), 2u);
  deliver(a, b);
  std::vector<Received> got = read_all(b);
  ASSERT_EQ(got.size(), 2u) << "KEXINIT and KEXDH_INIT; the IGNORE is consumed";
  EXPECT_EQ(got[0].type, SSH_MSG_KEXINIT);
  EXPECT_EQ(got[1].type, 30);
  EXPECT_EQ(got[1].seq, 2u);

  a.pending_newkeys[kSend] = make_keys("aes256-cbc", "hmac-sha1", 40);
  b.pending_newkeys[kRecv] = make_keys("aes256-cbc", "hmac-sha1", 40);
  send_packet(a, SSH_MSG_NEWKEYS, {});
  EXPECT_FALSE(a.rekeying);
  EXPECT_TRUE(a.outgoing.empty());
  EXPECT_EQ(a.send_state.seqnr, 6u);
  EXPECT_EQ(a.send_state.packets, 2u) << "restarted at the NEWKEYS";
  EXPECT_EQ(a.max_blocks_out, uint64_t{1} << 32);
  deliver(a, b);
  got = read_all(b);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, SSH_MSG_NEWKEYS);
  EXPECT_EQ(got[0].seq, 3u);
  EXPECT_EQ(got[1].type, 94);
  EXPECT_EQ(got[1].body, bytes_of("channel data"));
  EXPECT_EQ(got[1].seq, 4u);
  EXPECT_EQ(got[2].type, 80);
  EXPECT_EQ(got[2].body, bytes_of("global request"));
  EXPECT_EQ(b.read_state.packets, 2u);
  EXPECT_EQ(b.error_code, 0u);
  ASSERT_TRUE(b.newkeys[kRecv]);
  EXPECT_EQ(b.newkeys[kRecv]->enc.name, "aes256-cbc");
  EXPECT_EQ(b.max_blocks_in, uint64_t{1} << 32);
}

// A NEWKEYS with nothing pending is an error that keeps the keys in force,
// sent or received: later packets still go out and decode under them (the
// counter-mode streams carry on rather than restart).
TEST(PacketKeyExchange, NewkeysWithNothingPendingKeepsKeys) {
  Conn a, b;
  switch_keys(a, b, "aes128-ctr", "hmac-sha1", 3);
  const Newkeys *in_force = b.newkeys[kRecv].get();
  send_packet(a, SSH_MSG_NEWKEYS, {});
  EXPECT_EQ(a.error_code, uint32_t{SSH_KEY_FAILURE});
  ASSERT_TRUE(a.newkeys[kSend]);
  send_packet(a, 94, bytes_of("after"));
  deliver(a, b);
  uint32_t seq = 0;
  EXPECT_EQ(packet_read_poll(b, &seq), SSH_MSG_NEWKEYS);
  EXPECT_EQ(b.error_code, uint32_t{SSH_KEY_FAILURE});
  EXPECT_EQ(b.newkeys[kRecv].get(), in_force);
  EXPECT_EQ(packet_read_poll(b, &seq), 94);
  EXPECT_EQ(unread(b.incoming_packet), bytes_of("after"));
}

TEST(PacketCounters, WrapAndRekeyingLimits) {
  struct Case {
    uint32_t compat;
    uint32_t packets;
    int code;  // after one more packet each way
    int need_rekeying;
  };
  const Case cases[] = {
      {0, 0xffffffff, SSH_KEY_FAILURE, 0},
      {SSH_BUG_NOREKEYING, 0xffffffff, 0, 0},
      {0, 0x80000000, 0, 1},
      {SSH_BUG_NOREKEYING, 0x80000000, 0, 0},
      {0, 0x7ffffffe, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.packets);
    Conn a, b;
    a.compat = b.compat = c.compat;
    a.send_state.packets = b.read_state.packets = c.packets;
    a.send_state.seqnr = b.read_state.seqnr = 0xffffffff;
    send_packet(a, 94, {});
    EXPECT_EQ(a.error_code, uint32_t(c.code));
    EXPECT_EQ(a.send_state.seqnr, 0u) << "wraps silently";
    deliver(a, b);
    EXPECT_EQ(packet_read_poll(b, nullptr), c.code ? -1 : 94);
    EXPECT_EQ(b.error_code, uint32_t(c.code));
    EXPECT_EQ(packet_need_rekeying(a), c.need_rekeying);
  }
  Conn a;
  a.max_blocks_out = 10;
  a.send_state.blocks = 11;
  EXPECT_EQ(packet_need_rekeying(a), 1);
  a.max_blocks_out = 0;
  EXPECT_EQ(packet_need_rekeying(a), 0) << "no limit set";
}

std::vector<int> handled;
void record(SshConn &, int type, uint32_t, void *ctx) {
  handled.push_back(type);
  if (type == 95) *static_cast<int32_t *>(ctx) = 1;
}

TEST(PacketDispatch, TableBoundsAndTransportMessages) {
  Conn a, b;
  dispatch_init(b, nullptr);
  dispatch_range(b, 250, 300, record);
  for (int t = 0; t < kDispatchSlots; ++t) EXPECT_EQ(b.dispatch[t] != nullptr, t >= 250) << t;
  dispatch_set(b, 255, dispatch_protocol_error);
  dispatch_set(b, -1, dispatch_protocol_error);
  EXPECT_EQ(b.dispatch[254], record);
  dispatch_range(b, 90, 95, record);
  EXPECT_EQ(b.dispatch[89], nullptr);

  // Transport messages never reach a handler; a handler that sets |done|
  // stops the run with the rest still buffered.
  send_packet(a, SSH_MSG_IGNORE, bytes_of("x"));
  send_packet(a, SSH_MSG_DEBUG, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  send_packet(a, 94, {});
  send_packet(a, SSH_MSG_UNIMPLEMENTED, {0, 0, 0, 7});
  send_packet(a, 95, {});
  send_packet(a, 94, {});
  deliver(a, b);
  handled.clear();
  int32_t done = 0;
  dispatch_run(b, 1, &done, &done);
  EXPECT_EQ(handled, (std::vector<int>{94, 95}));
  dispatch_run(b, 1, nullptr, &done);
  EXPECT_EQ(handled, (std::vector<int>{94, 95, 94}));
  EXPECT_EQ(b.error_code, 0u);

  // A type without a handler ends the run with 10 and a DISCONNECT.
  Link link(b);
  send_packet(a, 89, {});
  send_packet(a, 94, {});
  deliver(a, b);
  dispatch_run(b, 1, nullptr, nullptr);
  EXPECT_EQ(b.error_code, uint32_t{SSH_ABNORMAL_DISCONNECT});
  EXPECT_EQ(sent_disconnect(link), "protocol error: rcvd type 89");
  EXPECT_EQ(handled.size(), 3u);
}

TEST(PacketDecode, ReceivedDisconnectEndsTheRead) {
  Conn a, b;
  send_packet(a, SSH_MSG_DISCONNECT, {0, 0, 0, 11, 0, 0, 0, 3, 'b', 'y', 'e', 0, 0, 0, 0});
  send_packet(a, 94, {});
  deliver(a, b);
  EXPECT_EQ(packet_read_poll(b, nullptr), -1);
  EXPECT_EQ(b.error_code, 0u) << "the caller decides";
}

TEST(PacketDispatch, ProtocolErrorAnswersUnimplemented) {
  Conn b, peer;
  Link link(b);
  dispatch_protocol_error(b, 99, 0x01020304, nullptr);
  ByteVec wire = link.take();
  ASSERT_TRUE(buffer_append(peer.input, wire.data(), uint32_t(wire.size())));
  // The peer's decoder consumes UNIMPLEMENTED itself, so look at the bytes.
  EXPECT_EQ(hex(ByteVec(wire.begin() + 5, wire.begin() + 10)), "0301020304");
  EXPECT_EQ(packet_read_poll(peer, nullptr), 0);
  EXPECT_EQ(buffer_len(peer.input), 0u) << "one whole packet";
}

// Bulk data is placed first; the fields before it are written afterwards
// without moving it.
TEST(PacketReservePayload, FieldsWrittenAroundPlacedData) {
  Conn a, b;
  uint8_t *payload = packet_reserve_payload(a, 1000);
  ASSERT_NE(payload, nullptr);
  const uint32_t offset = 4 + 4;  // a handle word and a length word before the data
  for (int i = 0; i < 1000; ++i) payload[offset + i] = uint8_t(i);
  packet_start(a, 94);
  buffer_put_int(a.outgoing_packet, 0xabcdef01);
  buffer_put_int(a.outgoing_packet, 1000);
  EXPECT_EQ(buffer_append_space(a.outgoing_packet, 1000), payload + offset);
  packet_send(a);
  deliver(a, b);
  ASSERT_EQ(packet_read_poll(b, nullptr), 94);
  Reader r(b.incoming_packet);
  uint32_t handle = 0;
  std::string_view data;
  ASSERT_TRUE(r.get_u32(handle) && r.get_string(data) && r.at_end());
  EXPECT_EQ(handle, 0xabcdef01u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(uint8_t(data[i]), uint8_t(i)) << i;
}

TEST(PacketSocket, WriteAndBlockingRead) {
  Conn a, b;
  Link la(a), lb(b);
  switch_keys(a, b, "aes128-ctr", "hmac-sha2-256", 11);
  send_packet(a, 94, ByteVec(20000, 0x42));
  packet_write_wait(a);
  EXPECT_EQ(buffer_len(a.output), 0u);
  ByteVec wire = la.take();
  ASSERT_EQ(send(lb.peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
  uint32_t seq = 9;
  EXPECT_EQ(packet_read(b, &seq), 94);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(unread(b.incoming_packet), ByteVec(20000, 0x42));

  // A packet of another type than expected is answered with a DISCONNECT.
  send_packet(a, 94, {});
  wire = unread(a.output);
  buffer_clear(a.output);
  ASSERT_EQ(send(lb.peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
  EXPECT_EQ(packet_read_expect(b, SSH_MSG_NEWKEYS), 94);
  EXPECT_EQ(sent_disconnect(lb), "Protocol error: expected packet type 21, got 94");
}

// An idle connection must not keep the storage of its largest packet, nor
// must a login's small packets make the input grow; giving storage back
// must never lose a packet half received or output not yet sent.
TEST(PacketSocket, InputGrowsOnlyForLargePacketsAndIdleShrinksWithoutLoss) {
  Conn a, b;
  Link la(a), lb(b);
  switch_keys(a, b, "aes128-ctr", "hmac-sha2-256", 17);
  auto pass = [&](const ByteVec &body, size_t first_part) {
    send_packet(a, 94, body);
    packet_write_wait(a);
    ByteVec wire = la.take();
    first_part = std::min(first_part, wire.size());
    ASSERT_EQ(send(lb.peer, wire.data(), first_part, 0), ssize_t(first_part));
    if (first_part < wire.size()) {
      // A part of the packet is in, its first block decrypted: nothing goes.
      ASSERT_GT(packet_read_socket(b, 1000), 0);
      ASSERT_EQ(packet_read_poll(b, nullptr), 0);
      const uint32_t input = b.input.capacity, incoming = b.incoming_packet.capacity;
      packet_shrink_idle(b);
      EXPECT_EQ(b.input.capacity, input);
      EXPECT_EQ(b.incoming_packet.capacity, incoming);
      ASSERT_EQ(send(lb.peer, wire.data() + first_part, wire.size() - first_part, 0),
                ssize_t(wire.size() - first_part));
    }
    ASSERT_EQ(packet_read(b, nullptr), 94);
    EXPECT_EQ(unread(b.incoming_packet), body);
  };
  for (int i = 0; i < 20; ++i) pass(ByteVec(1500, uint8_t(i)), SIZE_MAX);
  EXPECT_EQ(b.input.capacity, kBufferInitialCapacity) << "small packets, small input";

  pass(ByteVec(20000, 0x42), SIZE_MAX);
  EXPECT_GT(b.input.capacity, kBufferInitialCapacity);
  EXPECT_GT(a.output.capacity, kBufferInitialCapacity);
  pass(ByteVec(300, 0x43), 40);

  // Output not yet sent stays, and goes out whole afterwards.
  send_packet(a, 94, ByteVec(20000, 0x44));
  const uint32_t output = a.output.capacity;
  packet_shrink_idle(a);
  EXPECT_EQ(a.output.capacity, output);
  packet_write_wait(a);
  packet_shrink_idle(a);
  EXPECT_EQ(a.output.capacity, kBufferInitialCapacity);
  EXPECT_EQ(a.outgoing_packet.capacity, kBufferInitialCapacity);
  ByteVec wire = la.take();
  ASSERT_EQ(send(lb.peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
  ASSERT_EQ(packet_read(b, nullptr), 94);
  EXPECT_EQ(unread(b.incoming_packet), ByteVec(20000, 0x44));

  packet_shrink_idle(b);
  EXPECT_EQ(b.input.capacity, kBufferInitialCapacity);
  EXPECT_EQ(b.incoming_packet.capacity, kBufferInitialCapacity);
  pass(ByteVec(20000, 0x45), SIZE_MAX);
}

// A batch set for a stream never holds a blocking read back: a key
// exchange's small reply arriving during the wait is read at once, not
// when the read's time-out ends it.
TEST(PacketSocket, BlockingReadIgnoresAStreamsBatch) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok()) << listener.error();
  Conn a, b;
  Link la(a), lb(b, listener);
  switch_keys(a, b, "aes128-ctr", "hmac-sha2-256", 19);
  packet_set_read_batch(b, 65536);
  EXPECT_EQ(b.read_batch, 65536);
  send_packet(a, 94, ByteVec(100, 0x41));
  packet_write_wait(a);
  const ByteVec wire = la.take();
  std::thread late([&] {
    sleep_ms(20);
    ASSERT_EQ(send(lb.peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
  });
  // Shorter than a blocking read's step: a read held back by the batch
  // would end with the connection lost.
  b.read_timeout_ms = 400;
  EXPECT_EQ(packet_read(b, nullptr), 94);
  late.join();
  EXPECT_EQ(unread(b.incoming_packet), ByteVec(100, 0x41));
  EXPECT_EQ(b.read_batch, 1);
}

TEST(PacketSocket, ReadTimeOutAndClosedPeer) {
  Conn b;
  Link link(b);
  b.read_timeout_ms = 300;
  uint32_t start = tick_count();
  EXPECT_EQ(packet_read(b, nullptr), -1);
  int32_t waited = int32_t(tick_count() - start);
  EXPECT_EQ(b.error_code, uint32_t{SSH_CONNECTION_LOST});
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 10000);

  // Bytes that arrive restart the wait; a closed peer ends it at once.
  Conn c;
  Link lc(c);
  c.read_timeout_ms = 60000;
  ByteVec half = plain_packet(12, 4, 11);
  ASSERT_EQ(send(lc.peer, half.data(), 8, 0), 8);
  EXPECT_EQ(packet_read_socket(c, 1000), 8);
  EXPECT_EQ(packet_read_socket(c, 0), 0);
  lc.close_peer();
  start = tick_count();
  EXPECT_EQ(packet_read(c, nullptr), -1);
  EXPECT_EQ(c.error_code, uint32_t{SSH_CONNECTION_LOST});
  EXPECT_LT(int32_t(tick_count() - start), 10000);
  EXPECT_EQ(packet_read_socket(c, 0), -1);
}

// Break and Close end a read that waits without a time-out by shutting the
// socket down from another thread.
TEST(PacketSocket, ShutdownEndsAWaitingRead) {
  Conn b;
  Link link(b);
  const uint32_t start = tick_count();
  std::thread breaker([&] {
    sleep_ms(100);
    net_shutdown(&link.socket);
  });
  EXPECT_EQ(packet_read(b, nullptr), -1);
  breaker.join();
  EXPECT_EQ(b.error_code, uint32_t{SSH_CONNECTION_LOST});
  EXPECT_LT(int32_t(tick_count() - start), 10000);
}

TEST(PacketSocket, WriteToClosedPeerDropsBytes) {
  Conn a;
  Link link(a);
  link.close_peer();
  send_packet(a, 94, {});
  packet_write_wait(a);
  EXPECT_EQ(a.error_code, uint32_t{SSH_CONNECTION_LOST});
  EXPECT_EQ(buffer_len(a.output), 0u);
}

// Under strict key exchange only the exchange's own messages may arrive
// before the first NEWKEYS: anything else, IGNORE and DEBUG included, ends
// the connection with 11, and the one DISCONNECT the dispatcher sends keeps
// it. Without strict mode, or once the keys changed, they pass.
TEST(PacketStrictKex, OnlyKeyExchangeMessagesBeforeTheFirstNewkeys) {
  struct Case {
    uint8_t type;
    bool strict;
    bool after_newkeys;
    bool refused;
  };
  const Case cases[] = {
      {SSH_MSG_IGNORE, true, false, true},   {SSH_MSG_DEBUG, true, false, true},
      {SSH_MSG_UNIMPLEMENTED, true, false, true}, {7, true, false, true},
      {50, true, false, true},               {94, true, false, true},
      {SSH_MSG_KEXINIT, true, false, false}, {30, true, false, false},
      {49, true, false, false},              {SSH_MSG_IGNORE, false, false, false},
      {94, false, false, false},             {SSH_MSG_IGNORE, true, true, false},
      {50, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << (c.strict ? " strict" : "")
                                    << (c.after_newkeys ? " after NEWKEYS" : ""));
    Conn a, b;
    Link link(b);
    b.strict_kex = c.strict;
    dispatch_init(b, record);
    handled.clear();
    if (c.after_newkeys) switch_keys(a, b, "aes128-ctr", "hmac-sha1", 8);
    send_packet(a, c.type, bytes_of("x"));
    send_packet(a, 31, bytes_of("reply"));
    deliver(a, b);
    dispatch_run(b, 1, nullptr, nullptr);
    if (c.refused) {
      EXPECT_TRUE(handled.empty());
      EXPECT_EQ(b.error_code, uint32_t{SSH_KEY_FAILURE});
      EXPECT_EQ(sent_disconnect(link), "protocol error: rcvd type -1");
    } else {
      ASSERT_FALSE(handled.empty());
      EXPECT_EQ(handled.back(), 31);
      EXPECT_EQ(b.error_code, 0u);
    }
  }
  // The peer's DISCONNECT is not turned into a key failure.
  Conn a, b;
  b.strict_kex = true;
  send_packet(a, SSH_MSG_DISCONNECT, ByteVec(12, 0));
  deliver(a, b);
  EXPECT_EQ(packet_read_poll(b, nullptr), -1);
  EXPECT_EQ(b.error_code, 0u);
}

// Under strict key exchange each NEWKEYS restarts its direction's sequence
// number, at every key change; chacha20-poly1305 takes it as its nonce, so
// both ends must agree. Without strict mode the numbers run on.
TEST(PacketStrictKex, NewkeysRestartsSequenceNumbers) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    Conn a, b;
    a.strict_kex = b.strict_kex = strict;
    for (uint8_t round = 0; round < 2; ++round) {
      send_packet(a, SSH_MSG_KEXINIT, bytes_of("kexinit"));
      send_packet(a, 94, bytes_of("held"));
      a.pending_newkeys[kSend] = make_keys("chacha20-poly1305@openssh.com", nullptr, round);
      b.pending_newkeys[kRecv] = make_keys("chacha20-poly1305@openssh.com", nullptr, round);
      send_packet(a, SSH_MSG_NEWKEYS, {});
      EXPECT_EQ(a.send_state.seqnr, strict ? 1u : 3u + 3u * round) << "NEWKEYS, then the held one";
      deliver(a, b);
      std::vector<Received> got = read_all(b);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[1].type, SSH_MSG_NEWKEYS);
      EXPECT_EQ(got[1].seq, strict ? (round == 0 ? 1u : 2u) : 1u + 3u * round);
      EXPECT_EQ(got[2].type, 94);
      EXPECT_EQ(got[2].seq, strict ? 0u : 2u + 3u * round);
      EXPECT_EQ(got[2].body, bytes_of("held"));
      EXPECT_EQ(b.error_code, 0u);
    }
  }
}

}  // namespace
