// Private keys as ssh-keygen writes them, made at test time: every type in
// every format ssh-keygen writes, with and without a passphrase, each read,
// its public blob compared with `ssh-keygen -y`, and its signatures checked
// by the host-key verifier; then a table of files that must be refused,
// each with its result.
#include "Ssh/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Ssh/buffer.h"
#include "Ssh/signature.h"
#include "peers.h"

namespace {

using R = KeyfileResult;

constexpr char kPassphrase[] = "correct horse";

std::string run(const std::string &cmd) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  return out;
}

struct GeneratedKey {
  const char *type;  // ssh-keygen -t
  int bits;          // -b, 0: its default
  const char *format;
  bool encrypted;
  const char *ssh_name;
  const char *cipher = nullptr;  // -Z, nullptr: its default (aes256-ctr)

  std::string id() const {
    return std::string(type) + (bits ? std::to_string(bits) : "") + "-" + format +
           (encrypted ? "-enc" : "") + (cipher ? std::string("-") + cipher : "");
  }
};

// ssh-keygen writes ed25519 keys in its own format whatever -m says.
const GeneratedKey kGeneratedKeys[] = {
#define BL_FORMATS(type, bits, name)                                                      \
  {type, bits, "RFC4716", false, name}, {type, bits, "RFC4716", true, name},               \
      {type, bits, "PEM", false, name}, {type, bits, "PEM", true, name},                   \
      {type, bits, "PKCS8", false, name}, {type, bits, "PKCS8", true, name}
    BL_FORMATS("ed25519", 0, "ssh-ed25519"),
    BL_FORMATS("ecdsa", 256, "ecdsa-sha2-nistp256"),
    BL_FORMATS("ecdsa", 384, "ecdsa-sha2-nistp384"),
    BL_FORMATS("ecdsa", 521, "ecdsa-sha2-nistp521"),
    BL_FORMATS("rsa", 2048, "ssh-rsa"),
    BL_FORMATS("dsa", 0, "ssh-dss"),
#undef BL_FORMATS
    {"rsa", 3072, "RFC4716", true, "ssh-rsa"},
    {"rsa", 3072, "PKCS8", false, "ssh-rsa"},
    {"ed25519", 0, "RFC4716", true, "ssh-ed25519", "aes256-cbc"},
    {"ecdsa", 384, "RFC4716", true, "ecdsa-sha2-nistp384", "aes256-gcm@openssh.com"},
    {"rsa", 2048, "RFC4716", true, "ssh-rsa", "aes128-ctr"},
    {"dsa", 0, "RFC4716", true, "ssh-dss", "aes128-gcm@openssh.com"},
};

class Keyfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new peers::TempDir();
    for (const GeneratedKey &gen : kGeneratedKeys) {
      const std::string path = dir_->file(gen.id());
      // ssh-keygen's "RFC4716" private key is its default, OpenSSH's own.
      std::string cmd = "ssh-keygen -q -C '' -t " + std::string(gen.type) +
                        (gen.bits ? " -b " + std::to_string(gen.bits) : "") +
                        (std::string(gen.format) == "RFC4716" ? "" : " -m " + std::string(gen.format)) +
                        (gen.cipher ? " -Z " + std::string(gen.cipher) : "") + " -N '" +
                        (gen.encrypted ? kPassphrase : "") + "' -f " + path +
                        " </dev/null >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      const std::string pub =
          run("ssh-keygen -y -P '" + std::string(gen.encrypted ? kPassphrase : "") + "' -f " + path);
      const size_t sp = pub.find(' ');
      ASSERT_NE(sp, std::string::npos) << pub;
      Bytes blob(pub.size());
      const int32_t n = uudecode(pub.c_str() + sp + 1, blob.data(), static_cast<uint32_t>(blob.size()));
      ASSERT_GT(n, 0);
      blob.resize(static_cast<size_t>(n));
      (*blobs_)[gen.id()] = blob;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const GeneratedKey &gen) { return dir_->file(gen.id()); }

  static peers::TempDir *dir_;
  static std::map<std::string, Bytes> *blobs_;
};

peers::TempDir *Keyfile::dir_ = nullptr;
std::map<std::string, Bytes> *Keyfile::blobs_ = new std::map<std::string, Bytes>();

// Every algorithm the key signs with gives a signature key.cpp's verifier
// accepts under the key's own blob, and none over other data.
void expect_signs(const PrivateKey &key, const std::string &what) {
  KeyPtr pub = key_from_blob(key.blob.data(), static_cast<uint32_t>(key.blob.size()));
  ASSERT_TRUE(pub && pub->pkey) << what;
  std::vector<std::string> algorithms{key.name};
  if (key.type == KEY_RSA) algorithms = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  const uint8_t data[] = "session identifier and request";
  for (const std::string &alg : algorithms) {
    const Bytes sig = keyfile_sign(key, alg, data, sizeof data);
    ASSERT_FALSE(sig.empty()) << what << " " << alg;
    Reader in(sig.data(), sig.size());
    std::string_view name;
    ASSERT_TRUE(in.get_string(name));
    EXPECT_EQ(name, alg);
    EXPECT_EQ(key_verify(nullptr, pub.get(), sig.data(), static_cast<uint32_t>(sig.size()), data,
                         sizeof data),
              1)
        << what << " " << alg;
    EXPECT_EQ(key_verify(nullptr, pub.get(), sig.data(), static_cast<uint32_t>(sig.size()), data,
                         sizeof data - 1),
              0)
        << what << " " << alg;
  }
  // An algorithm of another key type is refused.
  EXPECT_TRUE(keyfile_sign(key, key.type == KEY_RSA ? "ssh-ed25519" : "rsa-sha2-256", data,
                           sizeof data)
                  .empty());
}

TEST_F(Keyfile, ReadsWhatSshKeygenWrites) {
  for (const GeneratedKey &gen : kGeneratedKeys) {
    SCOPED_TRACE(gen.id());
    PrivateKey key;
    ASSERT_EQ(keyfile_read(path(gen).c_str(), gen.encrypted ? kPassphrase : nullptr, key), R::ok);
    EXPECT_EQ(key.name, gen.ssh_name);
    EXPECT_EQ(key.type, key_type_from_name(gen.ssh_name));
    EXPECT_EQ(key.blob, (*blobs_)[gen.id()]);
    EXPECT_TRUE(key.sealed.empty());
    expect_signs(key, gen.id());
  }
}

// OpenSSH's format carries the public half in the clear: without the
// passphrase the key is locked but known, and unlocking it later works.
TEST_F(Keyfile, EncryptedOpensshKeyIsLockedUntilItsPassphrase) {
  for (const GeneratedKey &gen : kGeneratedKeys) {
    if (!gen.encrypted || std::string(gen.format) != "RFC4716") continue;
    SCOPED_TRACE(gen.id());
    PrivateKey key;
    ASSERT_EQ(keyfile_read(path(gen).c_str(), nullptr, key), R::locked);
    EXPECT_EQ(key.name, gen.ssh_name);
    EXPECT_EQ(key.blob, (*blobs_)[gen.id()]);
    EXPECT_FALSE(key.pkey);
    EXPECT_TRUE(keyfile_sign(key, key.name, nullptr, 0).empty());
    EXPECT_EQ(keyfile_unlock(key, "wrong"), R::bad_passphrase);
    EXPECT_FALSE(key.pkey);
    ASSERT_EQ(keyfile_unlock(key, kPassphrase), R::ok);
    EXPECT_EQ(key.blob, (*blobs_)[gen.id()]);
    EXPECT_TRUE(key.sealed.empty());
    expect_signs(key, gen.id());
  }
}

// The binary inside an OpenSSH key file, to rebuild with other fields.
struct OpensshParts {
  std::string cipher, kdf, kdfopts, pub, priv, rest;
  uint32_t nkeys = 0;
};

std::string unarmor(const std::string &file) {
  const size_t b = file.find('\n'), e = file.find("-----END");
  Bytes bin(file.size());
  const int32_t n = uudecode(file.substr(b + 1, e - b - 1).c_str(), bin.data(),
                             static_cast<uint32_t>(bin.size()));
  return n > 0 ? std::string(bin.begin(), bin.begin() + n) : std::string();
}

OpensshParts split(const std::string &file) {
  const std::string bin = unarmor(file);
  Reader in(bin.data() + 15, bin.size() - 15);
  OpensshParts parts;
  std::string_view f[5];
  EXPECT_TRUE(in.get_string(f[0]) && in.get_string(f[1]) && in.get_string(f[2]) &&
              in.get_u32(parts.nkeys) && in.get_string(f[3]) && in.get_string(f[4]));
  parts.cipher = f[0];
  parts.kdf = f[1];
  parts.kdfopts = f[2];
  parts.pub = f[3];
  parts.priv = f[4];
  parts.rest.assign(reinterpret_cast<const char *>(in.p), in.left);
  return parts;
}

std::string wire_string(const std::string &s) {
  uint8_t len[4];
  put_be32(len, static_cast<uint32_t>(s.size()));
  return std::string(reinterpret_cast<char *>(len), 4) + s;
}

std::string join(const OpensshParts &p) {
  uint8_t n[4];
  put_be32(n, p.nkeys);
  std::string bin = std::string("openssh-key-v1", 15) + wire_string(p.cipher) +
                    wire_string(p.kdf) + wire_string(p.kdfopts) +
                    std::string(reinterpret_cast<char *>(n), 4) + wire_string(p.pub) +
                    wire_string(p.priv) + p.rest;
  std::vector<char> text(bin.size() * 2 + 8);
  uuencode(reinterpret_cast<const uint8_t *>(bin.data()), static_cast<uint32_t>(bin.size()),
           text.data(), static_cast<uint32_t>(text.size()));
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(text.data()) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// An RSA public half "ssh-rsa", e = 65537, n of |bits| bits (7 mod 8).
std::string rsa_blob(int bits) {
  const std::string n = "\x7f" + std::string(static_cast<size_t>(bits / 8), '\xff');
  return wire_string("ssh-rsa") + wire_string(std::string("\x01\x00\x01", 3)) + wire_string(n);
}

std::string kdf_options(size_t saltlen, uint32_t rounds) {
  uint8_t r[4];
  put_be32(r, rounds);
  return wire_string(std::string(saltlen, 's')) + std::string(reinterpret_cast<char *>(r), 4);
}

TEST_F(Keyfile, RefusesWithItsReason) {
  const std::string ed = peers::read_file(dir_->file("ed25519-RFC4716"));
  const std::string ed_enc = peers::read_file(dir_->file("ed25519-RFC4716-enc"));
  const std::string ec = peers::read_file(dir_->file("ecdsa256-RFC4716"));
  const std::string rsa = peers::read_file(dir_->file("rsa2048-RFC4716"));
  const std::string rsa_pem_enc = peers::read_file(dir_->file("rsa2048-PEM-enc"));
  const std::string rsa_pkcs8_enc = peers::read_file(dir_->file("rsa2048-PKCS8-enc"));
  ASSERT_FALSE(ed.empty() || ed_enc.empty() || ec.empty() || rsa_pem_enc.empty());

  auto with = [](const std::string &file, auto change) {
    OpensshParts parts = split(file);
    change(parts);
    return join(parts);
  };
  struct Case {
    const char *what;
    std::string file;
    const char *passphrase;
    R expected;
  } const cases[] = {
      {"wrong passphrase, OpenSSH", ed_enc, "wrong", R::bad_passphrase},
      {"wrong passphrase, PEM", rsa_pem_enc, "wrong", R::bad_passphrase},
      {"wrong passphrase, PKCS#8", rsa_pkcs8_enc, "wrong", R::bad_passphrase},
      {"missing passphrase, PEM", rsa_pem_enc, nullptr, R::bad_passphrase},
      {"missing passphrase, PKCS#8", rsa_pkcs8_enc, nullptr, R::bad_passphrase},
      {"a public key", peers::read_file(dir_->file("ed25519-RFC4716.pub")), nullptr, R::bad_format},
      {"a PEM public key", run("openssl pkey -pubout -in " + dir_->file("rsa2048-PKCS8")), nullptr,
       R::bad_format},
      {"truncated", ed.substr(0, ed.size() / 2), nullptr, R::bad_format},
      {"truncated inside", ed.substr(0, 200) + ed.substr(ed.find("-----END")), nullptr,
       R::bad_format},
      {"garbage", std::string(3000, 'x'), nullptr, R::bad_format},
      {"empty", "", nullptr, R::bad_format},
      {"two keys", ed + ec, nullptr, R::bad_format},
      {"two keys in one", with(ed, [](OpensshParts &p) { p.nkeys = 2; }), nullptr, R::bad_format},
      {"unknown cipher", with(ed_enc, [](OpensshParts &p) { p.cipher = "chacha20-poly1305@openssh.com"; }),
       kPassphrase, R::unsupported},
      {"unknown kdf", with(ed_enc, [](OpensshParts &p) { p.kdf = "scrypt"; }), kPassphrase,
       R::unsupported},
      {"absurd rounds", with(ed_enc, [](OpensshParts &p) { p.kdfopts = kdf_options(16, 1u << 30); }),
       kPassphrase, R::bad_format},
      {"no rounds", with(ed_enc, [](OpensshParts &p) { p.kdfopts = kdf_options(16, 0); }),
       kPassphrase, R::bad_format},
      {"absurd salt", with(ed_enc, [](OpensshParts &p) { p.kdfopts = kdf_options(4000, 16); }),
       kPassphrase, R::bad_format},
      {"halves of two keys",
       with(ed, [&](OpensshParts &p) {
         p.pub = split(peers::read_file(dir_->file("ed25519-PEM"))).pub;
       }),
       nullptr, R::bad_format},
      {"RSA larger than 16384 bits",
       with(rsa, [](OpensshParts &p) { p.pub = rsa_blob(kKeyfileMaxRsaBits + 7); }), nullptr,
       R::unsupported},
      {"RSA smaller than 1024 bits", with(rsa, [](OpensshParts &p) { p.pub = rsa_blob(1015); }),
       nullptr, R::unsupported},
      {"unsupported key type", run("openssl genpkey -algorithm ed448 2>/dev/null"), nullptr,
       R::unsupported},
      {"unsupported curve",
       run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 2>/dev/null"),
       nullptr, R::unsupported},
  };
  for (const Case &c : cases) {
    PrivateKey key;
    EXPECT_EQ(keyfile_parse(c.file.data(), c.file.size(), c.passphrase, key), c.expected)
        << c.what << ": " << keyfile_result_text(c.expected);
    EXPECT_FALSE(key.pkey) << c.what;
    EXPECT_TRUE(key.blob.empty()) << c.what;
  }
}

// ssh-keygen writes no PKCS #8 Ed25519 key; OpenSSL does.
TEST(KeyfileOpenSsl, ReadsPkcs8Ed25519) {
  peers::TempDir dir;
  for (const char *passphrase : {static_cast<const char *>(nullptr), kPassphrase}) {
    const std::string file = dir.file(passphrase ? "ed25519-enc" : "ed25519");
    const std::string pass = std::string(" -pass 'pass:") + kPassphrase + "'";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519" +
                           (passphrase ? " -aes-256-cbc" + pass : "") + " -out " + file)
                              .c_str()),
              0);
    const std::string raw =
        run("openssl pkey -in " + file + (passphrase ? " -passin 'pass:" + std::string(kPassphrase) + "'" : "") +
            " -pubout -outform DER | tail -c 32");
    ASSERT_EQ(raw.size(), kEd25519KeyLen);
    const std::string blob = wire_string("ssh-ed25519") + wire_string(raw);
    PrivateKey key;
    ASSERT_EQ(keyfile_read(file.c_str(), passphrase, key), R::ok);
    EXPECT_EQ(std::string(key.blob.begin(), key.blob.end()), blob);
    expect_signs(key, file);
  }
}

TEST(KeyfileRead, RefusesWhatIsNoRegularFileOfAKeysSize) {
  peers::TempDir dir;
  const std::string big = dir.write_file("big", std::string(kKeyfileMaxBytes + 1, '\n'));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &p : {dir.file("no such file"), dir.path(), big, fifo,
                               std::string("/dev/zero")}) {
    PrivateKey key;
    EXPECT_EQ(keyfile_read(p.c_str(), nullptr, key), R::unreadable) << p;
  }
}

}  // namespace
