// login.h: the order that makes a fresh TCP connection a usable SSH
// connection: identification exchange, the first key exchange with the
// client's proposal, then user authentication.
#pragma once

#include <optional>

#include "Ssh/kex.h"

struct SshConn;

// ssh_default_proposal returns the client's ten KEXINIT lists in protocol
// order: the fixed-group Diffie-Hellman methods, the RSA (SHA-2 first) and
// DSA host-key names, the ciphers and MACs this process can provide, no
// compression and no languages. nullopt when memory is short.
std::optional<KexProposal> ssh_default_proposal();

// ssh_first_kex runs the first key exchange of |conn| with |proposal| to its
// end. It returns 0, or 1 with the reason in conn.error_code.
int ssh_first_kex(SshConn &conn, const KexProposal &proposal);

// ssh_login_sequence logs |user| in on |conn|, whose socket is connected,
// with the connection's password. It returns 0, or non-zero with the result
// code in conn.error_code (the identification exchange's own result when
// that step fails).
int ssh_login_sequence(SshConn &conn, const char *user);
