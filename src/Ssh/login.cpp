#include "Ssh/login.h"

#include <algorithm>
#include <climits>
#include <new>
#include <string_view>

#include "Ssh/auth.h"
#include "Ssh/cipher.h"
#include "Ssh/conn.h"
#include "Ssh/dh.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "Ssh/version.h"
#include "brisklink.h"

namespace {

constexpr char kDefaultKex[] =
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
// SHA-2 RSA signatures first: OpenSSH since 8.8 refuses "ssh-rsa" (SHA-1)
// in its default configuration.
constexpr char kHostKeyAlgorithms[] = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";
// Nothing but "none" is offered: no compression is implemented.
constexpr char kCompression[] = "none";
// RFC 4253 section 11.1: SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE.
constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;

// The proposal's two lists a kind fills.
struct KindLists {
  size_t first, second;
};
constexpr KindLists kKindLists[kMethodKinds] = {
    {kPropKexAlgs, kPropKexAlgs},
    {kPropHostKeyAlgs, kPropHostKeyAlgs},
    {kPropEncCtoS, kPropEncStoC},
    {kPropMacCtoS, kPropMacStoC},
};

bool kind_valid(int32_t kind) { return kind >= 1 && kind <= static_cast<int32_t>(kMethodKinds); }

bool name_known(int32_t kind, const std::string &name) {
  switch (kind) {
    case kMethodKex:
      return kex_method_known(name);
    case kMethodHostKey:
      return host_key_method_known(name);
    case kMethodCipher: {
      const Cipher *c = cipher_by_name(name.c_str());
      return c != nullptr && !c->plain;
    }
    case kMethodMac:
      return mac_init(nullptr, name.c_str()) == 0;
    default:
      return false;
  }
}

// name_runs tells whether this process can run a known name now: the
// default lists leave out what OpenSSL cannot provide, and so do the
// host's.
bool name_runs(int32_t kind, const std::string &name) {
  if (kind == kMethodCipher) return ossl_cipher(cipher_by_name(name.c_str())->evp_name) != nullptr;
  if (kind == kMethodMac) {
    Mac probe;
    return ossl_mac("HMAC") != nullptr && mac_init(&probe, name.c_str()) == 0;
  }
  return true;
}

// for_each_name calls |fn| with each name of the comma-separated |list|
// until it returns false; false then, or for an empty name.
template <typename Fn>
bool for_each_name(std::string_view list, Fn fn) {
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (name.empty() || !fn(std::string(name))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// runnable returns the names of |list| this process can run, in its order.
std::string runnable(int32_t kind, const std::string &list) {
  std::string out;
  for_each_name(list, [&](const std::string &name) {
    if (name_runs(kind, name)) {
      if (!out.empty()) out += ',';
      out += name;
    }
    return true;
  });
  return out;
}

// record_chosen keeps what the first key exchange of |conn| chose.
void record_chosen(const SshConn &conn, SshMethods &m) {
  const Kex *kex = conn.kex;
  const Newkeys *send = conn.newkeys[1].get();
  if (kex == nullptr || send == nullptr || kex->method_name.empty()) return;
  m.chosen[kMethodKex - 1] = kex->method_name;
  m.chosen[kMethodHostKey - 1] = kex->hostkey_alg;
  m.chosen[kMethodCipher - 1] = send->enc.name;
  // An AEAD cipher authenticates the packet itself: no MAC is in use.
  const bool aead = send->enc.cipher != nullptr && cipher_authlen(send->enc.cipher) > 0;
  m.chosen[kMethodMac - 1] = aead ? std::string() : send->mac.name;
  m.chosen_known.store(true);
}

// record_offered keeps the server's lists of the first key exchange of
// |conn|, when its KEXINIT came.
void record_offered(const SshConn &conn, SshMethods &m) {
  const Kex *kex = conn.kex;
  if (kex == nullptr || kex->server_offer[kPropKexAlgs].empty()) return;
  for (size_t kind = 1; kind <= kMethodKinds; ++kind) {
    m.offered[kind - 1] = kex->server_offer[kKindLists[kind - 1].first];
  }
  m.offered_known.store(true);
}

// decide_host_key asks the host's check about the key the first exchange
// verified. The host's time inside it is not the server's: the login's
// deadline moves on by as much.
int decide_host_key(SshConn &conn) {
  if (conn.host_key_check == nullptr) return 0;
  Reader blob(conn.host_key_blob.data(), conn.host_key_blob.size());
  std::string_view alg;
  int32_t verdict = 0;
  if (conn.host_key_known.load() && blob.get_string(alg)) {
    const std::string alg_text(alg);
    const uint32_t start = tick_count();
    verdict = conn.host_key_check(conn.host_key_context, conn.host != nullptr ? conn.host : "",
                                  conn.port, alg_text.c_str(), conn.host_key_blob.data(),
                                  static_cast<int32_t>(conn.host_key_blob.size()),
                                  conn.host_key_fingerprint.c_str());
    login_deadline_skip(conn.deadline, start);
  }
  if (conn.error_code.load() != 0) return 1;  // a Break from inside the check
  if (verdict == BRISKLINK_HOSTKEY_ACCEPT) return 0;
  conn.host_key_refused = true;
  conn_fail(conn, SSH_KEY_FAILURE);
  packet_send_disconnect(conn, kDisconnectHostKeyNotVerifiable, "host key not accepted");
  return 1;
}

}  // namespace

bool ssh_methods_set(SshMethods &methods, int32_t kind, const char *list) {
  if (!kind_valid(kind)) return false;
  try {
    std::string &slot = methods.lists[static_cast<size_t>(kind - 1)];
    if (list == nullptr) {
      slot.clear();
      return true;
    }
    if (!for_each_name(list, [kind](const std::string &name) { return name_known(kind, name); }))
      return false;
    slot = list;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

const std::string *ssh_method_chosen(const SshMethods &methods, int32_t kind) {
  if (!kind_valid(kind) || !methods.chosen_known.load()) return nullptr;
  return &methods.chosen[static_cast<size_t>(kind - 1)];
}

const std::string *ssh_method_offered(const SshConn &conn, const SshMethods &methods, int32_t kind) {
  if (kind == kMethodAuth) return ssh_auth_offered(conn);
  if (!kind_valid(kind) || !methods.offered_known.load()) return nullptr;
  return &methods.offered[static_cast<size_t>(kind - 1)];
}

std::optional<KexProposal> ssh_default_proposal() { return ssh_proposal(nullptr); }

std::optional<KexProposal> ssh_proposal(const SshMethods *methods) {
  std::optional<std::string> ciphers = cipher_proposal();
  std::optional<std::string> macs = mac_proposal();
  if (!ciphers || !macs) return std::nullopt;
  try {
    KexProposal p;  // the language lists stay empty
    p[kPropKexAlgs] = kDefaultKex;
    p[kPropHostKeyAlgs] = kHostKeyAlgorithms;
    p[kPropEncCtoS] = p[kPropEncStoC] = *ciphers;
    p[kPropMacCtoS] = p[kPropMacStoC] = *macs;
    p[kPropCompCtoS] = p[kPropCompStoC] = kCompression;
    if (methods == nullptr) return p;
    for (int32_t kind = 1; kind <= static_cast<int32_t>(kMethodKinds); ++kind) {
      const std::string &list = methods->lists[static_cast<size_t>(kind - 1)];
      if (list.empty()) continue;
      const KindLists &at = kKindLists[kind - 1];
      p[at.first] = p[at.second] = runnable(kind, list);
    }
    return p;
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

int ssh_first_kex(SshConn &conn, const KexProposal &proposal) {
  Kex *kex = kex_create(conn, proposal);
  if (kex == nullptr) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return 1;
  }
  if (conn.error_code == 0) dispatch_run(conn, 0, &kex->done, kex);
  return conn.error_code != 0 ? 1 : 0;
}

int ssh_connect_sequence(SshConn &conn, SshMethods *methods) {
  if (int result = exchange_identification(conn); result != 0) return result;
  std::optional<KexProposal> proposal = ssh_proposal(methods);
  if (!proposal) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return 1;
  }
  const int failed = ssh_first_kex(conn, *proposal);
  if (methods != nullptr) {
    try {
      record_offered(conn, *methods);
      if (failed == 0) record_chosen(conn, *methods);
    } catch (const std::bad_alloc &) {
      // Only SshMethod and SshServerMethods miss the names; the
      // connection is as sound as the exchange left it.
    }
  }
  if (failed != 0) return 1;
  return decide_host_key(conn);
}

int ssh_login_sequence(SshConn &conn, const char *user, SshMethods *methods) {
  if (int result = ssh_connect_sequence(conn, methods); result != 0) return result;
  return ssh_userauth2(conn, user);
}
