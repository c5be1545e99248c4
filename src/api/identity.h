// identity.h: the keys a handle of the Ssh or Sftp family logs in with:
// identities added from files or memory, parsed when added, and the SSH
// agent as the login's source of further keys.
#pragma once

#include <cstdint>
#include <string>

#include "Ssh/auth.h"
#include "agent/agent.h"

struct SshConn;

// IdentityCodes are a family's codes for the add calls' outcomes.
struct IdentityCodes {
  int32_t ok;
  int32_t wrong_parameter;
  int32_t no_resource;
  int32_t unreadable;
  int32_t bad_format;
  int32_t bad_passphrase;
  int32_t unsupported;
};

// identity_add reads one private key from |path| (when set) or from |len|
// bytes at |data|, with |passphrase| (NULL: none), and appends it to the
// connection's identities; the caller holds the family's lock and has seen
// the handle Idle. An encrypted key without its passphrase is kept locked
// when its public half is readable and the connection has a prompter
// (the login asks for the passphrase once the server accepts the key);
// otherwise it is refused with the passphrase code. Nothing of the key or
// passphrase is kept elsewhere.
int32_t identity_add(SshConn &conn, const char *path, const void *data, int32_t len,
                     const char *passphrase, const IdentityCodes &codes);

// AgentSource is the SSH agent as the login's AuthAgent: it connects when
// the login first asks for keys, bounded by the login's deadline.
class AgentSource final : public AuthAgent {
 public:
  void keys(std::vector<Bytes> &blobs, const NetDeadline &deadline) override;
  Bytes sign(const Bytes &blob, std::string_view algorithm, const uint8_t *data, size_t len,
             const NetDeadline &deadline) override;

  // use sets the agent's socket (NULL: $SSH_AUTH_SOCK as it is now) on
  // |conn|, or turns the agent off for "". False when memory is short.
  bool use(SshConn &conn, const char *socket);

 private:
  std::string path_;
  AgentClient client_;
};
