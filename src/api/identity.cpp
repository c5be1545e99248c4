#include "api/identity.h"

#include <cstdlib>
#include <new>

#include "Ssh/conn.h"
#include "Ssh/keyfile.h"

int32_t identity_add(SshConn &conn, const char *path, const void *data, int32_t len,
                     const char *passphrase, const IdentityCodes &codes) {
  if (path == nullptr && (data == nullptr || len <= 0)) return codes.wrong_parameter;
  Identity id;
  const KeyfileResult result =
      path != nullptr ? keyfile_read(path, passphrase, id.key)
                      : keyfile_parse(data, static_cast<size_t>(len), passphrase, id.key);
  switch (result) {
    case KeyfileResult::ok:
      break;
    case KeyfileResult::locked:
      // Kept locked only when the prompter can be asked for the passphrase.
      if (conn.prompter != nullptr) break;
      return codes.bad_passphrase;
    case KeyfileResult::bad_passphrase:
      return codes.bad_passphrase;
    case KeyfileResult::unreadable:
      return codes.unreadable;
    case KeyfileResult::bad_format:
      return codes.bad_format;
    case KeyfileResult::unsupported:
      return codes.unsupported;
    case KeyfileResult::failed:
      return codes.no_resource;
  }
  try {
    if (path != nullptr) id.path = path;
    conn.identities.push_back(std::move(id));
  } catch (const std::bad_alloc &) {
    return codes.no_resource;
  }
  return codes.ok;
}

void AgentSource::keys(std::vector<Bytes> &blobs, const NetDeadline &deadline) {
  if (client_.connect(path_.c_str(), kAgentTimeout, deadline) != AgentResult::ok) return;
  std::vector<AgentIdentity> ids;
  if (client_.identities(ids, deadline) != AgentResult::ok) return;
  for (AgentIdentity &id : ids) blobs.push_back(std::move(id.blob));
}

Bytes AgentSource::sign(const Bytes &blob, std::string_view algorithm, const uint8_t *data,
                        size_t len, const NetDeadline &deadline) {
  Bytes signature;
  // The agent client takes a 32-bit length, so a longer input is refused here rather than
  // narrowed. An empty result is the failure answer.
  if (!client_.connected() || len > UINT32_MAX) return signature;
  const std::string_view key(reinterpret_cast<const char *>(blob.data()), blob.size());
  if (client_.sign(key, algorithm, data, static_cast<uint32_t>(len), signature, deadline) !=
      AgentResult::ok)
    signature.clear();
  return signature;
}

bool AgentSource::use(SshConn &conn, const char *socket) {
  if (socket != nullptr && *socket == '\0') {
    conn.agent = nullptr;
    return true;
  }
  if (socket == nullptr) socket = std::getenv("SSH_AUTH_SOCK");
  // The path is stored before conn.agent is set, so a failed allocation leaves the connection's
  // agent setting unchanged.
  try {
    path_.assign(socket != nullptr ? socket : "");
  } catch (const std::bad_alloc &) {
    return false;
  }
  conn.agent = this;
  return true;
}
