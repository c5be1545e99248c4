#include "Ssh/login.h"

#include "Ssh/auth.h"
#include "Ssh/cipher.h"
#include "Ssh/conn.h"
#include "Ssh/kex.h"
#include "Ssh/mac.h"
#include "Ssh/packet.h"
#include "Ssh/version.h"
#include "brisklink.h"

namespace {

constexpr char kKexMethods[] =
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
// SHA-2 RSA signatures first: OpenSSH since 8.8 refuses "ssh-rsa" (SHA-1)
// in its default configuration.
constexpr char kHostKeyAlgorithms[] = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";
// Nothing but "none" is offered: no compression is implemented.
constexpr char kCompression[] = "none";

}  // namespace

std::optional<KexProposal> ssh_default_proposal() {
  std::optional<std::string> ciphers = cipher_proposal();
  std::optional<std::string> macs = mac_proposal();
  if (!ciphers || !macs) return std::nullopt;
  try {
    KexProposal p;  // the language lists stay empty
    p[kPropKexAlgs] = kKexMethods;
    p[kPropHostKeyAlgs] = kHostKeyAlgorithms;
    p[kPropEncCtoS] = p[kPropEncStoC] = *ciphers;
    p[kPropMacCtoS] = p[kPropMacStoC] = *macs;
    p[kPropCompCtoS] = p[kPropCompStoC] = kCompression;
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

int ssh_login_sequence(SshConn &conn, const char *user) {
  if (int result = exchange_identification(conn); result != 0) return result;
  std::optional<KexProposal> proposal = ssh_default_proposal();
  if (!proposal) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return 1;
  }
  if (ssh_first_kex(conn, *proposal) != 0) return 1;
  return ssh_userauth2(conn, user);
}
