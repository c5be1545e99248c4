// keyfile.h: private keys read from key files or memory, and the SSH
// signatures made with them (the client's identities).
//
// Formats: OpenSSH's own "openssh-key-v1" (unencrypted, or encrypted with
// bcrypt_pbkdf and AES in CTR, CBC or GCM mode), PEM PKCS #1 RSA, SEC 1 EC
// and DSA (plain or with the legacy "Proc-Type: 4,ENCRYPTED" header), and
// PKCS #8 "PRIVATE KEY" and "ENCRYPTED PRIVATE KEY"; the PEM and PKCS #8
// forms go through OpenSSL's decoders. Types: ssh-ed25519,
// ecdsa-sha2-nistp256/384/521, ssh-rsa (kKeyfileMinRsaBits to
// kKeyfileMaxRsaBits) and ssh-dss (160-bit q, as its SHA-1 signatures need).
//
// Every key is held to one contract whatever its format: the private key
// lives in an EVP_PKEY of the library's private context, its public-key
// blob is derived from that key (and, for OpenSSH's format, must equal the
// public half the file carries), and a signature made with it must verify
// under that blob before the key is accepted, so a file whose halves do not
// match is refused when it is read rather than at the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Ssh/key.h"
#include "Ssh/ossl.h"
#include "Ssh/secret.h"

// Files larger than this are not key files (a 16384-bit RSA key, the
// largest accepted, takes about 12 KiB).
inline constexpr size_t kKeyfileMaxBytes = 64 * 1024;
// bcrypt_pbkdf rounds accepted from a file. ssh-keygen writes 16 unless told
// otherwise (-a 100 is common advice); a round of an AES-256 key and IV
// costs about 8 ms, so the limit keeps a hostile file to seconds, not hours.
inline constexpr uint32_t kKeyfileMaxRounds = 1024;
// Salt lengths accepted (ssh-keygen writes 16 bytes).
inline constexpr size_t kKeyfileMaxSalt = 64;
// RSA moduli accepted, in bits.
inline constexpr int kKeyfileMinRsaBits = 1024;
inline constexpr int kKeyfileMaxRsaBits = 16384;

enum class KeyfileResult {
  ok,              // the key is read and usable
  locked,          // encrypted, its public half read; keyfile_unlock needs the passphrase
  unreadable,      // no such file, not a regular file, larger than kKeyfileMaxBytes, read error
  bad_format,      // not one private key in a format we read: a public key, truncated,
                   // garbage, more than one key, absurd KDF parameters, halves that differ
  bad_passphrase,  // wrong passphrase, or none given for an encrypted PEM or PKCS #8 key
                   // (also a PKCS #8 cipher OpenSSL lacks: its decoder tells them not apart)
  unsupported,     // a key type, curve, key size, cipher or KDF we do not use
  failed,          // memory or OpenSSL failed
};

// keyfile_result_text describes a result in a few words, for error texts; it
// never holds anything of the key or the passphrase.
const char *keyfile_result_text(KeyfileResult result);

// PrivateKey is one identity. After ok: |type| (KEY_ED25519, KEY_ECDSA_*,
// KEY_RSA, KEY_DSA), |name| (the key's SSH type name), |blob| (its public-key
// blob, as key_from_blob reads it) and |pkey| are set. After locked, all but
// |pkey|, and |sealed| holds the encrypted file for keyfile_unlock. After
// any other result it is empty. Released (and wiped) by its destructor.
struct PrivateKey {
  int32_t type = KEY_UNSPEC;
  std::string name;
  Bytes blob;
  ossl_ptr<EVP_PKEY> pkey;
  Bytes sealed;
};

// keyfile_parse reads one private key from |len| bytes. |passphrase| is a
// NUL-terminated text or nullptr for none. An encrypted OpenSSH key without
// a passphrase gives locked; an encrypted PEM or PKCS #8 key without one
// gives bad_passphrase (their public half is encrypted too). |out| is
// replaced in every case.
KeyfileResult keyfile_parse(const void *data, size_t len, const char *passphrase, PrivateKey &out);

// keyfile_read is keyfile_parse over the file at |path|: a regular file (a
// symbolic link to one will do) of at most kKeyfileMaxBytes, else
// unreadable. Opening never blocks (a FIFO is refused, not waited on).
KeyfileResult keyfile_read(const char *path, const char *passphrase, PrivateKey &out);

// keyfile_unlock decrypts a locked key with |passphrase|: ok (the key is
// complete, |sealed| wiped), bad_passphrase (it stays locked), or another
// refusal of the file's private half (the key is then emptied); a key that
// is not locked gives ok unchanged, an empty one bad_format.
KeyfileResult keyfile_unlock(PrivateKey &key, const char *passphrase);

// keyfile_sign returns the SSH signature blob (string algorithm, string
// value) of |data| under |key|: "rsa-sha2-512", "rsa-sha2-256" or "ssh-rsa"
// for an RSA key (PKCS #1 v1.5); the key's own name for the others:
// Ed25519 (RFC 8709), ECDSA with mpint r and s (RFC 5656), DSA with the
// 40-byte r||s (RFC 4253). Empty for a locked key, an algorithm that does
// not fit the key or a failure. It does not change the key, so several
// threads may sign with one key at once.
Bytes keyfile_sign(const PrivateKey &key, std::string_view algorithm, const uint8_t *data,
                   size_t len);
