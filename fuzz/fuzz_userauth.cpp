// Fuzz target of user authentication: the server's answers to the service
// request and to the client's requests (SERVICE_ACCEPT, USERAUTH_FAILURE,
// SUCCESS, BANNER, PASSWD_CHANGEREQ, keyboard-interactive INFO_REQUEST
// rounds, a KEXINIT meanwhile, anything else), through ssh_userauth2, the
// code the login runs.
//
// Input: one byte of settings (bit 0: the connection has a password; bit
// 1: it has a prompter, which answers every prompt with kAnswer, or with
// bit 2 cancels every call), then
// payloads, each a length byte and that many bytes (the first the message
// type). They are framed by the packet layer's sending side and are all in
// the client's input before it starts; the socket is one end of a
// socketpair whose other end sends nothing more, so a client that wants
// more fails at once instead of waiting.
//
// Checks: the result is 0 with no result code, or 1 or 3 with one; the
// client sends the service request first, then only authentication
// requests, INFO_RESPONSEs and UNIMPLEMENTED, and after a DISCONNECT
// nothing but another one; every packet it sends is well formed; it sends
// password requests at most kMaxPasswordAttempts times, each counted in
// password_attempts; Connect's password leaves in one first request at
// most (a password request or an INFO_RESPONSE of that one answer), and an
// INFO_RESPONSE holds nothing but that, the prompter's answers (only with a
// prompter) or no answers at all.
// Seeds (fuzz/corpus/fuzz_userauth): the exchanges of a password login, a
// banner, a password change, a refusal, a KEXINIT during authentication and
// keyboard-interactive rounds.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Ssh/auth.h"
#include "Ssh/conn.h"
#include "brisklink.h"
#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "net/net.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

constexpr uint8_t kMsgServiceRequest = 5;
constexpr uint8_t kMsgUserauthRequest = 50;
constexpr uint8_t kMsgUserauthInfoResponse = 61;
constexpr char kPassword[] = "fuzz-password";
constexpr char kAnswer[] = "fuzz-answer";

int32_t BRISKLINK_CALL answer_all(void *context, int32_t, const char *, const char *, int32_t count,
                                  const char *const *, const int32_t *, char *const *answers,
                                  int32_t size) {
  require(count >= 1 && count <= kMaxKbdintPrompts && size == BRISKLINK_PROMPT_ANSWER_SIZE);
  if (*static_cast<bool *>(context)) return BRISKLINK_PROMPT_CANCEL;
  for (int32_t i = 0; i < count; ++i) memcpy(answers[i], kAnswer, sizeof kAnswer);
  return BRISKLINK_PROMPT_ANSWERED;
}

// Pair is the client's socket and the server's end of it.
struct Pair {
  NetSocket socket;
  int server = -1;
  Pair() {
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    require(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);
    require(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK) == 0);
    socket.handle = fds[0];
    socket.kind = kNetKindStream;
    server = fds[1];
    shutdown(server, SHUT_WR);
  }
  ~Pair() {
    close(socket.handle);
    close(server);
  }
};

// frame encodes the payloads of |data| with |sender| and appends them to
// |input|.
void frame(SshConn &sender, Buffer &input, const uint8_t *data, size_t size) {
  for (size_t at = 0; at < size;) {
    const size_t len = data[at++];
    if (len == 0 || len > size - at) break;
    packet_start(sender, data[at]);
    require(buffer_append(sender.outgoing_packet, data + at + 1, static_cast<uint32_t>(len - 1)));
    packet_send(sender);
    // The sender only frames: a KEXINIT must not make it hold packets back,
    // nor a NEWKEYS look for keys.
    sender.rekeying = false;
    sender.error_code = 0;
    at += len;
  }
  require(buffer_append(input, buffer_ptr(sender.output), buffer_len(sender.output)));
  buffer_clear(sender.output);
}

// check_sent decodes what the client sent and checks its order, its
// password count and what its answers held.
void check_sent(int server, int8_t attempts, bool prompter) {
  SshConn seen;
  packet_set_connection(seen);
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = recv(server, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    require(buffer_append(seen.input, chunk, static_cast<uint32_t>(n)));
  int passwords = 0, copies = 0;
  bool first = true, disconnected = false;
  for (;;) {
    // The decoder hands on no UNIMPLEMENTED, and reports a DISCONNECT as
    // -1 without a result code (one of its own refusals has one).
    const int type = packet_read_poll(seen, nullptr);
    if (type == 0) break;
    if (type < 0) {
      require(seen.error_code == 0);
      disconnected = true;
      continue;
    }
    // Nothing but another DISCONNECT follows a DISCONNECT.
    require(!disconnected);
    require(first ? type == kMsgServiceRequest
                  : type == kMsgUserauthRequest || type == kMsgUserauthInfoResponse);
    first = false;
    Reader r(seen.incoming_packet);
    if (type == kMsgUserauthInfoResponse) {
      uint32_t count = 0;
      require(r.get_u32(count) && count <= static_cast<uint32_t>(kMaxKbdintPrompts));
      for (uint32_t i = 0; i < count; ++i) {
        std::string_view answer;
        require(r.get_string(answer));
        if (answer == kPassword) {
          require(count == 1);
          ++copies;
        } else {
          require(prompter && answer == kAnswer);
        }
      }
      require(r.at_end());
      continue;
    }
    if (type != kMsgUserauthRequest) continue;
    std::string_view user, service, method;
    require(r.get_string(user) && r.get_string(service) && r.get_string(method));
    require(service == "ssh-connection" &&
            (method == "none" || method == "password" || method == "keyboard-interactive"));
    if (method == "password") {
      uint8_t change = 0;
      require(r.get_u8(change));
      if (change == 0) ++copies;
      ++passwords;
    }
  }
  require(passwords == attempts && attempts <= kMaxPasswordAttempts && copies <= 1);
  packet_close(seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool with_password = (data[0] & 1) != 0;
  const bool with_prompter = (data[0] & 2) != 0;
  bool cancel = (data[0] & 4) != 0;

  Pair pair;
  SshConn conn, sender;
  packet_set_connection(conn);
  packet_set_connection(sender);
  require(conn.error_code == 0 && sender.error_code == 0);
  conn.socket = &pair.socket;
  conn.protocol = 4;
  conn.password = with_password ? kPassword : nullptr;
  if (with_prompter) {
    conn.prompter = answer_all;
    conn.prompter_context = &cancel;
  }
  // The Kex that the first exchange leaves. Its KEXINIT holds no cookie,
  // so a KEXINIT of the server's is parsed and then refused before any
  // Diffie-Hellman work: the exchange itself has targets of its own.
  conn.kex = new Kex;
  require(buffer_init(conn.kex->peer_kexinit) && buffer_init(conn.kex->my_kexinit));
  frame(sender, conn.input, data + 1, size - 1);

  const int result = ssh_userauth2(conn, "fuzz");
  require(result == 0 || result == 1 || result == 3);
  require((result == 0) == (conn.error_code == 0));
  check_sent(pair.server, conn.password_attempts, with_prompter);
  packet_close(conn);
  packet_close(sender);
  return 0;
}
