#include "agent/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Ssh/buffer.h"
#include "Ssh/key.h"

namespace {

// While the agent's listen queue is full, connect is tried again this often.
constexpr uint32_t kBusyRetryMs = 10;
// The fields around the key blob and the data in a sign request: type
// byte, two length words, the flags.
constexpr uint32_t kSignRequestFraming = 1 + 4 + 4 + 4;

// wait_for waits until |fd| reports one of |events| (or an error or hang-up,
// which the next send or recv reports) by |deadline|; false at the deadline.
bool wait_for(int fd, short events, const NetDeadline &deadline) {
  for (;;) {
    const int32_t left = deadline.left_ms(0);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// transfer sends (|sending|) or receives exactly |len| bytes at |p| by
// |deadline|; false at the deadline, at the end of the stream or on an error.
bool transfer(int fd, uint8_t *p, size_t len, bool sending, const NetDeadline &deadline) {
  while (len > 0) {
    // MSG_NOSIGNAL: an agent that has gone must not raise SIGPIPE in the host.
    const ssize_t n = sending ? ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::recv(fd, p, len, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // end of stream before the whole message, or an error
    }
  }
  return true;
}

AgentResult connect_within(int fd, const sockaddr_un &address, const NetDeadline &deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
      return AgentResult::ok;
    }
    if (errno == EINTR) continue;
    if (errno == EISCONN) return AgentResult::ok;  // an interrupted connect that went through
    if (errno == EAGAIN) {
      // The agent is there but its listen queue is full: wait a little.
      if (deadline.passed()) return AgentResult::failed;
      sleep_ms(std::min<uint32_t>(kBusyRetryMs, static_cast<uint32_t>(deadline.left_ms(0))));
      continue;
    }
    if (errno == EINPROGRESS || errno == EALREADY) {
      int error = 0;
      socklen_t size = sizeof error;
      if (!wait_for(fd, POLLOUT, deadline) ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return AgentResult::failed;
      }
      return AgentResult::ok;
    }
    // No such file, nobody listening, not a socket, no permission.
    return AgentResult::no_agent;
  }
}

// The type of a key we can have signed, or KEY_UNSPEC: certificates,
// security keys and any name Ssh/key.h does not know have no usable key.
int32_t usable_key_type(std::string_view blob) {
  KeyPtr key = key_from_blob(reinterpret_cast<const uint8_t *>(blob.data()),
                             static_cast<uint32_t>(blob.size()));
  return key && key->pkey ? key->type : KEY_UNSPEC;
}

// clip cuts a comment to kAgentMaxComment bytes without splitting a UTF-8
// sequence.
std::string_view clip(std::string_view comment) {
  if (comment.size() <= kAgentMaxComment) return comment;
  size_t n = kAgentMaxComment;
  while (n > 0 && (static_cast<uint8_t>(comment[n]) & 0xC0) == 0x80) --n;
  return comment.substr(0, n);
}

// A reply of type SSH_AGENT_FAILURE has no body; one with a body is garbage.
AgentResult refusal(const Reader &rest) {
  return rest.at_end() ? AgentResult::refused : AgentResult::failed;
}

// begin_request starts |b| with a length word, which finish_request fills
// once the message is complete.
bool begin_request(Buffer &b, uint8_t type) {
  return buffer_init(b) && buffer_put_int(b, 0) && buffer_put_char(b, type);
}
bool finish_request(Buffer &b) {
  if (b.refused || buffer_len(b) > kAgentMaxMessage + 4) return false;
  put_be32(buffer_ptr(b), buffer_len(b) - 4);
  return true;
}

}  // namespace

AgentResult agent_parse_identities(const uint8_t *msg, size_t len,
                                   std::vector<AgentIdentity> &out) {
  out.clear();
  Reader in(msg, len);
  uint8_t type = 0;
  if (!in.get_u8(type)) return AgentResult::failed;
  if (type == SSH_AGENT_FAILURE) return refusal(in);
  uint32_t count = 0;
  // Each key takes at least its two length words: a larger count is a lie.
  if (type != SSH_AGENT_IDENTITIES_ANSWER || !in.get_u32(count) || count > in.left / 8) {
    return AgentResult::failed;
  }
  try {
    std::vector<AgentIdentity> kept;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view blob, comment;
      if (!in.get_string(blob) || !in.get_string(comment)) return AgentResult::failed;
      if (kept.size() >= kAgentMaxKeys) continue;
      const int32_t key_type = usable_key_type(blob);
      if (key_type == KEY_UNSPEC) continue;
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const AgentIdentity &id) {
        return std::string_view(reinterpret_cast<const char *>(id.blob.data()), id.blob.size()) ==
               blob;
      });
      if (seen) continue;
      const std::string_view shown = clip(comment);
      kept.push_back({Bytes(blob.begin(), blob.end()), std::string(shown), key_type});
    }
    if (!in.at_end()) return AgentResult::failed;
    out = std::move(kept);
    return AgentResult::ok;
  } catch (const std::bad_alloc &) {
    return AgentResult::failed;
  }
}

AgentResult agent_parse_signature(const uint8_t *msg, size_t len, std::string_view algorithm,
                                  Bytes &signature) {
  signature.clear();
  Reader in(msg, len);
  uint8_t type = 0;
  if (!in.get_u8(type)) return AgentResult::failed;
  if (type == SSH_AGENT_FAILURE) return refusal(in);
  std::string_view sig;
  if (type != SSH_AGENT_SIGN_RESPONSE || !in.get_string(sig) || !in.at_end()) {
    return AgentResult::failed;
  }
  Reader blob(sig.data(), sig.size());
  std::string_view name, value;
  if (!blob.get_string(name) || !blob.get_string(value) || !blob.at_end() || value.empty()) {
    return AgentResult::failed;
  }
  // An agent that does not know the RSA flags answers "ssh-rsa" (SHA-1),
  // which a server that asked for SHA-2 refuses: that is a refusal too.
  if (name != algorithm) return AgentResult::refused;
  try {
    signature.assign(sig.begin(), sig.end());
  } catch (const std::bad_alloc &) {
    return AgentResult::failed;
  }
  return AgentResult::ok;
}

bool agent_sign_flags(std::string_view blob, std::string_view algorithm, uint32_t &flags) {
  flags = 0;
  Reader in(blob.data(), blob.size());
  std::string_view name;
  if (!in.get_string(name) || key_type_from_name(name) == KEY_UNSPEC) return false;
  if (name != "ssh-rsa") return name == algorithm;
  if (algorithm == "rsa-sha2-512") {
    flags = SSH_AGENT_RSA_SHA2_512;
  } else if (algorithm == "rsa-sha2-256") {
    flags = SSH_AGENT_RSA_SHA2_256;
  } else if (algorithm != "ssh-rsa") {
    return false;
  }
  return true;
}

AgentClient::~AgentClient() { close(); }

void AgentClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NetDeadline AgentClient::deadline_for(const NetDeadline &outer) const {
  int32_t ms = timeout_ms_;
  // At least 1 ms: a deadline of 0 ms would be one that is not set.
  if (outer.is_set()) ms = std::max(1, std::min(ms, outer.left_ms(0)));
  return NetDeadline::after(ms);
}

AgentResult AgentClient::connect(const char *path, int32_t timeout_ms, const NetDeadline &outer) {
  close();
  timeout_ms_ = timeout_ms > 0 ? timeout_ms : kAgentTimeout;
  if (path == nullptr) path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') return AgentResult::no_agent;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its NUL must fit: a cut path could name another socket.
  const size_t n = ::strnlen(path, sizeof address.sun_path);
  if (n >= sizeof address.sun_path) return AgentResult::no_agent;
  std::memcpy(address.sun_path, path, n);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return AgentResult::failed;
  const AgentResult result = connect_within(fd, address, deadline_for(outer));
  if (result != AgentResult::ok) {
    ::close(fd);
    return result;
  }
  fd_ = fd;
  return AgentResult::ok;
}

AgentResult AgentClient::exchange(const Buffer &request, Bytes &reply, const NetDeadline &deadline) {
  reply.clear();
  if (fd_ < 0) return AgentResult::failed;
  uint8_t header[4];
  uint32_t len = 0;
  bool whole = transfer(fd_, buffer_ptr(request), buffer_len(request), true, deadline) &&
               transfer(fd_, header, sizeof header, false, deadline);
  if (whole) {
    len = get_be32(header);
    whole = len > 0 && len <= kAgentMaxMessage;
  }
  if (whole) {
    try {
      reply.resize(len);
      whole = transfer(fd_, reply.data(), len, false, deadline);
    } catch (const std::bad_alloc &) {
      whole = false;
    }
  }
  if (whole) return AgentResult::ok;
  // Part of a message may still be on its way: the stream is out of step.
  reply.clear();
  close();
  return AgentResult::failed;
}

AgentResult AgentClient::identities(std::vector<AgentIdentity> &out, const NetDeadline &outer) {
  out.clear();
  const NetDeadline deadline = deadline_for(outer);
  Buffer request;
  if (!begin_request(request, SSH_AGENTC_REQUEST_IDENTITIES) || !finish_request(request)) {
    return AgentResult::failed;
  }
  Bytes reply;
  const AgentResult sent = exchange(request, reply, deadline);
  if (sent != AgentResult::ok) return sent;
  const AgentResult result = agent_parse_identities(reply.data(), reply.size(), out);
  if (result == AgentResult::failed) close();
  return result;
}

AgentResult AgentClient::sign(std::string_view blob, std::string_view algorithm,
                              const uint8_t *data, uint32_t len, Bytes &signature,
                              const NetDeadline &outer) {
  signature.clear();
  uint32_t flags = 0;
  if (!agent_sign_flags(blob, algorithm, flags) || blob.size() > kAgentMaxMessage ||
      blob.size() + len + kSignRequestFraming > kAgentMaxMessage) {
    return AgentResult::refused;
  }
  const NetDeadline deadline = deadline_for(outer);
  // The Buffer wipes its storage, and with it the copy of |data|, when released.
  Buffer request;
  if (!begin_request(request, SSH_AGENTC_SIGN_REQUEST) ||
      !buffer_put_string(request, blob.data(), static_cast<uint32_t>(blob.size())) ||
      !buffer_put_string(request, data, len) || !buffer_put_int(request, flags) ||
      !finish_request(request)) {
    return AgentResult::failed;
  }
  Bytes reply;
  const AgentResult sent = exchange(request, reply, deadline);
  if (sent != AgentResult::ok) return sent;
  const AgentResult result = agent_parse_signature(reply.data(), reply.size(), algorithm, signature);
  if (result == AgentResult::failed) close();
  return result;
}
