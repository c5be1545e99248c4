// agent.h: a client of the SSH agent protocol (draft-miller-ssh-agent) over
// a Unix stream socket: the identities an agent holds and signatures made
// with them. The private keys stay in the agent; the only secret that
// passes through here is the data to sign, which is wiped once sent.
//
// An AgentClient is one connection, used by one thread at a time. Every
// operation is bounded: sends never raise SIGPIPE and never block, every
// wait has a time-out, and each operation (connect, listing, one signature)
// ends by its own deadline however the agent trickles. Replies are read
// through the strict Reader and bounded in size, key count and comment
// length. Nothing is logged.
//
// Results: an agent that is not there gives AgentResult::no_agent (nothing
// to try); one that dies, answers garbage or runs out of time gives
// AgentResult::failed, and the connection is closed (its stream can no
// longer be trusted to be in step); a clean SSH_AGENT_FAILURE answer, or a
// signature of another algorithm than the one asked for, gives
// AgentResult::refused and the connection stays usable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/secret.h"
#include "net/net.h"

// Message numbers (draft-miller-ssh-agent section 6.1).
inline constexpr uint8_t SSH_AGENT_FAILURE = 5;
inline constexpr uint8_t SSH_AGENTC_REQUEST_IDENTITIES = 11;
inline constexpr uint8_t SSH_AGENT_IDENTITIES_ANSWER = 12;
inline constexpr uint8_t SSH_AGENTC_SIGN_REQUEST = 13;
inline constexpr uint8_t SSH_AGENT_SIGN_RESPONSE = 14;
// Signature flags of SSH_AGENTC_SIGN_REQUEST for RSA keys (section 6.6.1).
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 4;

// The longest message accepted from or sent to an agent: OpenSSH's agent
// refuses longer ones too, and a signature or a list of keys is far smaller.
inline constexpr uint32_t kAgentMaxMessage = 256 * 1024;
// At most this many usable identities are kept from one listing; the server
// lets a client try only a handful of keys anyway (OpenSSH: 6).
inline constexpr uint32_t kAgentMaxKeys = 100;
// A comment longer than this is cut (at a character boundary): it is only
// shown to the user.
inline constexpr uint32_t kAgentMaxComment = 1024;
// The default time each operation may take, in ms.
inline constexpr int32_t kAgentTimeout = 10000;

enum class AgentResult {
  ok,
  no_agent,  // no path, a path that does not fit, nothing listening there
  failed,    // the agent died, answered garbage or did not answer in time
  refused,   // the agent answered SSH_AGENT_FAILURE or signed another way
};

// AgentIdentity is one key the agent offers: its public-key blob as the
// agent sent it, its comment, and its KEY_* type (Ssh/key.h).
struct AgentIdentity {
  Bytes blob;
  std::string comment;
  int32_t type = 0;
};

// agent_parse_identities reads the body of an SSH_AGENT_IDENTITIES_ANSWER
// (|msg| holds the message from its type byte on, without the length word)
// into |out|. Only keys Ssh/key.h reads into a usable key are kept
// (certificates, security-key "sk-*" keys and unknown or malformed blobs
// are skipped), each blob once, at most kAgentMaxKeys, comments cut to
// kAgentMaxComment bytes. It returns ok, refused for SSH_AGENT_FAILURE,
// and failed for anything else: another type, a count the message cannot
// hold, a short field or bytes after the last key (|out| is then empty).
AgentResult agent_parse_identities(const uint8_t *msg, size_t len, std::vector<AgentIdentity> &out);

// agent_parse_signature reads the body of an SSH_AGENT_SIGN_RESPONSE into
// |signature| (the SSH signature blob: string algorithm, string value). It
// returns ok only when the blob's algorithm is |algorithm|; refused for
// SSH_AGENT_FAILURE and for a well-formed signature of another algorithm
// (an agent that ignores the RSA flags signs "ssh-rsa"); failed for
// anything else. |signature| is empty unless the result is ok.
AgentResult agent_parse_signature(const uint8_t *msg, size_t len, std::string_view algorithm,
                                  Bytes &signature);

// agent_sign_flags sets |flags| to what asks the agent for a signature of
// |algorithm| with the key whose blob is |blob|: SSH_AGENT_RSA_SHA2_512 or
// SSH_AGENT_RSA_SHA2_256 for "rsa-sha2-512" or "rsa-sha2-256" under an
// "ssh-rsa" blob, 0 for "ssh-rsa" itself and for any other key whose blob
// is named |algorithm|. It returns false when |algorithm| is not one this
// key signs (or the blob has no readable name).
bool agent_sign_flags(std::string_view blob, std::string_view algorithm, uint32_t &flags);

class AgentClient {
 public:
  AgentClient() = default;
  ~AgentClient();
  AgentClient(const AgentClient &) = delete;
  AgentClient &operator=(const AgentClient &) = delete;

  // connect opens the agent's socket at |path| (NULL: $SSH_AUTH_SOCK; the
  // caller decides whether to use the agent at all) within |timeout_ms|,
  // which also bounds each later operation (0 or less: kAgentTimeout). It
  // returns no_agent for an empty or unset path, one longer than a Unix
  // socket address holds (never cut to fit), or a path where nothing
  // accepts connections; failed when the agent does not take the connection
  // in time. A second call closes the first connection. In every
  // operation, |outer|, when set, shortens the operation's deadline (the
  // login's own deadline covers the agent too).
  AgentResult connect(const char *path, int32_t timeout_ms = kAgentTimeout,
                      const NetDeadline &outer = {});

  // identities asks for the agent's keys (SSH_AGENTC_REQUEST_IDENTITIES)
  // and fills |out| as agent_parse_identities does.
  AgentResult identities(std::vector<AgentIdentity> &out, const NetDeadline &outer = {});

  // sign asks the agent to sign |data| with the key |blob| as |algorithm|
  // (see agent_sign_flags) and fills |signature| as agent_parse_signature
  // does. An algorithm the key does not sign, or a request longer than
  // kAgentMaxMessage, is refused without asking. The copy of |data| in the
  // request is wiped once sent.
  AgentResult sign(std::string_view blob, std::string_view algorithm, const uint8_t *data,
                   uint32_t len, Bytes &signature, const NetDeadline &outer = {});

  bool connected() const { return fd_ >= 0; }
  void close();

 private:
  // exchange sends |request| (a whole message, length word first) and reads
  // one reply (from its type byte on) into |reply|, by |deadline|; failed
  // closes the socket.
  AgentResult exchange(const Buffer &request, Bytes &reply, const NetDeadline &deadline);
  NetDeadline deadline_for(const NetDeadline &outer) const;

  int fd_ = -1;
  int32_t timeout_ms_ = kAgentTimeout;
};
