// The OpenSSH private-key parser, with and without encryption, each result
// held to what Ssh/keyfile.h promises (a broken promise aborts, so the
// fuzzer reports it). Input: one flag byte (bit 0: give the passphrase
// "fuzz"; bit 1: without it, unlock a locked key with it afterwards), then
// the binary of an "openssh-key-v1" file, which the target wraps in its
// base64 armour. Inputs asking for more than 2 KDF rounds are skipped: the
// rounds only repeat the same code, and their time would starve the search.
//
// Seeds (fuzz/corpus/fuzz_keyfile): ed25519, ecdsa-sha2-nistp256, RSA 1024
// and DSA keys unencrypted, and ed25519 and ecdsa keys encrypted with the
// passphrase "fuzz" at 1 round under aes256-ctr, aes256-cbc and
// aes256-gcm@openssh.com, written by ssh-keygen (-a 1 -Z cipher).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/key.h"
#include "Ssh/keyfile.h"
#include "Ssh/signature.h"

namespace {

void check(bool kept, const char *promise) {
  if (kept) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

constexpr char kMagic[] = "openssh-key-v1";  // with its NUL

// The bcrypt rounds the input asks for; 0 when there are none to read.
uint32_t rounds_of(const uint8_t *data, size_t size) {
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) return 0;
  Reader in(data + sizeof kMagic, size - sizeof kMagic);
  std::string_view cipher, kdf, opts, salt;
  uint32_t rounds = 0;
  if (!in.get_string(cipher) || !in.get_string(kdf) || !in.get_string(opts)) return 0;
  Reader o(opts.data(), opts.size());
  return o.get_string(salt) && o.get_u32(rounds) ? rounds : 0;
}

std::string armour(const uint8_t *data, size_t size) {
  std::vector<char> text(size * 4 / 3 + 8);
  check(uuencode(data, static_cast<uint32_t>(size), text.data(),
                 static_cast<uint32_t>(text.size())) >= 0,
        "uuencode fits");
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(text.data()) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// A key the parser accepted signs, and its signature verifies under its
// blob; a locked key has a public half and nothing private.
void check_key(KeyfileResult r, const PrivateKey &key) {
  if (r == KeyfileResult::ok) {
    check(key.pkey && !key.blob.empty() && key.sealed.empty(), "ok: a key, its blob, no seal");
    KeyPtr pub = key_from_blob(key.blob.data(), static_cast<uint32_t>(key.blob.size()));
    check(pub && pub->pkey && pub->type == key.type, "ok: the blob reads as a key of its type");
    check(key_type_from_name(key.name) == key.type, "ok: the name is the type's");
    const uint8_t data[] = "fuzz";
    const Bytes sig = keyfile_sign(key, key.type == KEY_RSA ? "rsa-sha2-512" : key.name, data,
                                   sizeof data);
    check(!sig.empty(), "ok: the key signs");
    check(key_verify(nullptr, pub.get(), sig.data(), static_cast<uint32_t>(sig.size()), data,
                     sizeof data) == 1,
          "ok: its signature verifies");
  } else if (r == KeyfileResult::locked) {
    check(!key.pkey && !key.blob.empty() && !key.sealed.empty(), "locked: a blob and a seal");
    KeyPtr pub = key_from_blob(key.blob.data(), static_cast<uint32_t>(key.blob.size()));
    check(pub && pub->pkey && pub->type == key.type, "locked: the blob reads as a key");
  } else {
    check(!key.pkey && key.blob.empty() && key.name.empty() && key.sealed.empty(),
          "a refusal leaves nothing");
    check(r == KeyfileResult::unreadable || r == KeyfileResult::bad_format ||
              r == KeyfileResult::bad_passphrase || r == KeyfileResult::unsupported ||
              r == KeyfileResult::failed,
          "a result of the enum");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kKeyfileMaxBytes / 2) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  if (rounds_of(data, size) > 2) return 0;
  const std::string text = armour(data, size);
  const char *passphrase = (flags & 1) ? "fuzz" : nullptr;
  PrivateKey key;
  const KeyfileResult r = keyfile_parse(text.data(), text.size(), passphrase, key);
  check(passphrase == nullptr || r != KeyfileResult::locked, "locked only without a passphrase");
  check_key(r, key);
  if (r == KeyfileResult::locked && (flags & 2)) {
    const Bytes blob = key.blob;
    const KeyfileResult u = keyfile_unlock(key, "fuzz");
    check(u != KeyfileResult::locked, "unlocking never gives locked");
    if (u == KeyfileResult::bad_passphrase) {
      check(!key.pkey && key.blob == blob, "a wrong passphrase leaves the key locked");
    } else {
      check_key(u, key);
      check(u != KeyfileResult::ok || key.blob == blob, "unlocking keeps the blob");
    }
  }
  return 0;
}
