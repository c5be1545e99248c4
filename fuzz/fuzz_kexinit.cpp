// KEXINIT parsing and the algorithm choice. Input: a KEXINIT payload behind
// the type byte; the first byte of its cookie (which means nothing to the
// protocol) picks the client's side it is chosen against: the default
// lists, the recommended lists (curve25519 and the NIST curves, Ed25519 and
// ECDSA host keys, chacha20-poly1305 and AES-GCM, the -etm MACs, then the
// old names), or the new names alone; each with the strict-exchange marker,
// as a first KEXINIT offers them. Seeds (fuzz/corpus/fuzz_kexinit): payloads
// of OpenSSH-, dropbear- and asyncssh-like servers, old and new.
#include <brisklink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ssh/cipher.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

KexProposal proposal(std::string kex, std::string hostkey, std::string ciphers, std::string macs) {
  return KexProposal{kex_with_first_markers(kex), hostkey, ciphers, ciphers, macs, macs, "none",
                     "none", "", ""};
}

const std::vector<KexProposal> &clients() {
  static const std::vector<KexProposal> all = [] {
    const std::string ciphers = cipher_proposal().value_or("");
    const std::string macs = mac_proposal().value_or("");
    return std::vector<KexProposal>{
        proposal("diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
                 "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
                 "diffie-hellman-group1-sha1",
                 "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss", ciphers, macs),
        proposal(BRISKLINK_MODERN_KEX, BRISKLINK_MODERN_HOSTKEY, BRISKLINK_MODERN_CIPHER,
                 BRISKLINK_MODERN_MAC),
        proposal("curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
                 "ecdh-sha2-nistp384,ecdh-sha2-nistp521",
                 "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521",
                 "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com",
                 "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
                 "hmac-sha1-etm@openssh.com"),
    };
  }();
  return all;
}

// A complete choice is one the client can run.
void check_choice(const Kex &kex) {
  require(kex.newkeys[0] && kex.newkeys[1] && kex.key_bytes_needed > 0);
  require(kex.method >= 0 && kex.method < kKexMethodCount);
  require(kex.name == kKexMethods[kex.method].name && kex.hash == kKexMethods[kex.method].hash);
  require(kex.hostkey_type != KEY_UNSPEC &&
          kex.hostkey_type == kex_hostkey_key_type(kex.hostkey_alg));
  for (const NewkeysPtr &keys : kex.newkeys) {
    require(keys->enc.cipher != nullptr && keys->comp.name == "none");
    // An AEAD cipher brings its own tag: no MAC beside it, and one without.
    const bool aead = cipher_authlen(keys->enc.cipher) != 0;
    require(aead == keys->mac.name.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KexProposal server;
  uint8_t follows = 0;
  int parsed = kex_parse_kexinit(data, size, server, &follows);
  if (parsed < 0) return 0;
  require(parsed <= 1);
  const KexProposal &client = clients()[data[0] % clients().size()];
  Kex kex;
  if (kex_choose_algorithms(client, server, 0, kex) == KexNoMatch::none) check_choice(kex);
  (void)kex_first_choices_match(client, server);
  // What parses must survive a rebuild unchanged (but for the cookie and flag).
  Buffer b;
  if (buffer_init(b) && kex_proposal_to_buffer(b, server)) {
    KexProposal again;
    require(kex_parse_kexinit(buffer_ptr(b), buffer_len(b), again, nullptr) == 0 &&
            again == server);
  }
  return 0;
}
