// The lines brisk prints when a connect or login fails, one for each way
// it can: the network's refusals and time-outs naming host and port, the
// server's offer where nothing matched, the methods a refusal named.
#include <cerrno>

#include <gtest/gtest.h>

#include <string>

#include "login.h"

namespace {

using brisk::ConnectFailure;

// Gives the rows a common starting point, so a row's text differs only through its code and the
// few fields it changes. Fields not set here, such as system_error, timed_out, key_refused and
// pin, keep their defaults until a row sets them.
ConnectFailure failure(int32_t code) {
  ConnectFailure f;
  f.code = code;
  f.host = "example.org";
  f.port = 2222;
  // In milliseconds: the three time-out rows expect this value printed as "20 s".
  f.timeout_ms = 20000;
  // Same order as the first four lists in offered(): kex, hostkey, cipher, mac. The expected texts
  // depend on these names. A server offering aes128-ctr with hmac-md5 shares the cipher but no
  // MAC, so the line must blame the MAC; adding hmac-md5 here would break that row.
  f.ours = {"curve25519-sha256,diffie-hellman-group14-sha256", "ssh-ed25519,rsa-sha2-512",
            "chacha20-poly1305@openssh.com,aes128-ctr", "hmac-sha2-256"};
  return f;
}

// The server offered these lists: kex, hostkey, cipher, mac, login.
ConnectFailure offered(int32_t code, const char *kex, const char *hostkey, const char *cipher, const char *mac,
                       const char *auth = nullptr) {
  ConnectFailure f = failure(code);
  // The position in this array is the index into f.offered, so the order must stay as it is.
  const char *lists[5] = {kex, hostkey, cipher, mac, auth};
  for (size_t i = 0; i < 5; ++i) {
    // A null list leaves its slot as failure() left it, which is how rows without login methods
    // omit auth. An empty string is not null and is still assigned, as the password row does for
    // the MAC list.
    if (lists[i] != nullptr) f.offered[i] = lists[i];
  }
  return f;
}

// One code can lead to several texts, so the rows also pin down what decides between them. The
// refused key, pin and bad signature rows share SSH_KEY_FAILURE and the same matching lists:
// key_refused or pin selects the first two texts, and with neither set the signature is blamed.
TEST(FailureText, EachWayAConnectFailsHasALineOfItsOwn) {
  // Shares curve25519-sha256 with the client's list, so rows using it get past key exchange and
  // fail on something later. The other two names are protocol markers, not methods; the "no kex"
  // row expects such a marker to be dropped from the printed offer.
  const char *kex = "curve25519-sha256,ext-info-s,kex-strict-s-v00@openssh.com";
  struct Row {
    // Only labels a failed comparison; it plays no part in the expected text.
    const char *what;
    ConnectFailure f;
    std::string text;
  };
  // Takes the failure by value, changes that copy and returns it, so a row can set an extra field
  // inside the table's initializer. The change parameter is auto because each lambda has its own
  // type.
  auto with = [](ConnectFailure f, auto change) {
    change(f);
    return f;
  };
  // The last two rows share kLoginFailed: with lists recorded, aes256-ctr matches neither client
  // cipher and the cipher is named; without lists, only the general line remains.
  const Row rows[] = {
      {"refused", with(failure(SSH_CANT_CONNECT), [](ConnectFailure &f) { f.system_error = ECONNREFUSED; }),
       "connection refused by example.org port 2222 (no server listens there)"},
      {"no route", with(failure(SSH_CANT_CONNECT), [](ConnectFailure &f) { f.system_error = EHOSTUNREACH; }),
       "no route to example.org port 2222"},
      {"network", with(failure(SSH_CANT_CONNECT), [](ConnectFailure &f) { f.system_error = ENETUNREACH; }),
       "network unreachable on the way to example.org port 2222"},
      {"connect time-out", with(failure(SSH_CANT_CONNECT), [](ConnectFailure &f) { f.system_error = ETIMEDOUT; }),
       "timed out after 20 s connecting to example.org port 2222"},
      {"unknown name", failure(SSH_CANT_RESOLVE), "could not resolve the host name example.org"},
      {"lookup time-out", with(failure(SSH_CANT_RESOLVE), [](ConnectFailure &f) { f.timed_out = true; }),
       "the host name example.org could not be looked up within 20 s"},
      {"login time-out", with(failure(SSH_CONNECTION_LOST), [](ConnectFailure &f) { f.timed_out = true; }),
       "timed out after 20 s logging in to example.org port 2222 (the server stopped answering)"},
      {"lost", failure(SSH_CONNECTION_LOST), "the connection to example.org port 2222 was lost during the login"},
      {"closed", failure(SSH_CLOSED_BY_REMOTE), "the server at example.org port 2222 closed the connection during the login"},
      {"not ssh", failure(SSH_UNKNOWN_VERSION), "example.org port 2222 does not speak SSH protocol 2 (is it an SSH server?)"},
      {"no cipher", offered(SSH_NO_CIPHER, kex, "ssh-ed25519", "aes256-ctr,aes192-cbc", "hmac-sha2-256"),
       "no cipher in common with the server: it offers aes256-ctr,aes192-cbc"},
      {"no mac", offered(SSH_NO_CIPHER, kex, "ssh-ed25519", "aes128-ctr", "hmac-md5,umac-64@openssh.com"),
       "no MAC in common with the server: it offers hmac-md5,umac-64@openssh.com"},
      // Under an authenticating cipher the MAC lists do not matter.
      {"aead", offered(SSH_NO_CIPHER, kex, "ssh-ed25519", "chacha20-poly1305@openssh.com", "hmac-md5"),
       "no cipher or MAC in common with the server"},
      {"no kex", offered(SSH_KEY_FAILURE, "sntrup761x25519-sha512@openssh.com,kex-strict-s-v00@openssh.com",
                         "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"),
       "no key-exchange method in common with the server: it offers sntrup761x25519-sha512@openssh.com"},
      {"no host key type", offered(SSH_KEY_FAILURE, kex, "ssh-dss", "aes128-ctr", "hmac-sha2-256"),
       "no host-key type in common with the server: it offers ssh-dss"},
      {"escaped offer", offered(SSH_NO_CIPHER, kex, "ssh-ed25519", "evil\x1b[2J", "hmac-sha2-256"),
       "no cipher in common with the server: it offers evil\\x1b[2J"},
      {"refused key", with(offered(SSH_KEY_FAILURE, kex, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"),
                           [](ConnectFailure &f) { f.key_refused = true; }),
       "the host key was refused"},
      {"pin", with(offered(SSH_KEY_FAILURE, kex, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"),
                   [](ConnectFailure &f) { f.pin = "SHA256:abc"; }),
       "the host key is not SHA256:abc"},
      {"bad signature", offered(SSH_KEY_FAILURE, kex, "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"),
       "the server's host key failed its check (its signature did not verify)"},
      {"password", offered(SSH_PERMISSION_DENIED, kex, "ssh-ed25519", "aes128-ctr", "", "publickey,password"),
       "permission denied (publickey,password): the server refused the user name or password"},
      {"no method", offered(SSH_NO_AUTH_METHOD, kex, "ssh-ed25519", "aes128-ctr", "", "publickey"),
       "permission denied (publickey): no key or password brisk could offer was accepted"},
      {"too many", offered(SSH_TOO_MANY_AUTH_FAILURES, kex, "ssh-ed25519", "aes128-ctr", "", "publickey"),
       "permission denied (publickey): the server ended the login after too many failed attempts "
       "(too many keys? -i KEY with --no-agent offers one)"},
      {"compression", failure(SSH_NO_COMPRESSION),
       "the server at example.org port 2222 insists on compression, which brisk does not do"},
      {"sftp's login failed", offered(brisk::kLoginFailed, kex, "ssh-ed25519", "aes256-ctr", ""),
       "no cipher in common with the server: it offers aes256-ctr"},
      {"sftp's other failure", failure(brisk::kLoginFailed), "the login to example.org port 2222 failed"},
  };
  for (const Row &r : rows) {
    // Compares the whole line, so any change of wording must be made here too. EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(brisk::failure_text(r.f), r.text) << r.what;
  }
}

}  // namespace
