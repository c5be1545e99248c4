// The agent's replies: the body of an identities answer or of a sign
// response (from the type byte on, as the client reads it after the length
// word), each result held to what agent/agent.h promises (a broken promise
// aborts, so the fuzzer reports it). Input: one selector byte (bit 0: a
// sign response rather than an identities answer; bits 1-3: which
// signature algorithm was asked for), then the body, in a heap block of
// exactly its size so that a read past it is an AddressSanitizer report.
//
// Seeds (fuzz/corpus/fuzz_agent): OpenSSH ssh-agent's own answers: a list
// of Ed25519, ECDSA P-256/384/521 and RSA keys with an Ed25519 certificate,
// a signature by each key (RSA as rsa-sha2-256 and rsa-sha2-512), and a
// refusal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/key.h"
#include "agent/agent.h"

namespace {

void check(bool kept, const char *promise) {
  if (kept) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

constexpr std::string_view kAlgorithms[8] = {
    "ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-256", "rsa-sha2-512",        "ssh-rsa",             "ssh-dss",
};

std::string_view view(const Bytes &b) {
  return std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
}

void check_identities(const uint8_t *body, size_t len) {
  std::vector<AgentIdentity> ids;
  const AgentResult result = agent_parse_identities(body, len, ids);
  check(result == AgentResult::ok || result == AgentResult::refused ||
            result == AgentResult::failed,
        "a listing is ok, refused or failed");
  check(result == AgentResult::ok || ids.empty(), "no identities unless ok");
  check(ids.size() <= kAgentMaxKeys, "at most kAgentMaxKeys identities");
  for (size_t i = 0; i < ids.size(); ++i) {
    KeyPtr key = key_from_blob(ids[i].blob.data(), static_cast<uint32_t>(ids[i].blob.size()));
    check(key && key->pkey, "every identity is a usable key");
    check(key->type == ids[i].type, "the type is the blob's");
    check(ids[i].comment.size() <= kAgentMaxComment, "comments are bounded");
    for (size_t j = 0; j < i; ++j) check(view(ids[j].blob) != view(ids[i].blob), "each key once");
  }
}

void check_signature(const uint8_t *body, size_t len, std::string_view algorithm) {
  Bytes sig;
  const AgentResult result = agent_parse_signature(body, len, algorithm, sig);
  check(result == AgentResult::ok || result == AgentResult::refused ||
            result == AgentResult::failed,
        "a signature is ok, refused or failed");
  check(result == AgentResult::ok || sig.empty(), "no signature unless ok");
  if (result != AgentResult::ok) return;
  Reader in(sig.data(), sig.size());
  std::string_view name, value;
  check(in.get_string(name) && in.get_string(value) && in.at_end() && !value.empty(),
        "a signature is a name and a value");
  check(name == algorithm, "a signature of the algorithm asked for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::unique_ptr<uint8_t[]> body(new uint8_t[size - 1]);
  if (size > 1) std::memcpy(body.get(), data + 1, size - 1);
  if (selector & 1) {
    check_signature(body.get(), size - 1, kAlgorithms[(selector >> 1) & 7]);
  } else {
    check_identities(body.get(), size - 1);
  }
  return 0;
}
