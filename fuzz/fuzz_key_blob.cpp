// Host-key blob parsing, then verification of whatever follows with the key
// it gave, each result held to what Ssh/key.h and Ssh/signature.h promise
// (a broken promise aborts, so the fuzzer reports it). Input: one flag byte
// (bit 0: the peer sends raw DSA signatures), a 2-byte big-endian blob
// length, the blob, the signature blob. The blob and the signature each get
// a heap block of exactly their size, so a read past either one is an
// AddressSanitizer report rather than a quiet read of what follows.
//
// Seeds (fuzz/corpus/fuzz_key_blob): a 1024-bit RSA key with good "ssh-rsa",
// "rsa-sha2-256" and "rsa-sha2-512" signatures over kData, a 1024-bit DSA
// key with a good signature in both forms, and Ed25519, P-256, P-384 and
// P-521 keys with good signatures. Dictionary: fuzz/fuzz_key_blob.dict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "Ssh/buffer.h"
#include "Ssh/compat.h"
#include "Ssh/conn.h"
#include "Ssh/key.h"
#include "Ssh/signature.h"

namespace {

void check(bool kept, const char *promise) {
  if (kept) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t len) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
  if (len > 0) std::memcpy(copy.get(), data, len);
  return copy;
}

bool same(const ossl_ptr<BIGNUM> &a, const ossl_ptr<BIGNUM> &b) {
  if (!a || !b) return !a && !b;
  return BN_cmp(a.get(), b.get()) == 0;
}

bool has_point(const Key &key) {
  return key.type == KEY_ED25519 || ec_curve_of_type(key.type) != nullptr;
}

// The numbers the key's type carries exist, the others do not, and a key
// with a zero number has no verification key; a key made of a point has it
// in its exact length, or no point and no verification key.
void check_material(const Key &key) {
  const bool rsa = key.type == KEY_RSA, dsa = key.type == KEY_DSA;
  check(bool(key.n) == rsa && bool(key.e) == rsa, "n and e exist exactly for RSA");
  check(bool(key.p) == dsa && bool(key.q) == dsa && bool(key.g) == dsa &&
            bool(key.pub_key) == dsa,
        "p, q, g and pub_key exist exactly for DSA");
  if (has_point(key)) {
    const EcCurve *curve = ec_curve_of_type(key.type);
    const size_t len = curve != nullptr ? ec_point_len(*curve) : kEd25519KeyLen;
    check(key.point.empty() || key.point.size() == len, "a point has its type's length");
    check(key.point.empty() == !key.pkey, "a verification key exactly with a point");
    return;
  }
  check(key.point.empty(), "no point for a key of numbers");
  bool zero = !rsa && !dsa;
  for (const ossl_ptr<BIGNUM> *n : {&key.n, &key.e, &key.p, &key.q, &key.g, &key.pub_key}) {
    if (*n && BN_is_zero(n->get())) zero = true;
  }
  check(!zero || !key.pkey, "no verification key while a number is zero");
}

// A usable point key written back in its exact form gives the same point.
void check_point_round_trip(const Key &key, std::string_view name) {
  if (key.point.empty()) return;
  Buffer out;
  check(buffer_init(out), "buffer_init");
  bool written = buffer_put_string(out, name.data(), static_cast<uint32_t>(name.size()));
  if (const EcCurve *curve = ec_curve_of_type(key.type)) {
    written = written && buffer_put_string(out, curve->id.data(),
                                           static_cast<uint32_t>(curve->id.size()));
  }
  written = written &&
            buffer_put_string(out, key.point.data(), static_cast<uint32_t>(key.point.size()));
  check(written, "the point can be written back");
  KeyPtr again = key_from_blob(buffer_ptr(out), buffer_len(out));
  check(again && again->type == key.type && again->point == key.point && again->pkey,
        "the written blob gives the same usable key");
}

// Writing the key's numbers back as a blob and reading that gives the same
// key (the blob itself may differ: padding, trailing bytes).
void check_round_trip(const Key &key, std::string_view name) {
  if (key.type != KEY_RSA && key.type != KEY_DSA) return;
  Buffer out;
  check(buffer_init(out), "buffer_init");
  bool written = buffer_put_string(out, name.data(), static_cast<uint32_t>(name.size()));
  const ossl_ptr<BIGNUM> *const rsa[] = {&key.e, &key.n};
  const ossl_ptr<BIGNUM> *const dsa[] = {&key.p, &key.q, &key.g, &key.pub_key};
  using Numbers = std::span<const ossl_ptr<BIGNUM> *const>;
  for (const ossl_ptr<BIGNUM> *n : key.type == KEY_RSA ? Numbers(rsa) : Numbers(dsa)) {
    written = written && buffer_put_bignum2(out, n->get());
  }
  check(written, "the key's numbers can be written back");
  KeyPtr again = key_from_blob(buffer_ptr(out), buffer_len(out));
  check(again && again->type == key.type, "the written blob gives a key of the same type");
  check(same(again->n, key.n) && same(again->e, key.e) && same(again->p, key.p) &&
            same(again->q, key.q) && same(again->g, key.g) && same(again->pub_key, key.pub_key),
        "the written blob gives the same numbers");
  check(bool(again->pkey) == bool(key.pkey), "the same numbers give a verification key alike");
}

void check_verdict(const Key &key, uint32_t siglen, int verdict) {
  if (siglen == 0 || key.type == KEY_UNSPEC) {
    check(verdict == -1, "no verdict (-1) without a signature or a usable key type");
  } else if (has_point(key)) {
    check(key.pkey ? verdict == 1 || verdict == 0 || verdict == -1 : verdict == -10,
          "a point key's verdict is 1, 0 or -1, and -10 without a verification key");
  } else if (key.type == KEY_RSA && BN_num_bits(key.n.get()) < kRsaMinModulusBits) {
    check(verdict == -56, "-56 for an RSA modulus below the minimum");
  } else if (key.type == KEY_RSA) {
    check(verdict == 1 || verdict == 0 || verdict == -1 || verdict == -2,
          "an RSA verdict is 1, 0, -1 or -2");
  } else {
    check(verdict == 1 || verdict == 0 || verdict == -1, "a DSA verdict is 1, 0 or -1");
  }
  check(verdict != 1 || key.pkey, "a good signature needs a verification key");
}

// The data the seeds' signatures cover.
const uint8_t kData[32] = {0x8d, 0x3c, 0x0a, 0x6f, 0x1e, 0x29, 0xb4, 0x7c};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  SshConn conn;
  conn.compat = (data[0] & 1) ? SSH_BUG_DSSRAWSIG : 0;
  size_t blob_len = size_t{data[1]} << 8 | data[2];
  data += 3;
  size -= 3;
  if (blob_len > size) blob_len = size;
  const size_t sig_len = size - blob_len;
  std::unique_ptr<uint8_t[]> blob = exact_copy(data, blob_len);
  std::unique_ptr<uint8_t[]> sig = exact_copy(data + blob_len, sig_len);

  KeyPtr key = key_from_blob(blob.get(), static_cast<uint32_t>(blob_len));
  Reader in(blob.get(), blob_len);
  std::string_view name;
  const bool named = in.get_string(name);
  if (!key) {
    check(!named || name == "rsa1", "a key for every readable name but \"rsa1\"");
    return 0;
  }
  check(named, "no key without a readable name");
  check(key->type == key_type_from_name(name), "the name decides the type");
  check_material(*key);
  check_round_trip(*key, name);
  check_point_round_trip(*key, name);
  check_verdict(*key, static_cast<uint32_t>(sig_len),
                key_verify(&conn, key.get(), sig.get(), static_cast<uint32_t>(sig_len), kData,
                           sizeof kData));
  return 0;
}
