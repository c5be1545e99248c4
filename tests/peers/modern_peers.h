// modern_peers.h: what the tests of the modern algorithms need beyond the
// launchers of ssh_peers.h: host keys of the types the shared servers do
// not hold (ECDSA over P-384 and P-521), and an asyncssh server that sends
// an IGNORE message inside the first key exchange.
#pragma once

#include <optional>
#include <string>

#include "ssh_peers.h"

namespace peers {

// HostKeyFile is a private host key in a file and its public half.
struct HostKeyFile {
  std::string path;
  HostKey key;
};

// make_ecdsa_host_key writes a new ECDSA key over the NIST curve of |bits|
// (256, 384 or 521) into |folder| with ssh-keygen. nullopt after failing
// the test.
std::optional<HostKeyFile> make_ecdsa_host_key(const std::string &folder, int bits);

// AsyncsshIgnoreInKex is AsyncsshServer (tests/peers/asyncssh_kex_ignore.py
// around asyncssh_server.py) with one change: right after its first
// KEXINIT it sends an IGNORE message, inside the first key exchange. It
// offers strict key exchange as asyncssh does, so a client that offered it
// too (ours always does) must end the connection; a client that did not
// would ignore the message.
class AsyncsshIgnoreInKex : public PythonSshServer {
 public:
  explicit AsyncsshIgnoreInKex(const PythonSshOptions &options = {});
};

}  // namespace peers
