// login.h: the order that makes a fresh TCP connection a usable SSH
// connection: identification exchange, the first key exchange with the
// client's proposal, then user authentication; and the per-handle method
// lists that shape the proposal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "Ssh/kex.h"

struct SshConn;

// The kinds of method list a handle can set, numbered as the exports number
// them: 1 key exchange, 2 host key, 3 cipher, 4 MAC (3 and 4 in both
// directions).
inline constexpr int32_t kMethodKex = 1;
inline constexpr int32_t kMethodHostKey = 2;
inline constexpr int32_t kMethodCipher = 3;
inline constexpr int32_t kMethodMac = 4;
inline constexpr size_t kMethodKinds = 4;
// Read back only: the user-authentication methods that succeeded.
inline constexpr int32_t kMethodAuth = 5;

// SshMethods is a handle's own method lists and what its first key exchange
// negotiated with them. Index kind - 1 in both arrays.
struct SshMethods {
  // Comma-separated names in order of preference; empty: the default list.
  // Set only while the handle is Idle, read by the login.
  std::array<std::string, kMethodKinds> lists;
  // The names the first key exchange chose for the client-to-server
  // direction (the MAC empty under an AEAD cipher). Written once, before
  // |chosen_known| is set; other threads read them only after seeing it.
  std::array<std::string, kMethodKinds> chosen;
  std::atomic<bool> chosen_known{false};
  // The server's lists of the first key exchange (cipher and MAC: the
  // client-to-server ones), as it sent them, also when nothing matched.
  // Written once by the login, before |offered_known| is set; other threads
  // read them only after seeing it.
  std::array<std::string, kMethodKinds> offered;
  std::atomic<bool> offered_known{false};
};

// ssh_methods_set sets the list of |kind| to |list|, or back to the default
// for NULL. It returns false and changes nothing for an unknown kind, an
// empty list or an empty or unknown name (names are case-sensitive; the
// cipher "none" is never accepted). Names the library knows but cannot run
// in this process (an OpenSSL provider is missing) are accepted and left
// out of the proposal, as the default lists leave them out.
bool ssh_methods_set(SshMethods &methods, int32_t kind, const char *list);

// ssh_method_chosen returns the name the first key exchange chose for
// |kind|, or nullptr for an unknown kind or before that exchange completed.
const std::string *ssh_method_chosen(const SshMethods &methods, int32_t kind);

// ssh_method_offered returns the server's list of |kind| from its first
// KEXINIT (nullptr before that KEXINIT came), or for kMethodAuth the
// methods its latest USERAUTH_FAILURE on |conn| named (nullptr until the
// login ended); nullptr for an unknown kind.
const std::string *ssh_method_offered(const SshConn &conn, const SshMethods &methods, int32_t kind);

// ssh_default_proposal returns the client's ten KEXINIT lists in protocol
// order: the fixed-group Diffie-Hellman methods, the RSA (SHA-2 first) and
// DSA host-key names, the ciphers and MACs this process can provide, no
// compression and no languages. nullopt when memory is short.
std::optional<KexProposal> ssh_default_proposal();

// ssh_proposal returns the default proposal with the lists |methods| sets
// in place of the default ones; the default itself for nullptr. nullopt
// when memory is short.
std::optional<KexProposal> ssh_proposal(const SshMethods *methods);

// ssh_first_kex runs the first key exchange of |conn| with |proposal| to its
// end. It returns 0, or 1 with the reason in conn.error_code.
int ssh_first_kex(SshConn &conn, const KexProposal &proposal);

// ssh_connect_sequence brings |conn|, whose socket is connected, up to
// user authentication: the identification exchange, the first key
// exchange proposing the lists of |methods| (the default for nullptr,
// recording there what it chose), then the host-key decision: the
// connection's host_key_check, when set, is called once with the key the
// exchange verified (and the pin, when set, accepted); anything but
// BRISKLINK_HOSTKEY_ACCEPT sends DISCONNECT reason 9 and fails with
// SSH_KEY_FAILURE, host_key_refused set. Nothing of the user's goes out
// before it. It returns 0, or non-zero with the result code in
// conn.error_code (the identification exchange's own result when that
// step fails).
int ssh_connect_sequence(SshConn &conn, SshMethods *methods = nullptr);

// ssh_login_sequence is ssh_connect_sequence, then logs |user| in on |conn|
// with the connection's password (ssh_userauth2). It returns 0, or
// non-zero with the result code in conn.error_code.
int ssh_login_sequence(SshConn &conn, const char *user, SshMethods *methods = nullptr);
