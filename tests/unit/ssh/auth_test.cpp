#include "Ssh/auth.h"

#include <brisklink.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/conn.h"
#include "Ssh/packet.h"
#include "crypto_test_util.h"
#include "net/net.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;

// hex_string is the wire form of an SSH string: length word, then the bytes.
std::string hex_string(const std::string &text) {
  char length[9];
  std::snprintf(length, sizeof length, "%08zx", text.size());
  return length + hex(bytes_of(text));
}

TEST(UserauthRequest, BodiesAsSent) {
  const std::string user = "alice";
  const std::string head = hex_string(user) + hex_string("ssh-connection");
  const std::string long_password(kMaxCredentialLen, 'p');
  struct Case {
    const char *name;
    bool none, change;
    std::string password, expected;
  };
  const Case cases[] = {
      {"none", true, false, "", head + hex_string("none")},
      {"password", false, false, "s3cret", head + hex_string("password") + "00" + hex_string("s3cret")},
      {"empty password", false, false, "", head + hex_string("password") + "00" + hex_string("")},
      {"change answer", false, true, "s3cret",
       head + hex_string("password") + "01" + hex_string("s3cret") + hex_string("s3cret")},
      {"longest password whole", false, false, long_password,
       head + hex_string("password") + "00" + hex_string(long_password)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    ASSERT_TRUE(buffer_init(b));
    ASSERT_TRUE(c.none ? userauth_put_none(b, user)
                       : userauth_put_password(b, user, c.password, c.change));
    EXPECT_EQ(hex(unread(b)), c.expected);
  }
}

const char *name_of(AuthReply r) {
  switch (r) {
    case AuthReply::kSendPassword:
      return "send password";
    case AuthReply::kSendPasswordChange:
      return "send password change";
    case AuthReply::kDenied:
      return "denied";
  }
  return "?";
}

TEST(UserauthDecision, ServerReplies) {
  struct Case {
    const char *name;
    bool change_request;
    const char *methods;
    int8_t attempts;
    AuthReply expected;
  };
  const Case cases[] = {
      {"password listed", false, "password", 0, AuthReply::kSendPassword},
      {"password after publickey", false, "publickey,password", 0, AuthReply::kSendPassword},
      {"empty list counts as password", false, "", 0, AuthReply::kSendPassword},
      {"no password method", false, "publickey,keyboard-interactive", 0, AuthReply::kDenied},
      {"names compare exactly", false, "passwordx,Password", 0, AuthReply::kDenied},
      {"refusal after the one password", false, "publickey,password", 1, AuthReply::kDenied},
      {"refusal after a change answer", false, "password", 2, AuthReply::kDenied},
      {"first change request", true, "", 1, AuthReply::kSendPasswordChange},
      {"second change request", true, "", 2, AuthReply::kSendPasswordChange},
      {"change requests end at the attempt limit", true, "", kMaxPasswordAttempts,
       AuthReply::kDenied},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(name_of(c.change_request ? auth_after_change_request(c.attempts)
                                          : auth_after_failure(c.methods, c.attempts)),
                 name_of(c.expected));
  }
}

// ---- A scripted server before any keys are in force (no cipher, no MAC) ----

std::string u32_bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string str(const std::string &text) { return u32_bytes(static_cast<uint32_t>(text.size())) + text; }

// plain_packet frames |payload| (type byte first) as a packet without keys.
std::string plain_packet(const std::string &payload) {
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  return u32_bytes(static_cast<uint32_t>(1 + payload.size() + padding)) +
         static_cast<char>(padding) + payload + std::string(padding, '\0');
}

const std::string kAccept = std::string("\x06") + str("ssh-userauth");
const std::string kAcceptBare = "\x06";
const std::string kSuccess = "\x34";
const std::string kBanner = std::string("\x35") + str("Authorised use only.\r\n") + str("en");
const std::string kChangeRequest = std::string("\x3c") + str("Password expired: ") + str("");
std::string failure(const std::string &methods) { return std::string("\x33") + str(methods) + '\0'; }

// describe names one client packet for the expectations: the request kind,
// with a mark when a password packet was not padded to 64 bytes or carries
// another password than the connection's.
std::string describe(const std::string &packet, const std::string &password) {
  Reader r(packet.data() + 5, packet.size() - 5 - static_cast<uint8_t>(packet[4]));
  uint8_t type = 0;
  std::string_view user, service, method, text;
  if (!r.get_u8(type)) return "empty";
  if (type == 5 && r.get_string(service)) return "service " + std::string(service);
  if (type == 1) {
    uint32_t reason = 0;
    return r.get_u32(reason) && r.get_string(text) ? "disconnect " + std::string(text) : "disconnect?";
  }
  if (type != 50 || !r.get_string(user) || !r.get_string(service) || !r.get_string(method) ||
      user != "alice" || service != "ssh-connection")
    return "type " + std::to_string(type);
  if (method != "password") return std::string(method);
  uint8_t change = 0;
  std::string_view first, second;
  bool ok = r.get_u8(change) && r.get_string(first) && first == password &&
            (change == 0 || (r.get_string(second) && second == password)) && r.at_end();
  std::string name = change ? "change" : "password";
  if (!ok) name += " (fields)";
  if (packet.size() % 64 != 0) name += " (unpadded)";
  return name;
}

struct Script {
  const char *name;
  // replies[i]: the payloads the server sends after the client's packet i.
  std::vector<std::vector<std::string>> replies;
  int result;
  uint32_t code;
  std::vector<std::string> sent;  // what the client sent, in order
};

TEST(Userauth, AgainstScriptedServer) {
  const std::string pw = "s3cret";
  const Script scripts[] = {
      {"accepted after a banner",
       {{kAccept}, {kBanner, failure("publickey,password")}, {kBanner, kSuccess}},
       0,
       SSH_OK,
       {"service ssh-userauth", "none", "password"}},
      {"none accepted", {{kAccept}, {kSuccess}}, 0, SSH_OK, {"service ssh-userauth", "none"}},
      {"refused password is sent once",
       {{kAccept}, {failure("publickey,password")}, {failure("publickey,password")}},
       3,
       SSH_PERMISSION_DENIED,
       {"service ssh-userauth", "none", "password"}},
      {"no password method",
       {{kAcceptBare}, {failure("publickey,keyboard-interactive")}},
       3,
       SSH_PERMISSION_DENIED,
       {"service ssh-userauth", "none"}},
      {"change requests end at the attempt limit",
       {{kAccept}, {failure("password")}, {kChangeRequest}, {kChangeRequest}, {kChangeRequest}},
       3,
       SSH_PERMISSION_DENIED,
       {"service ssh-userauth", "none", "password", "change", "change"}},
      {"change accepted",
       {{kAccept}, {failure("")}, {kChangeRequest}, {kSuccess}},
       0,
       SSH_OK,
       {"service ssh-userauth", "none", "password", "change"}},
      {"service refused", {{failure("password")}}, 1, SSH_AUTH_DENIED, {"service ssh-userauth"}},
      {"key exchange during authentication",
       {{kAccept}, {std::string("\x14") + std::string(16, 'c')}},
       3,
       SSH_BAD_AUTH_MESSAGE,
       {"service ssh-userauth", "none"}},
      {"change request before any password",
       {{kAccept}, {kChangeRequest}},
       3,
       SSH_ABNORMAL_DISCONNECT,
       {"service ssh-userauth", "none", "disconnect protocol error: rcvd type 60"}},
      {"bytes after a failure",
       {{kAccept}, {failure("password") + "x"}},
       3,
       SSH_PACKET_INTEGRITY,
       {"service ssh-userauth", "none", "disconnect Packet integrity error."}},
      {"bytes after the service name",
       {{kAccept + "x"}},
       3,
       SSH_PACKET_INTEGRITY,
       {"service ssh-userauth", "disconnect Packet integrity error."}},
  };
  for (const Script &s : scripts) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> sent;
    peers::ScriptedServer server([&](peers::Conn &c) {
      for (size_t i = 0;; ++i) {
        std::string head = c.read_exact(4, 20s);
        if (head.size() < 4) return;
        const uint32_t len = static_cast<uint8_t>(head[0]) << 24 | static_cast<uint8_t>(head[1]) << 16 |
                             static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
        std::string rest = c.read_exact(len, 20s);
        if (len < 2 || rest.size() < len) return;
        sent.push_back(describe(head + rest, pw));
        if (i < s.replies.size())
          for (const std::string &payload : s.replies[i]) c.write(plain_packet(payload));
      }
    });
    SshConn conn;
    NetAddress address{};
    ASSERT_EQ(net_resolve(address, "127.0.0.1"), 1);
    conn.socket = net_connect(address, server.port(), 10000, nullptr);
    ASSERT_NE(conn.socket, nullptr);
    conn.read_timeout_ms = 20000;
    conn.password = pw.c_str();
    packet_set_connection(conn);
    EXPECT_EQ(ssh_userauth2(conn, "alice"), s.result);
    EXPECT_EQ(conn.error_code, s.code);
    net_shutdown(conn.socket);
    for (int i = 0; i < 400 && server.finished() < 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent, s.sent);
    net_close(conn.socket);
  }
}

}  // namespace
