// bcrypt_pbkdf.h: the key derivation of OpenSSH's encrypted key files, a
// PBKDF2-like construction whose pseudo-random function is bcrypt's
// expensive Blowfish key schedule (Provos and Mazieres, 1999) over the
// SHA-512 digests of the passphrase and of the salt with a block counter.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest output: 32 blocks of bcrypt's 32-byte hash.
inline constexpr size_t kBcryptPbkdfMaxKey = 1024;

// bcrypt_pbkdf fills |key| (|keylen| bytes, 1..kBcryptPbkdfMaxKey) from the
// passphrase and salt with |rounds| iterations (at least 1; the time grows
// linearly with it, and the caller bounds it). The salt is 1 byte or more.
// It returns false, with |key| zeroed, for lengths or rounds out of range
// or a digest failure. Every intermediate value is wiped.
bool bcrypt_pbkdf(const uint8_t *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                  uint8_t *key, size_t keylen, uint32_t rounds);
