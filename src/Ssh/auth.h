// auth.h: user authentication of the client (RFC 4252) on a connection whose
// first key exchange is done: the "ssh-userauth" service, a "none" request,
// then the caller's password, sent once.
//
// The password goes out once per connection: a second copy of a refused
// password can only fail again, and every failure counts toward the
// account's lock-out limit. A server's password-change request is answered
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

#include "Ssh/buffer.h"

struct SshConn;

// Longest user name and password kept whole; longer ones are refused by the
// caller (never cut: a cut password is a refused login).
inline constexpr size_t kMaxCredentialLen = 255;

// Password requests (the first one and every password-change answer) one
// connection sends at most.
inline constexpr int8_t kMaxPasswordAttempts = 3;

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
  kSendPassword,        // send the password request
  kSendPasswordChange,  // answer the change request
  kDenied,              // nothing is left to try: permission denied
};

// auth_after_failure decides on a USERAUTH_FAILURE listing |methods| (the
// methods that can continue) when |attempts| password requests have gone out
// on the connection. An empty list counts as "password".
AuthReply auth_after_failure(std::string_view methods, int8_t attempts);
// auth_after_change_request decides on a USERAUTH_PASSWD_CHANGEREQ.
AuthReply auth_after_change_request(int8_t attempts);

// Banner bytes kept per connection; the rest is cut.
inline constexpr size_t kMaxBanner = 8192;

// ssh_userauth2 authenticates |user| on |conn| with the connection's
// password (the empty password when it has none). It returns 0 when the
// server accepted, 1 when it did not accept the service request and 3 when
// authentication or the connection failed; on failure conn.error_code holds
// the result code (SSH_AUTH_DENIED, SSH_PACKET_INTEGRITY,
// SSH_PERMISSION_DENIED, SSH_BAD_AUTH_MESSAGE, or the transport's own).
// Either way it sets conn.auth_known when it ends.
int ssh_userauth2(SshConn &conn, const char *user);

// ssh_auth_methods returns the methods that succeeded on |conn|, in order
// and comma-separated (empty when none did), and ssh_auth_banner the
// server's banner text (empty when it sent none); nullptr for both until
// ssh_userauth2 has ended on |conn|.
const std::string *ssh_auth_methods(const SshConn &conn);
const std::string *ssh_auth_banner(const SshConn &conn);
