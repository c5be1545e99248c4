// KEXINIT parsing and the algorithm choice against the client's default
// lists. Input: a KEXINIT payload behind the type byte. Seeds
// (fuzz/corpus/fuzz_kexinit): payloads of OpenSSH-, dropbear- and
// asyncssh-like servers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Ssh/cipher.h"
#include "Ssh/kex.h"
#include "Ssh/key.h"
#include "Ssh/mac.h"

namespace {

const KexProposal &client() {
  static const KexProposal proposal = [] {
    std::string ciphers = cipher_proposal().value_or("");
    std::string macs = mac_proposal().value_or("");
    return KexProposal{
        "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
        "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
        "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss",
        ciphers, ciphers, macs, macs, "none", "none", "", ""};
  }();
  return proposal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KexProposal server;
  uint8_t follows = 0;
  int parsed = kex_parse_kexinit(data, size, server, &follows);
  if (parsed < 0) return 0;
  if (parsed > 1) abort();
  Kex kex;
  if (kex_choose_algorithms(client(), server, 0, kex) == KexNoMatch::none) {
    // A complete choice is one the client can run.
    if (!kex.newkeys[0] || !kex.newkeys[1] || kex.key_bytes_needed == 0 ||
        kex.hostkey_type == KEY_UNSPEC || kex.method < 0) {
      abort();
    }
  }
  (void)kex_first_choices_match(client(), server);
  // What parses must survive a rebuild unchanged (but for the cookie and flag).
  Buffer b;
  if (buffer_init(b) && kex_proposal_to_buffer(b, server)) {
    KexProposal again;
    if (kex_parse_kexinit(buffer_ptr(b), buffer_len(b), again, nullptr) != 0 || again != server)
      abort();
  }
  return 0;
}
