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
#include "Ssh/cipher.h"
#include "Ssh/conn.h"
#include "Ssh/kex.h"
#include "Ssh/keyfile.h"
#include "Ssh/login.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "Ssh/version.h"
#include "crypto_test_util.h"
#include "net/net.h"
#include "peers.h"
#include "ssh_peers.h"

namespace {

using namespace std::chrono_literals;

std::string u32_bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// str is the wire form of an SSH string: length word, then the bytes.
std::string str(const std::string &text) {
  return u32_bytes(static_cast<uint32_t>(text.size())) + text;
}
std::string hex_string(const std::string &text) { return hex(bytes_of(str(text))); }

// ---- A scripted server before any keys are in force (no cipher, no MAC) ----

// plain_packet frames |payload| (type byte first) as a packet without keys.
std::string plain_packet(const std::string &payload) {
  // A packet is a length word, a padding-length byte, payload and padding, together a multiple of
  // 8 with at least 4 bytes of padding. For a payload of 1 byte, 5 + 1 leaves 6, so the padding
  // would be 2, too few, and becomes 10: 16 bytes in all, with 12 in the length word, which leaves
  // itself out.
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  return u32_bytes(static_cast<uint32_t>(1 + payload.size() + padding)) +
         static_cast<char>(padding) + payload + std::string(padding, '\0');
}

// read_plain_packet reads one whole packet of the client's; empty at the end
// of the stream or the time-out.
std::string read_plain_packet(peers::Conn &c) {
  std::string head = c.read_exact(4, 20s);
  if (head.size() < 4) return {};
  // The casts come before the shifts because char may be signed; a byte from 0x80 up would
  // otherwise fill the higher bits with ones.
  const uint32_t len = static_cast<uint8_t>(head[0]) << 24 | static_cast<uint8_t>(head[1]) << 16 |
                       static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
  std::string rest = c.read_exact(len, 20s);
  // A length below 2 has no room for the padding-length byte and a type byte. It is treated like
  // the end of the stream, so the handlers stop.
  if (len < 2 || rest.size() < len) return {};
  return head + rest;
}

// payload_of is the packet's payload, type byte first.
Reader payload_of(const std::string &packet) {
  // Skips the length word and the padding-length byte and leaves off the padding, whose size is in
  // byte 4: a 16-byte packet with 10 bytes of padding has a payload of 1. It needs a whole packet,
  // so the handlers test for an empty one first, and the Reader points into packet.
  return Reader(packet.data() + 5, packet.size() - 5 - static_cast<uint8_t>(packet[4]));
}

// ClientEnd is an SshConn connected to a scripted server, keys not yet in
// force.
struct ClientEnd {
  SshConn conn;
  explicit ClientEnd(const peers::ScriptedServer &server) : ClientEnd(server.port()) {}
  explicit ClientEnd(uint16_t port) {
    NetAddress address{};
    EXPECT_EQ(net_resolve(address, "127.0.0.1"), 1);
    conn.socket = net_connect(address, port, 10000, nullptr);
    EXPECT_NE(conn.socket, nullptr);
    conn.read_timeout_ms = 20000;
    conn.protocol = 5;
    packet_set_connection(conn);
  }
  // finish shuts the connection down and waits for the server's handler.
  void finish(const peers::ScriptedServer &server) {
    // The shutdown ends the server's read, so its handler gets an empty packet and returns. The
    // wait is bounded at 400 times 50 ms, 20 seconds.
    net_shutdown(conn.socket);
    for (int i = 0; i < 400 && server.finished() < 1; ++i) std::this_thread::sleep_for(50ms);
  }
  // The tests declare their ClientEnd after the server, so this runs first and the connection is
  // closed before the server object goes.
  ~ClientEnd() {
    kex_free(conn);
    net_close(conn.socket);
  }
};

// After the key exchange and host key lists, each kind has two entries, client to server and then
// server to client: ciphers at 2 and 3, MACs at 4 and 5, compression at 6 and 7, languages at 8
// and 9. Order inside a list matters, since it states the client's preference, so the strings are
// compared whole.
TEST(LoginProposal, TenListsInProtocolOrder) {
  std::optional<KexProposal> proposal = ssh_default_proposal();
  ASSERT_TRUE(proposal.has_value());
  const KexProposal &p = *proposal;
  static_assert(std::tuple_size_v<KexProposal> == 10);
  EXPECT_EQ(p[0],
            "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
            "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1");
  EXPECT_EQ(p[1], "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
  std::optional<std::string> ciphers = cipher_proposal();
  std::optional<std::string> macs = mac_proposal();
  ASSERT_TRUE(ciphers && macs);
  EXPECT_EQ(p[2], *ciphers);
  EXPECT_EQ(p[3], *ciphers);
  EXPECT_EQ(p[4], *macs);
  EXPECT_EQ(p[5], *macs);
  EXPECT_EQ(p[6], "none");
  EXPECT_EQ(p[7], "none");
  EXPECT_EQ(p[8], "");
  EXPECT_EQ(p[9], "");
  // The table is the same for every connection.
  EXPECT_EQ(ssh_default_proposal(), proposal);
}

// The bodies start at the user name, without the type byte. In a password request a flag byte of
// 00 is followed by the password, and 01 by the old and the new one; the answer to a change
// request gives the same password for both.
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
      {"password", false, false, "s3cret",
       head + hex_string("password") + "00" + hex_string("s3cret")},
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
    case AuthReply::kNoMethod:
      return "no method";
    case AuthReply::kSendPublickey:
      return "send publickey";
    case AuthReply::kSendKbdint:
      return "send keyboard-interactive";
  }
  return "?";
}

TEST(UserauthDecision, ServerReplies) {
  struct Case {
    const char *name;
    bool change_request;
    const char *methods;
    int8_t attempts;  // password requests sent
    AuthReply expected;
    bool keys_left = false;
    bool have_password = true;  // one that has not been sent
    bool kbdint = false;        // keyboard-interactive untried, with something to answer it
  };
  const Case cases[] = {
      {"password listed", false, "password", 0, AuthReply::kSendPassword},
      {"password after publickey", false, "publickey,password", 0, AuthReply::kSendPassword},
      {"empty list counts as password", false, "", 0, AuthReply::kSendPassword},
      {"no password method", false, "publickey,hostbased", 0, AuthReply::kNoMethod},
      {"names compare exactly", false, "passwordx,Password", 0, AuthReply::kNoMethod},
      {"refusal after the one password", false, "publickey,password", 1, AuthReply::kDenied},
      {"refusal after a change answer", false, "password", 2, AuthReply::kDenied},
      {"first change request", true, "", 1, AuthReply::kSendPasswordChange},
      {"second change request", true, "", 2, AuthReply::kSendPasswordChange},
      {"change requests end at the attempt limit", true, "", kMaxPasswordAttempts,
       AuthReply::kDenied},
      {"keys before the password", false, "publickey,password", 0, AuthReply::kSendPublickey,
       true},
      {"keys left but publickey not listed", false, "password", 0, AuthReply::kSendPassword,
       true},
      {"keys after a partial password", false, "publickey", 1, AuthReply::kSendPublickey, true},
      {"no password to send", false, "publickey,password", 0, AuthReply::kNoMethod, false,
       false},
      {"keys spent, no password", false, "publickey", 0, AuthReply::kNoMethod, false, false},
      {"keyboard-interactive before the password", false, "password,keyboard-interactive", 0,
       AuthReply::kSendKbdint, false, true, true},
      {"keys before keyboard-interactive", false, "publickey,keyboard-interactive", 0,
       AuthReply::kSendPublickey, true, true, true},
      {"keyboard-interactive not listed", false, "publickey,password", 0,
       AuthReply::kSendPassword, false, true, true},
      {"keyboard-interactive after the password went", false, "keyboard-interactive", 1,
       AuthReply::kSendKbdint, false, false, true},
      {"keyboard-interactive spent after the password went", false, "keyboard-interactive", 1,
       AuthReply::kDenied, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AuthPlan plan;
    plan.methods = c.methods;
    plan.keys_left = c.keys_left;
    plan.password = c.have_password && c.attempts == 0;
    plan.password_sent = c.attempts > 0;
    plan.kbdint = c.kbdint;
    EXPECT_STREQ(name_of(c.change_request ? auth_after_change_request(c.attempts) : auth_next(plan)),
                 name_of(c.expected));
  }
}

// Connect's password answers one round of a single echo-off prompt, once;
// everything else goes to the prompter or ends the method.
TEST(UserauthDecision, KeyboardInteractiveRounds) {
  const struct {
    const char *name;
    int32_t prompts;
    bool first_echo, password_left, prompter;
    int rounds;
    KbdintAnswer expected;
  } cases[] = {
      {"one echo-off prompt: the password", 1, false, true, false, 0, KbdintAnswer::kPassword},
      {"... also with a prompter", 1, false, true, true, 0, KbdintAnswer::kPassword},
      {"... in a later round", 1, false, true, false, 3, KbdintAnswer::kPassword},
      {"the password gone: no second copy", 1, false, false, false, 1, KbdintAnswer::kGiveUp},
      {"the password gone: the prompter", 1, false, false, true, 1, KbdintAnswer::kHost},
      {"an echoed prompt never gets the password", 1, true, true, false, 0, KbdintAnswer::kGiveUp},
      {"an echoed prompt goes to the prompter", 1, true, true, true, 0, KbdintAnswer::kHost},
      {"two prompts without a prompter", 2, false, true, false, 0, KbdintAnswer::kGiveUp},
      {"two prompts with one", 2, false, true, true, 0, KbdintAnswer::kHost},
      {"an empty round", 0, false, false, false, 0, KbdintAnswer::kEmpty},
      {"the most prompts taken", kMaxKbdintPrompts, false, false, true, 0, KbdintAnswer::kHost},
      {"one prompt too many", kMaxKbdintPrompts + 1, false, false, true, 0, KbdintAnswer::kGiveUp},
      {"the last round taken", 0, false, false, true, kMaxKbdintRounds - 1, KbdintAnswer::kEmpty},
      {"one round too many", 0, false, false, true, kMaxKbdintRounds, KbdintAnswer::kGiveUp},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kbdint_round(c.prompts, c.first_echo, c.password_left, c.prompter, c.rounds), c.expected);
  }
}

// The client's preference decides, not the server's order: with rsa-sha2-256 listed ahead of
// rsa-sha2-512, the latter is still chosen. An empty list falls back to ssh-rsa, while a list
// without any RSA signature gives null.
TEST(UserauthDecision, RsaSignatureFromServerSigAlgs) {
  const struct {
    const char *sig_algs;
    const char *expected;
  } cases[] = {
      {"", "ssh-rsa"},
      {"ssh-ed25519,rsa-sha2-256,rsa-sha2-512,ssh-rsa", "rsa-sha2-512"},
      {"ssh-ed25519,rsa-sha2-256", "rsa-sha2-256"},
      {"ssh-rsa,ssh-ed25519", "ssh-rsa"},
      {"ssh-ed25519,ecdsa-sha2-nistp256", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sig_algs);
    const char *got = auth_rsa_algorithm(c.sig_algs);
    EXPECT_STREQ(got != nullptr ? got : "(none)", c.expected != nullptr ? c.expected : "(none)");
  }
}

const std::string kAccept = std::string("\x06") + str("ssh-userauth");
const std::string kAcceptBare = "\x06";
const std::string kSuccess = "\x34";
const std::string kBanner = std::string("\x35") + str("Authorised use only.\r\n") + str("en");
const std::string kChangeRequest = std::string("\x3c") + str("Password expired: ") + str("");
const std::string kShortKexinit = std::string("\x14") + std::string(16, 'c');
std::string failure(const std::string &methods) {
  return std::string("\x33") + str(methods) + '\0';
}
// info_request is an INFO_REQUEST round: its prompts with their echo flags.
std::string info_request(const std::vector<std::pair<std::string, bool>> &prompts,
                         const std::string &name = "", const std::string &instruction = "") {
  std::string out = "\x3c" + str(name) + str(instruction) + str("") +
                    u32_bytes(static_cast<uint32_t>(prompts.size()));
  for (const auto &[text, echo] : prompts) out += str(text) + static_cast<char>(echo ? 1 : 0);
  return out;
}
const std::string kPasswordRound = info_request({{"Password: ", false}});

// describe names one client packet for the expectations: the request kind,
// with a mark when a password packet was not padded to 64 bytes or carries
// another password than the connection's.
std::string describe(const std::string &packet, const std::string &password) {
  Reader r = payload_of(packet);
  uint8_t type = 0;
  std::string_view user, service, method, text;
  if (!r.get_u8(type)) return "empty";
  if (type == 5 && r.get_string(service)) return "service " + std::string(service);
  if (type == 1) {
    uint32_t reason = 0;
    return r.get_u32(reason) && r.get_string(text) ? "disconnect " + std::string(text)
                                                   : "disconnect?";
  }
  if (type == 61) {
    // The answers, each as sent ("pw" for the connection's password).
    uint32_t count = 0;
    if (!r.get_u32(count)) return "answers?";
    std::string name = "answers";
    for (uint32_t i = 0; i < count; ++i) {
      if (!r.get_string(text)) return "answers?";
      name += text == password ? " pw" : " '" + std::string(text) + "'";
    }
    if (!r.at_end()) name += " (fields)";
    if (packet.size() % 64 != 0) name += " (unpadded)";
    return name;
  }
  if (type != 50 || !r.get_string(user) || !r.get_string(service) || !r.get_string(method) ||
      user != "alice" || service != "ssh-connection")
    return "type " + std::to_string(type);
  if (method == "keyboard-interactive") {
    std::string_view language, submethods;
    return r.get_string(language) && r.get_string(submethods) && r.at_end() && language.empty() &&
                   submethods.empty()
               ? std::string(method)
               : "keyboard-interactive (fields)";
  }
  if (method == "publickey") {
    uint8_t signed_request = 0;
    std::string_view algorithm;
    if (!r.get_u8(signed_request) || !r.get_string(algorithm)) return "publickey?";
    return (signed_request ? "publickey signed " : "publickey query ") + std::string(algorithm);
  }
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

// ScriptRun is what one ssh_userauth2 as "alice" with |password| did
// against a server that answers the client's packet i with replies[i].
struct ScriptRun {
  int result;
  uint32_t code;
  std::vector<std::string> sent;  // what the client sent, in order
  std::string banner, methods, sig_algs;
};

// ScriptHost is a prompter for the scripts: it records each call's kind
// and prompts ("KIND: prompt|prompt", "*" after an echoed one) and answers
// call i with answers[i] (cancels past the list, or for an empty entry).
struct ScriptHost {
  std::vector<std::vector<std::string>> answers;
  std::vector<std::string> calls;
};

int32_t BRISKLINK_CALL script_prompt(void *context, int32_t kind, const char *, const char *,
                                     int32_t count, const char *const *prompts, const int32_t *echo,
                                     char *const *answers, int32_t) {
  auto &host = *static_cast<ScriptHost *>(context);
  std::string call = std::to_string(kind) + ":";
  for (int32_t i = 0; i < count; ++i) call += std::string(i ? "|" : " ") + prompts[i] + (echo[i] ? "*" : "");
  const size_t at = host.calls.size();
  host.calls.push_back(call);
  if (at >= host.answers.size() || host.answers[at].size() != static_cast<size_t>(count))
    return BRISKLINK_PROMPT_CANCEL;
  for (int32_t i = 0; i < count; ++i) std::snprintf(answers[i], 256, "%s", host.answers[at][static_cast<size_t>(i)].c_str());
  return BRISKLINK_PROMPT_ANSWERED;
}

// With |key| (a key file's text) the connection has that identity;
// without |with_password| it has no password; with |host| a prompter.
ScriptRun run_script(const std::vector<std::vector<std::string>> &replies, const std::string &pw,
                     const std::string *key = nullptr, bool with_password = true,
                     ScriptHost *host = nullptr) {
  std::vector<std::string> sent;
  peers::ScriptedServer server([&](peers::Conn &c) {
    for (size_t i = 0;; ++i) {
      std::string packet = read_plain_packet(c);
      if (packet.empty()) return;
      sent.push_back(describe(packet, pw));
      if (i < replies.size())
        for (const std::string &payload : replies[i]) c.write(plain_packet(payload));
    }
  });
  ClientEnd client(server);
  client.conn.password = with_password ? pw.c_str() : nullptr;
  if (host != nullptr) {
    client.conn.prompter = script_prompt;
    client.conn.prompter_context = host;
  }
  // As after the first key exchange, which this script skips.
  client.conn.kex = new Kex;
  EXPECT_TRUE(buffer_init(client.conn.kex->peer_kexinit) && buffer_init(client.conn.kex->my_kexinit));
  client.conn.kex->session_id.assign(32, 0x5a);
  if (key != nullptr) {
    client.conn.identities.emplace_back();
    EXPECT_EQ(keyfile_parse(key->data(), key->size(), nullptr, client.conn.identities.back().key), KeyfileResult::ok);
  }
  ScriptRun run{ssh_userauth2(client.conn, "alice"), client.conn.error_code.load(), {}, {}, {}, {}};
  client.finish(server);
  run.sent = sent;
  EXPECT_NE(ssh_auth_banner(client.conn), nullptr);
  EXPECT_NE(ssh_auth_methods(client.conn), nullptr);
  run.banner = client.conn.banner;
  run.methods = client.conn.auth_methods;
  run.sig_algs = client.conn.server_sig_algs;
  return run;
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
       {{kAcceptBare}, {failure("publickey,hostbased")}},
       3,
       SSH_NO_AUTH_METHOD,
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
      // A KEXINIT goes to the key exchange, before the service is accepted
      // and after (this one is cut short: the exchange refuses it).
      {"key exchange during authentication",
       {{kAccept}, {kShortKexinit}},
       3,
       SSH_PACKET_INTEGRITY,
       {"service ssh-userauth", "none", "disconnect Packet integrity error."}},
      {"key exchange before the service is accepted",
       {{kShortKexinit}},
       1,
       SSH_PACKET_INTEGRITY,
       {"service ssh-userauth", "disconnect Packet integrity error."}},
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
    const ScriptRun run = run_script(s.replies, pw);
    EXPECT_EQ(run.result, s.result);
    EXPECT_EQ(run.code, s.code);
    EXPECT_EQ(run.sent, s.sent);
  }
}

// Message 60 is PK_OK while a key is asked about and a password-change
// request after a password: each is taken only as the answer to the
// request that is outstanding, and a PK_OK must name the key asked.
TEST(Userauth, PublickeyAgainstScriptedServer) {
  peers::TempDir dir;
  std::optional<peers::ClientKey> key = peers::make_client_key(dir, "id", {"-t", "ed25519"});
  ASSERT_TRUE(key);
  const std::string file = peers::read_file(key->path);
  PrivateKey parsed;
  ASSERT_EQ(keyfile_parse(file.data(), file.size(), nullptr, parsed), KeyfileResult::ok);
  const std::string blob(parsed.blob.begin(), parsed.blob.end());
  const std::string pk_ok = "\x3c" + str("ssh-ed25519") + str(blob);
  // Another key: the last byte flipped (a fixed byte would be this key's
  // own once in 256 random keys).
  std::string other = blob;
  other.back() = static_cast<char>(other.back() ^ 1);
  const std::string pk_ok_other = "\x3c" + str("ssh-ed25519") + str(other);
  const std::string partial = std::string("\x33") + str("password") + '\1';
  const std::string too_many = "\x01" + u32_bytes(2) + str("Too many authentication failures") + str("");
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> replies;
    bool with_password;
    uint32_t code;
    std::vector<std::string> sent;
    std::string methods = {};
  } scripts[] = {
      {"asked, accepted, signed",
       {{kAccept}, {failure("publickey,password")}, {pk_ok}, {kSuccess}},
       true,
       SSH_OK,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519", "publickey signed ssh-ed25519"},
       "publickey"},
      {"key refused: the password",
       {{kAccept}, {failure("publickey,password")}, {failure("publickey,password")}, {kSuccess}},
       true,
       SSH_OK,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519", "password"},
       "password"},
      {"partial success goes on with the password",
       {{kAccept}, {failure("publickey,password")}, {pk_ok}, {partial}, {kSuccess}},
       true,
       SSH_OK,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519", "publickey signed ssh-ed25519",
        "password"},
       "publickey,password"},
      {"60 after the password is a change request",
       {{kAccept}, {failure("publickey,password")}, {failure("password")}, {kChangeRequest}, {kSuccess}},
       true,
       SSH_OK,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519", "password", "change"}},
      {"60 while a key is asked about is a PK_OK",
       {{kAccept}, {failure("publickey,password")}, {kChangeRequest}},
       true,
       SSH_BAD_AUTH_MESSAGE,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519"}},
      {"a PK_OK for another key",
       {{kAccept}, {failure("publickey")}, {pk_ok_other}},
       true,
       SSH_BAD_AUTH_MESSAGE,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519"}},
      {"a PK_OK after the signed request",
       {{kAccept}, {failure("publickey")}, {pk_ok}, {pk_ok}},
       true,
       SSH_ABNORMAL_DISCONNECT,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519", "publickey signed ssh-ed25519",
        "disconnect protocol error: rcvd type 60"}},
      {"nothing accepted, no password",
       {{kAccept}, {failure("publickey,password")}, {failure("publickey,password")}},
       false,
       SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none", "publickey query ssh-ed25519"}},
      {"the server's attempt limit",
       {{kAccept}, {failure("publickey")}, {too_many}},
       false,
       SSH_TOO_MANY_AUTH_FAILURES,
       // The transport answers any DISCONNECT with its own.
       {"service ssh-userauth", "none", "publickey query ssh-ed25519",
        "disconnect protocol error: rcvd type -1"}},
  };
  for (const auto &s : scripts) {
    SCOPED_TRACE(s.name);
    const ScriptRun run = run_script(s.replies, "s3cret", &file, s.with_password);
    EXPECT_EQ(run.code, s.code);
    EXPECT_EQ(run.sent, s.sent);
    if (!s.methods.empty()) {
      EXPECT_EQ(run.methods, s.methods);
    }
  }
}

// Keyboard-interactive: message 60 is a round while its request is
// outstanding. Connect's password answers one echo-off prompt, once across
// keyboard-interactive and password; empty rounds get empty answers; any
// other round goes to the prompter, or without one ends the method with
// nothing sent.
TEST(Userauth, KeyboardInteractiveAgainstScriptedServer) {
  const std::string both = "publickey,keyboard-interactive,password";
  const std::string two_prompts = info_request({{"Password: ", false}, {"Code: ", true}}, "Login", "Say who");
  const struct {
    const char *name;
    std::vector<std::vector<std::string>> replies;
    bool with_password, with_host;
    std::vector<std::vector<std::string>> answers;
    uint32_t code;
    std::vector<std::string> sent;
    std::vector<std::string> calls = {};
    std::string methods = {};
  } scripts[] = {
      {"the password answers its round",
       {{kAccept}, {failure(both)}, {kPasswordRound}, {kSuccess}},
       true, false, {}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers pw"}, {},
       "keyboard-interactive"},
      {"an empty round first",
       {{kAccept}, {failure(both)}, {info_request({})}, {kPasswordRound}, {kSuccess}},
       true, false, {}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers", "answers pw"}},
      {"refused there, the password is not sent again",
       {{kAccept}, {failure(both)}, {kPasswordRound}, {failure(both)}},
       true, false, {}, SSH_PERMISSION_DENIED,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers pw"}},
      {"a second password round is not answered",
       {{kAccept}, {failure("keyboard-interactive")}, {kPasswordRound}, {kPasswordRound}},
       true, false, {}, SSH_PERMISSION_DENIED,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers pw"}},
      {"an echoed prompt: on to the password method",
       {{kAccept}, {failure(both)}, {info_request({{"Code: ", true}})}, {kSuccess}},
       true, false, {}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "password"}, {}, "password"},
      {"two prompts without a prompter: nothing sent",
       {{kAccept}, {failure("keyboard-interactive")}, {two_prompts}},
       true, false, {}, SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none", "keyboard-interactive"}},
      {"nothing to answer with: not tried",
       {{kAccept}, {failure("keyboard-interactive")}},
       false, false, {}, SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none"}},
      {"too many prompts",
       {{kAccept}, {failure("keyboard-interactive")},
        {info_request(std::vector<std::pair<std::string, bool>>(kMaxKbdintPrompts + 1, {"?", true}))}},
       false, true, {}, SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none", "keyboard-interactive"}},
      {"too many rounds",
       {{kAccept}, {failure("keyboard-interactive")}, {info_request({})}, {info_request({})},
        {info_request({})}, {info_request({})}, {info_request({})}, {info_request({})},
        {info_request({})}, {info_request({})}, {info_request({})}},
       true, false, {}, SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers", "answers", "answers",
        "answers", "answers", "answers", "answers", "answers"}},
      {"a round that does not parse",
       {{kAccept}, {failure("keyboard-interactive")}, {kPasswordRound + "x"}},
       true, false, {}, SSH_PACKET_INTEGRITY,
       {"service ssh-userauth", "none", "keyboard-interactive", "disconnect Packet integrity error."}},
      {"61 from the server",
       {{kAccept}, {failure("keyboard-interactive")}, {"\x3d" + u32_bytes(0)}},
       true, false, {}, SSH_ABNORMAL_DISCONNECT,
       {"service ssh-userauth", "none", "keyboard-interactive", "disconnect protocol error: rcvd type 61"}},
      {"the prompter answers two prompts",
       {{kAccept}, {failure(both)}, {two_prompts}, {kSuccess}},
       false, true, {{"typed", "123456"}}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers 'typed' '123456'"},
       {"1: Password: |Code: *"}, "keyboard-interactive"},
      {"Connect's password before the prompter",
       {{kAccept}, {failure(both)}, {kPasswordRound}, {two_prompts}, {kSuccess}},
       true, true, {{"typed", "123456"}}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "answers pw", "answers 'typed' '123456'"},
       {"1: Password: |Code: *"}},
      {"a cancelled round: the password is asked for",
       {{kAccept}, {failure(both)}, {two_prompts}, {kSuccess}},
       false, true, {{}, {"s3cret"}}, SSH_OK,
       {"service ssh-userauth", "none", "keyboard-interactive", "password"},
       {"1: Password: |Code: *", "2: alice@'s password: "}, "password"},
      {"both cancelled",
       {{kAccept}, {failure(both)}, {two_prompts}},
       false, true, {}, SSH_NO_AUTH_METHOD,
       {"service ssh-userauth", "none", "keyboard-interactive"},
       {"1: Password: |Code: *", "2: alice@'s password: "}},
  };
  for (const auto &s : scripts) {
    SCOPED_TRACE(s.name);
    ScriptHost host;
    host.answers = s.answers;
    const ScriptRun run = run_script(s.replies, "s3cret", nullptr, s.with_password, s.with_host ? &host : nullptr);
    EXPECT_EQ(run.code, s.code);
    EXPECT_EQ(run.sent, s.sent);
    EXPECT_EQ(host.calls, s.calls);
    if (!s.methods.empty()) {
      EXPECT_EQ(run.methods, s.methods);
    }
  }
}

// Message 7 holds a count and then name and value pairs. The count is taken from the list, so a
// message whose count and content disagree has to be put together by hand, as the cut-short case
// does.
std::string ext_info(const std::vector<std::pair<std::string, std::string>> &extensions) {
  std::string out = "\x07" + u32_bytes(static_cast<uint32_t>(extensions.size()));
  for (const auto &[name, value] : extensions) out += str(name) + str(value);
  return out;
}
std::string sig_algs(const std::string &list) { return ext_info({{"server-sig-algs", list}}); }
std::string banner(const std::string &text) { return std::string("\x35") + str(text) + str(""); }

// What the login keeps of what the server told: its banners (bounded), the
// methods that succeeded, "server-sig-algs" from EXT_INFO where RFC 8308
// allows it (after NEWKEYS, before USERAUTH_SUCCESS), never an error.
TEST(Userauth, RecordsWhatTheServerTold) {
  struct Case {
    const char *name;
    std::vector<std::vector<std::string>> replies;
    uint32_t code;
    std::string banner, methods, sig_algs;
  };
  const std::string big(9000, 'x');
  // "ab" and these fill the banner to one byte before the end of the "é".
  const std::string cut_utf8 = std::string(kMaxBanner - 3, 'y') + "\xc3\xa9";
  // At most two EXT_INFO messages are taken, and the later one wins: after "a", "b" and "c" the
  // list is "b". In the character case "a", NUL, "b" leaves 2 bytes, and the y's bring the banner
  // to kMaxBanner - 1. The "é" needs two bytes where one is left, so it is dropped whole and the
  // banner ends one byte below the limit. Once a banner has been cut at the limit, a later one
  // adds nothing.
  const Case cases[] = {
      {"EXT_INFO after NEWKEYS and before success",
       {{sig_algs("ssh-ed25519,rsa-sha2-512"), kAccept}, {failure("password")}, {sig_algs("rsa-sha2-256"), kSuccess}},
       SSH_OK, "", "password", "rsa-sha2-256"},
      {"a third EXT_INFO is passed over",
       {{sig_algs("a"), kAccept}, {sig_algs("b"), failure("password")}, {sig_algs("c"), kSuccess}},
       SSH_OK, "", "password", "b"},
      {"EXT_INFO without server-sig-algs, and one cut short",
       {{ext_info({{"no-flow-control", "p"}}), kAccept}, {"\x07" + u32_bytes(1) + str("server-sig-algs"), kSuccess}},
       SSH_OK, "", "none", ""},
      {"EXT_INFO after a refusal",
       {{kAccept}, {failure("password")}, {sig_algs("x"), failure("password")}},
       SSH_PERMISSION_DENIED, "", "", "x"},
      {"banners joined", {{kAccept}, {kBanner, failure("password")}, {banner("Bye.\n"), kSuccess}},
       SSH_OK, "Authorised use only.\r\nBye.\n", "password", ""},
      {"a long banner is cut", {{kAccept}, {banner(big), banner("more"), kSuccess}},
       SSH_OK, big.substr(0, kMaxBanner), "none", ""},
      {"cut where a character starts, NUL left out", {{kAccept}, {banner(std::string("a\0b", 3)), banner(cut_utf8), kSuccess}},
       SSH_OK, "ab" + cut_utf8.substr(0, kMaxBanner - 3), "none", ""},
      {"partial success is recorded",
       {{kAccept}, {failure("password")}, {std::string("\x33") + str("publickey") + '\1'}},
       SSH_PERMISSION_DENIED, "", "password", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRun run = run_script(c.replies, "pw");
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.banner, c.banner);
    // A partial success is recorded too, so the list can be filled although the login failed.
    EXPECT_EQ(run.methods, c.methods);
    EXPECT_EQ(run.sig_algs, c.sig_algs);
  }
}

// sshd 9.2 answers "ext-info-c" with EXT_INFO right after NEWKEYS; its
// "server-sig-algs" names the signatures of every key type it takes.
TEST(LoginSequence, ExtInfoFromSshd) {
  peers::SshdOptions o;
  o.config = peers::SshdConfig::kStock;
  peers::Sshd server(o);
  ASSERT_TRUE(server.ok());
  ClientEnd client(server.port());
  client.conn.password = server.account().password.c_str();
  // Unlike ssh_userauth2 in the scripts, this goes through version and key exchange as well, so
  // EXT_INFO arrives with keys in force. The server's log goes into the failure text.
  ASSERT_EQ(ssh_login_sequence(client.conn, server.account().user.c_str()), 0) << server.log();
  EXPECT_GE(client.conn.ext_info_seen, 1);
  for (const char *alg : {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256"})
    EXPECT_NE(("," + client.conn.server_sig_algs + ",").find(std::string(",") + alg + ","), std::string::npos)
        << alg << " in " << client.conn.server_sig_algs;
  ASSERT_NE(ssh_auth_methods(client.conn), nullptr);
  EXPECT_EQ(*ssh_auth_methods(client.conn), "password");
}

// A server whose lists share nothing with ours in one pair: the login ends
// in the key exchange, and nothing of the authentication is ever sent. The
// client's KEXINIT carries the default lists.
TEST(LoginSequence, NoCommonAlgorithmEndsBeforeAuthentication) {
  struct Case {
    const char *name;
    // Index of the one list that is replaced. For cipher and MAC that is a single direction, which
    // is enough to end the login.
    size_t list;
    const char *server_list;
    uint32_t code;
  };
  const Case cases[] = {
      {"key exchange", kPropKexAlgs, "curve25519-sha256", SSH_KEY_FAILURE},
      {"host key", kPropHostKeyAlgs, "ssh-ed25519", SSH_KEY_FAILURE},
      {"cipher", kPropEncStoC, "chacha20-poly1305@openssh.com", SSH_NO_CIPHER},
      {"MAC", kPropMacCtoS, "hmac-sha2-256-etm@openssh.com", SSH_NO_CIPHER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the client's own lists keeps the others in agreement, so the failure can come
    // only from the replaced one.
    std::optional<KexProposal> lists = ssh_default_proposal();
    ASSERT_TRUE(lists.has_value());
    (*lists)[c.list] = c.server_list;
    Buffer kexinit;
    ASSERT_TRUE(buffer_init(kexinit) && kex_proposal_to_buffer(kexinit, *lists));
    // kex_proposal_to_buffer writes the body without the type byte, so 0x14 goes in front.
    const std::string server_kexinit =
        "\x14" +
        std::string(reinterpret_cast<const char *>(buffer_ptr(kexinit)), buffer_len(kexinit));
    // The client adds markers to the key exchange list of its first KEXINIT, so the plain default
    // lists wouldn't compare equal.
    KexProposal first = *ssh_default_proposal();  // the first KEXINIT's markers
    first[kPropKexAlgs] = kex_with_first_markers(first[kPropKexAlgs]);
    std::vector<std::string> sent;
    peers::ScriptedServer server([&](peers::Conn &conn) {
      conn.write("SSH-2.0-Scripted\r\n" + plain_packet(server_kexinit));
      sent.push_back(conn.read_until("\n", 20s));
      for (;;) {
        std::string packet = read_plain_packet(conn);
        if (packet.empty()) return;
        Reader r = payload_of(packet);
        uint8_t type = 0;
        uint32_t reason = 0;
        r.get_u8(type);
        std::string seen = std::to_string(type);
        KexProposal offered;
        // Reading the type has moved r past it, so r.p and r.left cover the KEXINIT's body alone.
        if (type == 20 && (kex_parse_kexinit(r.p, r.left, offered, nullptr) != 0 ||
                           offered != first))
          seen += " with other lists";
        if (type == 1 && r.get_u32(reason)) seen += " reason " + std::to_string(reason);
        sent.push_back(seen);
      }
    });
    ClientEnd client(server);
    client.conn.password = "s3cret";
    EXPECT_NE(ssh_login_sequence(client.conn, "alice"), 0);
    EXPECT_EQ(client.conn.error_code, c.code);
    client.finish(server);
    // The list is compared whole, which also proves that neither a service request (5) nor an
    // authentication request (50) was sent. Reason 3 is the SSH transport's code for a failed key
    // exchange.
    const std::vector<std::string> expected = {std::string(kClientVersionString) + "\n", "20",
                                               "1 reason 3"};
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
