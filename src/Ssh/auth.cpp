#include "Ssh/auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "Ssh/conn.h"
#include "Ssh/kex.h"
#include "Ssh/packet.h"
#include "brisklink.h"

namespace {

constexpr uint8_t kMsgServiceRequest = 5;
constexpr uint8_t kMsgServiceAccept = 6;
constexpr uint8_t kMsgUserauthRequest = 50;
constexpr uint8_t kMsgUserauthFailure = 51;
constexpr uint8_t kMsgUserauthSuccess = 52;
constexpr uint8_t kMsgUserauthBanner = 53;
constexpr uint8_t kMsgUserauthPasswdChangereq = 60;
constexpr uint8_t kMsgUserauthPkOk = 60;
constexpr uint8_t kMsgUserauthInfoRequest = 60;
constexpr uint8_t kMsgUserauthInfoResponse = 61;
constexpr uint8_t kMsgUserauthMethodFirst = 60;
constexpr uint8_t kMsgUserauthLast = 79;

// Password requests are padded to a multiple of 64 bytes so that the packet
// length tells an observer little about the password's length.
constexpr uint8_t kPasswordPad = 64;

constexpr char kService[] = "ssh-connection";
constexpr char kKbdint[] = "keyboard-interactive";

// RFC 8308 lets the server send EXT_INFO after its first NEWKEYS and once
// more just before USERAUTH_SUCCESS: two are taken, later ones ignored.
constexpr uint8_t kMaxExtInfo = 2;
constexpr uint32_t kMaxExtensions = 64;
constexpr size_t kMaxSigAlgsLen = 4096;

// The disconnect reason OpenSSH gives when a client spends its attempts
// (MaxAuthTries), older versions adding " for USER".
constexpr uint32_t kDisconnectProtocolError = 2;
constexpr std::string_view kTooManyFailures = "Too many authentication failures";

// Offer is one key publickey tries: its blob, the signature algorithm
// asked for, and the identity (nullptr: the agent holds the key).
struct Offer {
  Bytes blob;
  std::string algorithm;
  Identity *identity = nullptr;
};

// AuthContext is the state of one run, handed to the handlers.
struct AuthContext {
  const char *user = "";
  int32_t accepted = 0;  // the server answered the service request
  int32_t success = 0;
  const char *pending = nullptr;  // the method of the request awaiting its answer
  std::string methods;            // the latest "authentications that can continue"
  std::vector<Offer> offers;      // built when publickey is first reached
  bool offers_built = false;
  size_t next_offer = 0;
  const Offer *asked = nullptr;  // the key of the outstanding publickey query
  // The password the login sends: Connect's, or the one the prompter gave
  // (in |typed|); null while there is none. It leaves once (|spent|).
  const char *password = nullptr;
  bool password_asked = false;  // the prompter was asked for one
  bool password_spent = false;
  char typed[BRISKLINK_PROMPT_ANSWER_SIZE] = {};
  // Keyboard-interactive: tried once; the rounds of its request so far, and
  // the host's answers to the round at hand (wiped once sent).
  bool kbdint_tried = false;
  int kbdint_rounds = 0;
  char answers[kMaxKbdintPrompts][BRISKLINK_PROMPT_ANSWER_SIZE] = {};

  AuthContext() = default;
  AuthContext(const AuthContext &) = delete;
  AuthContext &operator=(const AuthContext &) = delete;
  ~AuthContext() {
    OPENSSL_cleanse(typed, sizeof typed);
    OPENSSL_cleanse(answers, sizeof answers);
  }
};

bool listed(std::string_view methods, const char *name) {
  if (methods.empty()) return std::string_view(name) == "password";
  try {
    std::string list(methods);
    return list_first_match(name, list.c_str(), nullptr).has_value();
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// algorithm_for is the signature algorithm a key of |name| is offered
// with, or nullptr for none the server takes.
const char *algorithm_for(const SshConn &conn, std::string_view name) {
  if (name == "ssh-rsa") return auth_rsa_algorithm(conn.server_sig_algs);
  return nullptr;
}

// blob_name reads the key type name a public-key blob starts with.
std::string_view blob_name(const Bytes &blob) {
  Reader r(blob.data(), blob.size());
  std::string_view name;
  return r.get_string(name) ? name : std::string_view();
}

void add_offer(SshConn &conn, AuthContext &auth, const Bytes &blob, Identity *identity) {
  for (const Offer &o : auth.offers) {
    if (o.blob == blob) return;
  }
  const std::string_view name = blob_name(blob);
  if (name.empty()) return;
  const char *rsa = algorithm_for(conn, name);
  if (name == "ssh-rsa" && rsa == nullptr) return;
  auth.offers.push_back({blob, std::string(rsa != nullptr ? std::string_view(rsa) : name), identity});
}

// build_offers lists the keys to try once: the identities in the order
// added (a locked one only while a prompter can unlock it), then the
// agent's keys that are not among them. An agent that is missing or fails
// adds none.
void build_offers(SshConn &conn, AuthContext &auth) {
  auth.offers_built = true;
  try {
    for (Identity &id : conn.identities) {
      if (id.key.pkey || (!id.key.sealed.empty() && conn.prompter != nullptr))
        add_offer(conn, auth, id.key.blob, &id);
    }
    if (conn.agent != nullptr) {
      std::vector<Bytes> blobs;
      conn.agent->keys(blobs, conn.deadline);
      for (const Bytes &blob : blobs) add_offer(conn, auth, blob, nullptr);
    }
  } catch (const std::bad_alloc &) {
    auth.offers.clear();
  }
}

// note_success adds the method whose request the server accepted (wholly
// or partly) to the connection's record, once.
void note_success(SshConn &conn, const AuthContext &auth) {
  if (auth.pending == nullptr) return;
  std::string_view list = conn.auth_methods;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == auth.pending) return;
    at = end + 1;
  }
  if (!conn.auth_methods.empty()) conn.auth_methods += ',';
  conn.auth_methods += auth.pending;
}

bool put_text(Buffer &b, std::string_view text) {
  return buffer_put_string(b, text.data(), static_cast<uint32_t>(text.size()));
}

bool put_request_head(Buffer &b, std::string_view user, const char *method) {
  return put_text(b, user) && buffer_put_cstring(b, kService) && buffer_put_cstring(b, method);
}

std::string_view password_of(const AuthContext &auth) {
  return auth.password != nullptr ? std::string_view(auth.password) : std::string_view();
}

// ask_host hands |count| prompts to the host's prompter and leaves its
// answers, each cut to fit and terminated, in |answers|. The host's time
// is not the server's: the login's deadline moves on by as much. True
// when the host answered and nothing stopped the connection meanwhile (a
// Break from inside the call).
bool ask_host(SshConn &conn, int32_t kind, const char *name, const char *instruction,
              int32_t count, const char *const *prompts, const int32_t *echo,
              char *const *answers) {
  if (conn.prompter == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) answers[i][0] = '\0';
  const uint32_t start = tick_count();
  const int32_t verdict = conn.prompter(conn.prompter_context, kind, name, instruction, count,
                                        prompts, echo, answers, BRISKLINK_PROMPT_ANSWER_SIZE);
  login_deadline_skip(conn.deadline, start);
  for (int32_t i = 0; i < count; ++i) answers[i][BRISKLINK_PROMPT_ANSWER_SIZE - 1] = '\0';
  return verdict == BRISKLINK_PROMPT_ANSWERED && conn.error_code.load() == 0;
}

// ask_password asks the host for the password Connect was not given, once.
bool ask_password(SshConn &conn, AuthContext &auth) {
  auth.password_asked = true;
  std::string prompt;
  try {
    prompt = std::string(auth.user) + "@" + (conn.host != nullptr ? conn.host : "") +
             "'s password: ";
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return false;
  }
  const char *prompts[] = {prompt.c_str()};
  const int32_t echo[] = {0};
  char *answers[] = {auth.typed};
  if (!ask_host(conn, BRISKLINK_PROMPT_PASSWORD, auth.user, "", 1, prompts, echo, answers)) {
    OPENSSL_cleanse(auth.typed, sizeof auth.typed);
    return false;
  }
  auth.password = auth.typed;
  return true;
}

// The packet layer empties the packet under construction without wiping
// it; a password must not stay behind in its storage.
void wipe_outgoing(SshConn &conn) {
  Buffer &b = conn.outgoing_packet;
  if (b.storage != nullptr) OPENSSL_cleanse(b.storage, b.capacity);
}

void handle_pwchgreq(SshConn &conn, int type, uint32_t seq, void *ctx);
void handle_pk_ok(SshConn &conn, int type, uint32_t seq, void *ctx);
void handle_info_request(SshConn &conn, int type, uint32_t seq, void *ctx);

void send_none(SshConn &conn, AuthContext &auth) {
  packet_start(conn, kMsgUserauthRequest);
  if (!userauth_put_none(conn.outgoing_packet, auth.user)) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  packet_send(conn);
  auth.pending = "none";
}

void send_password(SshConn &conn, AuthContext &auth, bool change) {
  packet_start(conn, kMsgUserauthRequest);
  bool built = userauth_put_password(conn.outgoing_packet, auth.user, password_of(auth), change);
  if (built) {
    conn.extra_pad = kPasswordPad;
    packet_send(conn);
  }
  wipe_outgoing(conn);
  if (!built) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  ++conn.password_attempts;
  auth.password_spent = true;
  auth.pending = "password";
  dispatch_set(conn, kMsgUserauthPasswdChangereq, handle_pwchgreq);
}

// send_kbdint starts keyboard-interactive (RFC 4256) with no language and
// no submethods: the server picks its devices.
void send_kbdint(SshConn &conn, AuthContext &auth) {
  packet_start(conn, kMsgUserauthRequest);
  Buffer &b = conn.outgoing_packet;
  if (!put_request_head(b, auth.user, kKbdint) || !buffer_put_cstring(b, "") ||
      !buffer_put_cstring(b, "")) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  packet_send(conn);
  auth.kbdint_tried = true;
  auth.kbdint_rounds = 0;
  auth.pending = kKbdint;
  dispatch_set(conn, kMsgUserauthInfoRequest, handle_info_request);
}

// send_publickey offers the next key without a signature.
void send_publickey(SshConn &conn, AuthContext &auth) {
  const Offer &offer = auth.offers[auth.next_offer++];
  packet_start(conn, kMsgUserauthRequest);
  if (!userauth_put_publickey(conn.outgoing_packet, auth.user, offer.algorithm, offer.blob, {})) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  packet_send(conn);
  auth.pending = "publickey";
  auth.asked = &offer;
  dispatch_set(conn, kMsgUserauthPkOk, handle_pk_ok);
}

// password_left tells whether Connect's password is still to go out.
bool password_left(const AuthContext &auth) {
  return auth.password != nullptr && auth.password != auth.typed && !auth.password_spent;
}

AuthReply next_step(const SshConn &conn, const AuthContext &auth) {
  AuthPlan plan;
  plan.methods = auth.methods;
  plan.keys_left = auth.next_offer < auth.offers.size();
  plan.password = !auth.password_spent &&
                  (auth.password != nullptr || (conn.prompter != nullptr && !auth.password_asked));
  plan.password_sent = auth.password_spent;
  // Keyboard-interactive only when something can answer its rounds.
  plan.kbdint = !auth.kbdint_tried && (conn.prompter != nullptr || password_left(auth));
  return auth_next(plan);
}

void act(SshConn &conn, AuthContext &auth, AuthReply reply) {
  switch (reply) {
    case AuthReply::kSendPublickey:
      send_publickey(conn, auth);
      break;
    case AuthReply::kSendKbdint:
      send_kbdint(conn, auth);
      break;
    case AuthReply::kSendPassword:
      // The prompter is asked only now that the server takes a password.
      // Its refusal leaves no password: the login goes on without one.
      if (auth.password == nullptr && !ask_password(conn, auth)) {
        if (conn.error_code.load() == 0) act(conn, auth, next_step(conn, auth));
        return;
      }
      send_password(conn, auth, false);
      break;
    case AuthReply::kSendPasswordChange:
      send_password(conn, auth, true);
      break;
    case AuthReply::kDenied:
      conn_fail(conn, SSH_PERMISSION_DENIED);
      break;
    case AuthReply::kNoMethod:
      conn_fail(conn, SSH_NO_AUTH_METHOD);
      break;
  }
}

// unlock asks the host for the passphrase of a locked key the server has
// accepted, up to kMaxPassphraseTries times while it is wrong; false when
// the key stays locked (the host cancelled, the tries ran out, the file's
// private half is refused). Each answer is wiped once tried.
bool unlock(SshConn &conn, Identity &id) {
  std::string prompt;
  try {
    prompt = id.path.empty() ? std::string("Enter passphrase for key: ")
                             : "Enter passphrase for key '" + id.path + "': ";
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return false;
  }
  const char *prompts[] = {prompt.c_str()};
  const int32_t echo[] = {0};
  char typed[BRISKLINK_PROMPT_ANSWER_SIZE];
  char *answers[] = {typed};
  KeyfileResult result = KeyfileResult::bad_passphrase;
  for (int tries = 0; tries < kMaxPassphraseTries && result == KeyfileResult::bad_passphrase;
       ++tries) {
    if (!ask_host(conn, BRISKLINK_PROMPT_PASSPHRASE, id.path.c_str(), "", 1, prompts, echo,
                  answers)) {
      OPENSSL_cleanse(typed, sizeof typed);
      return false;
    }
    result = keyfile_unlock(id.key, typed);
    OPENSSL_cleanse(typed, sizeof typed);
  }
  return result == KeyfileResult::ok;
}

// A PK_OK answers the outstanding query and must name the algorithm and
// key asked; the key is then signed (a locked one unlocked first) and the
// request sent again with the signature. A key that cannot sign (the agent
// went away, the host gave no passphrase) is passed over.
void handle_pk_ok(SshConn &conn, int, uint32_t, void *ctx) {
  auto &auth = *static_cast<AuthContext *>(ctx);
  dispatch_set(conn, kMsgUserauthPkOk, nullptr);
  const Offer *offer = auth.asked;
  auth.asked = nullptr;
  Reader r(conn.incoming_packet);
  std::string_view algorithm, blob;
  if (!r.get_string(algorithm) || !r.get_string(blob) || !r.at_end()) {
    packet_integrity_error(conn);
    return;
  }
  if (offer == nullptr || algorithm != offer->algorithm ||
      blob != std::string_view(reinterpret_cast<const char *>(offer->blob.data()),
                               offer->blob.size())) {
    conn_fail(conn, SSH_BAD_AUTH_MESSAGE);
    return;
  }
  Identity *id = offer->identity;
  if (id != nullptr && !id->key.pkey && !unlock(conn, *id) && conn.error_code.load() != 0) return;
  Buffer data;
  buffer_init(data);
  Bytes signature;
  if (conn.kex != nullptr &&
      userauth_signed_data(data, conn.kex->session_id, auth.user, offer->algorithm, offer->blob)) {
    signature = id != nullptr
                    ? keyfile_sign(id->key, offer->algorithm, buffer_ptr(data), buffer_len(data))
                    : conn.agent->sign(offer->blob, offer->algorithm, buffer_ptr(data),
                                       buffer_len(data), conn.deadline);
  }
  buffer_free(data);
  if (signature.empty()) {
    act(conn, auth, next_step(conn, auth));
    return;
  }
  packet_start(conn, kMsgUserauthRequest);
  if (!userauth_put_publickey(conn.outgoing_packet, auth.user, offer->algorithm, offer->blob,
                              signature)) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  packet_send(conn);
}

// send_info_response answers a round with |count| answers: Connect's
// password alone, or the host's. The packet is padded as a password is and
// its storage wiped, and so are the host's answers.
void send_info_response(SshConn &conn, AuthContext &auth, int32_t count, bool password) {
  packet_start(conn, kMsgUserauthInfoResponse);
  Buffer &b = conn.outgoing_packet;
  bool built = buffer_put_int(b, static_cast<uint32_t>(count));
  for (int32_t i = 0; built && i < count; ++i)
    built = put_text(b, password ? password_of(auth) : std::string_view(auth.answers[i]));
  if (built) {
    conn.extra_pad = kPasswordPad;
    packet_send(conn);
  }
  wipe_outgoing(conn);
  OPENSSL_cleanse(auth.answers, sizeof auth.answers);
  if (!built) conn_fail(conn, SSH_OUT_OF_MEMORY);
}

// give_up_kbdint leaves keyboard-interactive for what is left: the next
// request ends the conversation (RFC 4252 section 5), and nothing of the
// round is answered.
void give_up_kbdint(SshConn &conn, AuthContext &auth) {
  dispatch_set(conn, kMsgUserauthInfoRequest, nullptr);
  act(conn, auth, next_step(conn, auth));
}

// KbdintRoundText is one INFO_REQUEST as read: its texts bounded, its
// prompts counted before they are read.
struct KbdintRoundText {
  std::string name, instruction;
  std::vector<std::string> prompts;
  int32_t echo[kMaxKbdintPrompts] = {};
  bool oversized = false;  // more prompts or longer texts than taken
};

// read_info_request parses the round in |r|; false when it does not parse.
bool read_info_request(Reader &r, KbdintRoundText &round) {
  std::string_view name, instruction, language;
  uint32_t count = 0;
  if (!r.get_string(name) || !r.get_string(instruction) || !r.get_string(language) ||
      !r.get_u32(count))
    return false;
  if (count > kMaxKbdintPrompts || name.size() > kMaxKbdintText ||
      instruction.size() > kMaxKbdintText) {
    round.oversized = true;
    return true;
  }
  round.name.assign(name);
  round.instruction.assign(instruction);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view text;
    uint8_t echo = 0;
    if (!r.get_string(text) || !r.get_u8(echo)) return false;
    if (text.size() > kMaxKbdintText) round.oversized = true;
    round.prompts.emplace_back(text);
    round.echo[i] = echo != 0 ? 1 : 0;
  }
  return r.at_end();
}

// An INFO_REQUEST is a round of the outstanding keyboard-interactive
// request: answered with Connect's password, empty, by the host, or not at
// all (kbdint_round).
void handle_info_request(SshConn &conn, int, uint32_t, void *ctx) {
  auto &auth = *static_cast<AuthContext *>(ctx);
  Reader r(conn.incoming_packet);
  KbdintRoundText round;
  try {
    if (!read_info_request(r, round)) {
      packet_integrity_error(conn);
      return;
    }
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  const int32_t count = static_cast<int32_t>(round.prompts.size());
  const KbdintAnswer answer =
      round.oversized ? KbdintAnswer::kGiveUp
                      : kbdint_round(count, count > 0 && round.echo[0] != 0, password_left(auth),
                                     conn.prompter != nullptr, auth.kbdint_rounds);
  ++auth.kbdint_rounds;
  switch (answer) {
    case KbdintAnswer::kEmpty:
      send_info_response(conn, auth, 0, false);
      return;
    case KbdintAnswer::kPassword:
      auth.password_spent = true;
      send_info_response(conn, auth, 1, true);
      return;
    case KbdintAnswer::kHost: {
      const char *prompts[kMaxKbdintPrompts];
      char *answers[kMaxKbdintPrompts];
      for (int32_t i = 0; i < count; ++i) {
        prompts[i] = round.prompts[static_cast<size_t>(i)].c_str();
        answers[i] = auth.answers[i];
      }
      if (ask_host(conn, BRISKLINK_PROMPT_KEYBOARD, round.name.c_str(), round.instruction.c_str(),
                   count, prompts, round.echo, answers)) {
        send_info_response(conn, auth, count, false);
        return;
      }
      OPENSSL_cleanse(auth.answers, sizeof auth.answers);
      if (conn.error_code.load() != 0) return;
      break;
    }
    case KbdintAnswer::kGiveUp:
      break;
  }
  give_up_kbdint(conn, auth);
}

// too_many_failures tells whether the message that ended the run was the
// server's DISCONNECT for spent attempts: reason 2 with OpenSSH's text.
bool too_many_failures(SshConn &conn) {
  Reader r(conn.incoming_packet);
  uint32_t reason = 0;
  std::string_view text, language;
  return r.get_u32(reason) && r.get_string(text) && r.get_string(language) && r.at_end() &&
         reason == kDisconnectProtocolError && text.substr(0, kTooManyFailures.size()) == kTooManyFailures;
}

// forget_typed wipes the prompter's password once its request has been
// answered: it is never sent again.
void forget_typed(AuthContext &auth) {
  if (auth.pending == std::string_view("password")) OPENSSL_cleanse(auth.typed, sizeof auth.typed);
}

void handle_success(SshConn &conn, int, uint32_t, void *ctx) {
  auto &auth = *static_cast<AuthContext *>(ctx);
  auth.success = 1;
  forget_typed(auth);
  note_success(conn, auth);
}

void handle_failure(SshConn &conn, int, uint32_t, void *ctx) {
  Reader r(conn.incoming_packet);
  std::string_view methods;
  uint8_t partial = 0;
  if (!r.get_string(methods) || !r.get_u8(partial) || !r.at_end()) {
    packet_integrity_error(conn);
    return;
  }
  auto &auth = *static_cast<AuthContext *>(ctx);
  forget_typed(auth);
  // Partial success is recorded; the login goes on with what the server
  // still lists.
  if (partial != 0) note_success(conn, auth);
  dispatch_set(conn, kMsgUserauthPkOk, nullptr);
  auth.asked = nullptr;
  try {
    auth.methods.assign(methods);
    conn.auth_offered.assign(methods);
  } catch (const std::bad_alloc &) {
    conn_fail(conn, SSH_OUT_OF_MEMORY);
    return;
  }
  if (!auth.offers_built && listed(methods, "publickey")) build_offers(conn, auth);
  act(conn, auth, next_step(conn, auth));
}

// The banner is the server's text for a person: kept for the host, up to
// kMaxBanner bytes in all (cut where a UTF-8 character starts), its NUL
// bytes left out. One that does not parse is dropped.
void handle_banner(SshConn &conn, int, uint32_t, void *) {
  Reader r(conn.incoming_packet);
  std::string_view message, language;
  if (!r.get_string(message) || !r.get_string(language)) return;
  size_t room = kMaxBanner > conn.banner.size() ? kMaxBanner - conn.banner.size() : 0;
  if (message.size() > room) {
    while (room > 0 && (static_cast<uint8_t>(message[room]) & 0xC0) == 0x80) --room;
    message = message.substr(0, room);
  }
  for (char c : message) {
    if (c != '\0') conn.banner += c;
  }
}

// EXT_INFO (RFC 8308): the server's "server-sig-algs" is kept for the
// choice of a signature algorithm. Whatever else it holds, and one that
// does not parse, is passed over: it is never a protocol error.
void handle_ext_info(SshConn &conn, int, uint32_t, void *) {
  if (conn.ext_info_seen >= kMaxExtInfo) return;
  ++conn.ext_info_seen;
  Reader r(conn.incoming_packet);
  uint32_t count = 0;
  if (!r.get_u32(count) || count > kMaxExtensions) return;
  std::string_view sig_algs;
  bool seen = false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, value;
    if (!r.get_string(name) || !r.get_string(value)) return;
    if (name == "server-sig-algs" && value.size() <= kMaxSigAlgsLen) {
      sig_algs = value;
      seen = true;
    }
  }
  if (seen) conn.server_sig_algs.assign(sig_algs);
}

void handle_pwchgreq(SshConn &conn, int, uint32_t, void *ctx) {
  act(conn, *static_cast<AuthContext *>(ctx), auth_after_change_request(conn.password_attempts));
}

void handle_unexpected(SshConn &conn, int, uint32_t, void *) {
  conn_fail(conn, SSH_BAD_AUTH_MESSAGE);
}

// Any other answer to the service request refuses it.
void handle_service_refused(SshConn &conn, int, uint32_t, void *) {
  conn_fail(conn, SSH_AUTH_DENIED);
}

void handle_service_accept(SshConn &conn, int, uint32_t, void *ctx) {
  static_cast<AuthContext *>(ctx)->accepted = 1;
  // Old servers send the message without the service name.
  Reader r(conn.incoming_packet);
  std::string_view service;
  if (!r.at_end() && (!r.get_string(service) || !r.at_end())) packet_integrity_error(conn);
}

void install_handlers(SshConn &conn, const AuthContext &auth);

// The server may start a key exchange at any time (RFC 4253 section 9).
// It is the session loop's handler that runs it; the exchange points the
// transport types at itself when it ends, so the login's table is put
// back.
void handle_kexinit(SshConn &conn, int type, uint32_t seq, void *ctx) {
  kex_input_kexinit(conn, type, seq, ctx);
  install_handlers(conn, *static_cast<AuthContext *>(ctx));
}

// install_handlers sets the table for where the run stands: waiting for
// the service, then for the methods' answers. Types 60-79 belong to one
// method each: their slots stay empty until that method is in use, so a
// stray one is a protocol error.
void install_handlers(SshConn &conn, const AuthContext &auth) {
  dispatch_init(conn, auth.accepted ? handle_unexpected : handle_service_refused);
  dispatch_range(conn, kMsgUserauthMethodFirst, kMsgUserauthLast, nullptr);
  dispatch_set(conn, SSH_MSG_KEXINIT, handle_kexinit);
  dispatch_set(conn, SSH_MSG_EXT_INFO, handle_ext_info);
  if (!auth.accepted) {
    dispatch_set(conn, kMsgServiceAccept, handle_service_accept);
    return;
  }
  dispatch_set(conn, kMsgUserauthSuccess, handle_success);
  dispatch_set(conn, kMsgUserauthFailure, handle_failure);
  dispatch_set(conn, kMsgUserauthBanner, handle_banner);
  if (auth.asked != nullptr) {
    dispatch_set(conn, kMsgUserauthPkOk, handle_pk_ok);
  } else if (auth.pending == std::string_view("password")) {
    dispatch_set(conn, kMsgUserauthPasswdChangereq, handle_pwchgreq);
  } else if (auth.pending == std::string_view(kKbdint)) {
    dispatch_set(conn, kMsgUserauthInfoRequest, handle_info_request);
  }
}

}  // namespace

bool userauth_put_none(Buffer &b, std::string_view user) {
  return put_request_head(b, user, "none");
}

bool userauth_put_password(Buffer &b, std::string_view user, std::string_view password,
                           bool change) {
  return put_request_head(b, user, "password") && buffer_put_char(b, change ? 1 : 0) &&
         put_text(b, password) && (!change || put_text(b, password));
}

AuthReply auth_next(const AuthPlan &plan) {
  if (plan.keys_left && listed(plan.methods, "publickey")) return AuthReply::kSendPublickey;
  if (plan.kbdint && listed(plan.methods, kKbdint)) return AuthReply::kSendKbdint;
  if (plan.password && listed(plan.methods, "password")) return AuthReply::kSendPassword;
  return plan.password_sent ? AuthReply::kDenied : AuthReply::kNoMethod;
}

KbdintAnswer kbdint_round(int32_t prompts, bool first_echo, bool password_left, bool prompter,
                          int rounds) {
  if (rounds >= kMaxKbdintRounds || prompts < 0 || prompts > kMaxKbdintPrompts)
    return KbdintAnswer::kGiveUp;
  if (prompts == 0) return KbdintAnswer::kEmpty;
  if (prompts == 1 && !first_echo && password_left) return KbdintAnswer::kPassword;
  return prompter ? KbdintAnswer::kHost : KbdintAnswer::kGiveUp;
}

void login_deadline_skip(NetDeadline &deadline, uint32_t since) {
  if (!deadline.is_set()) return;
  const uint32_t spent = tick_count() - since;
  const uint32_t room = static_cast<uint32_t>(INT32_MAX - deadline.ms);
  deadline.ms += static_cast<int32_t>(std::min(spent, room));
}

const char *auth_rsa_algorithm(std::string_view server_sig_algs) {
  if (server_sig_algs.empty()) return "ssh-rsa";
  for (const char *name : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}) {
    if (listed(server_sig_algs, name)) return name;
  }
  return nullptr;
}

namespace {

bool put_bytes(Buffer &b, const Bytes &bytes) {
  return buffer_put_string(b, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool put_publickey_body(Buffer &b, std::string_view user, bool with_signature,
                        std::string_view algorithm, const Bytes &blob) {
  return put_request_head(b, user, "publickey") && buffer_put_char(b, with_signature ? 1 : 0) &&
         put_text(b, algorithm) && put_bytes(b, blob);
}

}  // namespace

bool userauth_put_publickey(Buffer &b, std::string_view user, std::string_view algorithm,
                            const Bytes &blob, const Bytes &signature) {
  return put_publickey_body(b, user, !signature.empty(), algorithm, blob) &&
         (signature.empty() || put_bytes(b, signature));
}

bool userauth_signed_data(Buffer &b, const Bytes &session_id, std::string_view user,
                          std::string_view algorithm, const Bytes &blob) {
  return !session_id.empty() && put_bytes(b, session_id) &&
         buffer_put_char(b, kMsgUserauthRequest) &&
         put_publickey_body(b, user, true, algorithm, blob);
}

AuthReply auth_after_change_request(int8_t attempts) {
  return attempts < kMaxPasswordAttempts ? AuthReply::kSendPasswordChange : AuthReply::kDenied;
}

int ssh_userauth2(SshConn &conn, const char *user) {
  AuthContext auth;
  auth.user = user != nullptr ? user : "";
  auth.password = conn.password;
  packet_start(conn, kMsgServiceRequest);
  buffer_put_cstring(conn.outgoing_packet, "ssh-userauth");
  packet_send(conn);
  // A read that failed keeps the transport's code (a time-out or a Break
  // must not be reported as a refusal).
  install_handlers(conn, auth);
  if (conn.error_code == 0) dispatch_run(conn, 0, &auth.accepted, &auth);
  if (!auth.accepted) {
    conn_fail(conn, SSH_AUTH_DENIED);
    conn.auth_known.store(true);
    return 1;
  }
  send_none(conn, auth);
  install_handlers(conn, auth);
  if (conn.error_code == 0) dispatch_run(conn, 0, &auth.success, &auth);
  if (conn.error_code == SSH_ABNORMAL_DISCONNECT && too_many_failures(conn))
    conn.error_code.store(SSH_TOO_MANY_AUTH_FAILURES);
  dispatch_range(conn, kMsgUserauthRequest, kMsgUserauthLast, nullptr);
  conn.auth_known.store(true);
  return conn.error_code != 0 ? 3 : 0;
}

const std::string *ssh_auth_methods(const SshConn &conn) {
  return conn.auth_known.load() ? &conn.auth_methods : nullptr;
}

const std::string *ssh_auth_offered(const SshConn &conn) {
  return conn.auth_known.load() ? &conn.auth_offered : nullptr;
}

const std::string *ssh_auth_banner(const SshConn &conn) {
  return conn.auth_known.load() ? &conn.banner : nullptr;
}
