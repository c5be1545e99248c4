// auth.h: user authentication of the client (RFC 4252) on a connection whose
// first key exchange is done: the "ssh-userauth" service, a "none" request,
// then publickey with each of the connection's keys (its identities in the
// order added, then the agent's keys not among them), then
// keyboard-interactive (RFC 4256), then the caller's password, as the
// server's "authentications that can continue" allow. Partial success goes
// on with what the server still lists.
//
// Each key is offered once, first without a signature (want-signature
// false); it is signed only after a PK_OK that echoes the algorithm and
// blob asked, so a server's attempt limit (OpenSSH: 6) is spent on keys,
// not on signatures of keys it does not know. Message 60 is PK_OK while a
// publickey query is outstanding, PASSWD_CHANGEREQ after a password
// request and INFO_REQUEST after a keyboard-interactive one: its slot
// follows the outstanding request.
//
// The password goes out once per connection, in a keyboard-interactive
// round or a password request: a second copy of a refused password can
// only fail again, and every failure counts toward the account's lock-out
// limit. A keyboard-interactive round gets it only when it is one prompt
// that is not echoed (kbdint_round); the host's prompter answers the
// others, and without one the method is given up unanswered. A server's password-change request is answered
// with the same password as old and new; those answers count as attempts,
// so a server that keeps refusing the new password cannot hold the login.
// The server's banners are kept for the host (bounded), and so are the
// methods that succeeded and the "server-sig-algs" of its EXT_INFO (RFC
// 8308: taken after the first NEWKEYS and once more before
// USERAUTH_SUCCESS, ignored after that). A key exchange the server starts
// meanwhile is served on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/secret.h"
#include "net/net.h"

struct SshConn;

// AuthAgent is a source of keys whose private halves are elsewhere (the
// SSH agent), reached from a layer above this one. Both calls end by
// |deadline| (the login's) and never throw; a source that is missing, dies
// or refuses answers with no keys or an empty signature, and the login
// goes on with the next key or method.
class AuthAgent {
 public:
  virtual ~AuthAgent() = default;
  // keys appends the public-key blobs the source offers.
  virtual void keys(std::vector<Bytes> &blobs, const NetDeadline &deadline) = 0;
  // sign returns the SSH signature blob of |data| under the key |blob| as
  // |algorithm|, or empty.
  virtual Bytes sign(const Bytes &blob, std::string_view algorithm, const uint8_t *data,
                     size_t len, const NetDeadline &deadline) = 0;
};

// Longest user name and password kept whole; longer ones are refused by the
// caller (never cut: a cut password is a refused login).
inline constexpr size_t kMaxCredentialLen = 255;

// Password requests (the first one and every password-change answer) one
// connection sends at most.
inline constexpr int8_t kMaxPasswordAttempts = 3;

// Passphrases the prompter is asked for, per locked key, while they are
// wrong.
inline constexpr int kMaxPassphraseTries = 3;

// userauth_put_none appends the body of a "none" USERAUTH_REQUEST for |user|.
// userauth_put_password appends the body of a "password" USERAUTH_REQUEST:
// the plain request carrying |password|, or with |change| the
// password-change answer that gives |password| as both the old and the new
// one. Both return false when the Buffer refused an append.
bool userauth_put_none(Buffer &b, std::string_view user);
bool userauth_put_password(Buffer &b, std::string_view user, std::string_view password,
                           bool change);

// AuthReply is what the client does next after a server's reply.
enum class AuthReply {
  kSendPublickey,       // offer the next key
  kSendKbdint,          // start keyboard-interactive
  kSendPassword,        // send the password request
  kSendPasswordChange,  // answer the change request
  kDenied,              // the password was refused and nothing is left
  kNoMethod,            // nothing was accepted and nothing is left to try
};

// AuthPlan is what the next step after a USERAUTH_FAILURE depends on: the
// methods that can continue (an empty list counts as "password"), whether
// a key is still to be offered, whether a password can still go out
// (Connect's, not yet sent, or one the prompter has yet to be asked for),
// whether one has gone out (a login that then ends was refused its
// password rather than left without a method) and whether
// keyboard-interactive is still to be tried with something to answer it
// (the prompter, or Connect's password not yet sent).
struct AuthPlan {
  std::string_view methods;
  bool keys_left = false;
  bool password = false;
  bool password_sent = false;
  bool kbdint = false;
};

// auth_next decides on a USERAUTH_FAILURE: keys first, then
// keyboard-interactive, then the password.
AuthReply auth_next(const AuthPlan &plan);

// Keyboard-interactive bounds: rounds one request answers, prompts one
// round may hold, and the bytes of each text of a round (name,
// instruction, prompt). A server past them is left for the next method.
inline constexpr int kMaxKbdintRounds = 8;
inline constexpr int32_t kMaxKbdintPrompts = 16;
inline constexpr size_t kMaxKbdintText = 2048;

// KbdintAnswer is how a keyboard-interactive round is answered.
enum class KbdintAnswer {
  kPassword,  // with Connect's password
  kEmpty,     // a round without prompts: an empty response
  kHost,      // by the prompter
  kGiveUp,    // not at all: the login goes on with the next method
};

// kbdint_round decides on a round of |prompts| prompts, the first echoed
// when |first_echo|, after |rounds| rounds of the same request. Connect's
// password answers only a round of one prompt that is not echoed, and
// only while |password_left| (it leaves once, across keyboard-interactive
// and password together); other rounds go to the prompter when there is
// one, else the method is given up, so nothing secret goes to a prompt it
// was not meant for.
KbdintAnswer kbdint_round(int32_t prompts, bool first_echo, bool password_left, bool prompter,
                          int rounds);

// login_deadline_skip moves |deadline| on by the time since |since|
// (tick_count): the host's time inside a callback of the login (the
// host-key decision, the prompter) is not the server's.
void login_deadline_skip(NetDeadline &deadline, uint32_t since);

// auth_rsa_algorithm picks the signature algorithm of an RSA key from the
// server's "server-sig-algs" (empty: the server sent none): rsa-sha2-512,
// then rsa-sha2-256, then ssh-rsa, the first the server lists; nullptr
// when it lists none of them (the key is then not offered). Without the
// extension it is "ssh-rsa", as RFC 8332 (3.3) advises: such a server
// predates the SHA-2 names, and a guess would spend one of its attempts.
const char *auth_rsa_algorithm(std::string_view server_sig_algs);

// userauth_put_publickey appends the body of a "publickey" USERAUTH_REQUEST
// (RFC 4252 section 7): the query without |signature| when it is empty,
// else the signed request. userauth_signed_data is what the signature
// covers: the session identifier, then the signed request's body.
bool userauth_put_publickey(Buffer &b, std::string_view user, std::string_view algorithm,
                            const Bytes &blob, const Bytes &signature);
bool userauth_signed_data(Buffer &b, const Bytes &session_id, std::string_view user,
                          std::string_view algorithm, const Bytes &blob);
// auth_after_change_request decides on a USERAUTH_PASSWD_CHANGEREQ.
AuthReply auth_after_change_request(int8_t attempts);

// Banner bytes kept per connection; the rest is cut.
inline constexpr size_t kMaxBanner = 8192;

// ssh_userauth2 authenticates |user| on |conn| with the connection's keys
// (conn.identities, conn.agent) and password (none when it is nullptr;
// then, with conn.prompter set, the prompter is asked for one once the
// server takes the password method, on this thread, its answer wiped once
// the server has answered the request). It
// returns 0 when the server accepted, 1 when it did not accept the service
// request and 3 when authentication or the connection failed; on failure
// conn.error_code holds the result code (SSH_AUTH_DENIED,
// SSH_PACKET_INTEGRITY, SSH_PERMISSION_DENIED for a refused password,
// SSH_NO_AUTH_METHOD when nothing was accepted and no password refused,
// SSH_TOO_MANY_AUTH_FAILURES when the server gave up on the attempts,
// SSH_BAD_AUTH_MESSAGE, or the transport's own).
// Either way it sets conn.auth_known when it ends.
int ssh_userauth2(SshConn &conn, const char *user);

// ssh_auth_methods returns the methods that succeeded on |conn|, in order
// and comma-separated (empty when none did), and ssh_auth_banner the
// server's banner text (empty when it sent none); nullptr for both until
// ssh_userauth2 has ended on |conn|.
const std::string *ssh_auth_methods(const SshConn &conn);
const std::string *ssh_auth_banner(const SshConn &conn);
// ssh_auth_offered returns the methods the server's latest USERAUTH_FAILURE
// named as able to continue (empty when it sent none), nullptr until
// ssh_userauth2 has ended on |conn|.
const std::string *ssh_auth_offered(const SshConn &conn);
