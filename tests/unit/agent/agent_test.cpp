// The agent client against OpenSSH's own ssh-agent (keys made by ssh-keygen
// and loaded with ssh-add at test time), and against a scripted agent on a
// Unix listener for the faults a real agent does not produce.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ssh/buffer.h"
#include "Ssh/key.h"
#include "Ssh/signature.h"
#include "peers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Wire encodings of the scripted agent's replies.
std::string be32(uint32_t v) {
  uint8_t p[4];
  put_be32(p, v);
  return std::string(reinterpret_cast<char *>(p), 4);
}
std::string str(std::string_view s) { return be32(static_cast<uint32_t>(s.size())) + std::string(s); }
// An agent message has the same shape as a string: a length, then the body, whose first byte is
// the message type. message(byte(SSH_AGENT_FAILURE)) is thus five bytes, a length of 1 and the
// type.
std::string message(std::string_view body) { return be32(static_cast<uint32_t>(body.size())) + std::string(body); }
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// An Ed25519 blob of a given public value (any 32 bytes are one).
std::string ed25519_blob(char fill) { return str("ssh-ed25519") + str(std::string(32, fill)); }

// blob_of_pub decodes the key of a .pub line ("type base64 comment").
std::string blob_of_pub(const std::string &line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {};
  // Base64 decodes to fewer bytes than it has characters, so a buffer as long as the line is
  // enough; the decoded length trims the surplus below.
  std::string area(line.size(), '\0');
  const int32_t n = uudecode(line.c_str() + space + 1, reinterpret_cast<uint8_t *>(area.data()),
                             static_cast<uint32_t>(area.size()));
  // A decoding error is negative and has to be caught before the cast to size_t, which would turn
  // it into a huge length and return the whole padded buffer.
  return n < 0 ? std::string() : area.substr(0, static_cast<size_t>(n));
}

// Checks a signature without the agent, with a key rebuilt from the public blob. A blob that gives
// no key counts as not verified, and a result other than 1 is no pass, so an error code is not
// taken for success.
bool verifies(const std::string &blob, const Bytes &sig, const std::string &data) {
  KeyPtr key = key_from_blob(reinterpret_cast<const uint8_t *>(blob.data()),
                             static_cast<uint32_t>(blob.size()));
  return key && key_verify(nullptr, key.get(), sig.data(), static_cast<uint32_t>(sig.size()),
                           reinterpret_cast<const uint8_t *>(data.data()),
                           static_cast<uint32_t>(data.size())) == 1;
}

std::string signature_name(const Bytes &sig) {
  Reader in(sig.data(), sig.size());
  std::string_view name;
  return in.get_string(name) ? std::string(name) : std::string();
}

// RealAgent runs `ssh-agent -a SOCK -D` in the foreground on a socket in a
// folder of its own and loads keys into it with ssh-add.
class RealAgent {
 public:
  // A constructor cannot return a failure, so ok_ stays false on the early returns and the tests
  // assert ok() before they go on. The -D option keeps ssh-agent out of the background, so
  // process_ is the agent itself and stopping it ends the agent.
  RealAgent() : socket_(dir_.file("agent.sock")) {
    const std::string agent = peers::require_program("ssh-agent", "openssh-client");
    if (agent.empty()) return;
    if (!process_.start({agent, "-a", socket_, "-D"})) return;
    // The socket appears some time after the process starts, so a connect is tried every 20 ms.
    // The loop gives up at the deadline, or sooner when the process has ended and nothing will
    // listen any more.
    const auto until = steady_clock::now() + peers::kStartTimeout;
    AgentClient probe;
    while (probe.connect(socket_.c_str()) != AgentResult::ok) {
      if (steady_clock::now() > until || !process_.running()) {
        ADD_FAILURE() << "ssh-agent did not listen on " << socket_ << ": " << process_.describe();
        return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const std::string &socket() const { return socket_; }
  peers::Process &process() { return process_; }

  // run runs an OpenSSH tool with SSH_AUTH_SOCK pointing here and returns
  // its standard output, failing the test when it fails.
  std::string run(const std::string &tool, const std::string &args) {
    const std::string program = peers::require_program(tool, "openssh-client");
    const std::string out = dir_.file("out");
    const std::string command =
        "SSH_AUTH_SOCK=" + socket_ + " " + program + " " + args + " </dev/null >" + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return peers::read_file(out);
  }

 private:
  // Members are built in this order and destroyed in reverse: the folder has to exist before
  // socket_ is derived from it, and it outlives process_, whose socket lies inside it.
  peers::TempDir dir_;
  std::string socket_;
  peers::Process process_;
  bool ok_ = false;
};

struct KeyKind {
  std::string file;
  std::string keygen;                   // ssh-keygen's type arguments
  std::vector<std::string> algorithms;  // what it signs as
};

const std::vector<KeyKind> &kinds() {
  static const std::vector<KeyKind> all = {
      {"id_ed25519", "-t ed25519", {"ssh-ed25519"}},
      {"id_ecdsa256", "-t ecdsa -b 256", {"ecdsa-sha2-nistp256"}},
      {"id_ecdsa384", "-t ecdsa -b 384", {"ecdsa-sha2-nistp384"}},
      {"id_ecdsa521", "-t ecdsa -b 521", {"ecdsa-sha2-nistp521"}},
      {"id_rsa", "-t rsa -b 2048", {"rsa-sha2-256", "rsa-sha2-512"}},
  };
  return all;
}

class RealAgentTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite and kept in static members, since gtest builds a new
  // fixture object for every test. The agent is a plain member, so a test may kill its own without
  // harm to the next.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<peers::TempDir>();
    const std::string keygen = peers::require_program("ssh-keygen", "openssh-client");
    ASSERT_FALSE(keygen.empty());
    // The empty passphrase (-N '') lets ssh-add load the key without a prompt, and -C sets the
    // comment that the listing test expects back, such as agent-test-id_rsa.
    auto generate = [&](const std::string &file, const std::string &type) {
      const std::string command = keygen + " -q -N '' " + type + " -C agent-test-" + file +
                                  " -f " + keys_->file(file) + " </dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    for (const KeyKind &kind : kinds()) {
      generate(kind.file, kind.keygen);
      blobs_[kind.file] = blob_of_pub(peers::read_file(keys_->file(kind.file + ".pub")));
    }
    // A certificate beside the Ed25519 key: ssh-add loads it with the key.
    generate("ca", "-t ed25519");
    // Signing id_ed25519.pub with the CA key writes id_ed25519-cert.pub next to it, the name
    // ssh-add looks for when it loads id_ed25519. Both key pairs have to exist first.
    const std::string sign = keygen + " -q -s " + keys_->file("ca") + " -I agent-test -n tester " +
                             keys_->file("id_ed25519.pub") + " </dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0) << sign;
    cert_blob_ = blob_of_pub(peers::read_file(keys_->file("id_ed25519-cert.pub")));
    ASSERT_FALSE(cert_blob_.empty());
  }
  static void TearDownTestSuite() { keys_.reset(); }

  void SetUp() override {
    // A SIGPIPE would end the test program: the client must never raise it.
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(agent_.ok());
    std::string args = "-q";
    for (const KeyKind &kind : kinds()) {
      args += ' ';
      args += keys_->file(kind.file);
    }
    agent_.run("ssh-add", args);
    // This listing proves that the agent holds the certificate. Without it, the test that the
    // client skips certificates would pass even when ssh-add had loaded none.
    ASSERT_NE(agent_.run("ssh-add", "-L").find("ssh-ed25519-cert-v01@openssh.com"), std::string::npos)
        << "the certificate is in the agent";
    ASSERT_EQ(client_.connect(agent_.socket().c_str()), AgentResult::ok);
  }

  static std::unique_ptr<peers::TempDir> keys_;
  static std::map<std::string, std::string> blobs_;  // file -> the blob of its .pub
  static std::string cert_blob_;
  RealAgent agent_;
  AgentClient client_;
};

std::unique_ptr<peers::TempDir> RealAgentTest::keys_;
std::map<std::string, std::string> RealAgentTest::blobs_;
std::string RealAgentTest::cert_blob_;

TEST_F(RealAgentTest, ListsTheKeysOfThePubFilesAndSkipsTheCertificate) {
  std::vector<AgentIdentity> ids;
  ASSERT_EQ(client_.identities(ids), AgentResult::ok);
  // Keying by blob folds repeats together, so equal sizes of map and list mean that no key came
  // twice.
  std::map<std::string, std::string> listed;  // blob -> comment
  for (const AgentIdentity &id : ids) listed[as_text(id.blob)] = id.comment;
  EXPECT_EQ(listed.size(), ids.size()) << "each key once";
  // SetUp saw the certificate in the agent, so its absence here is the client's filtering: six
  // identities in the agent become five in the list.
  EXPECT_EQ(listed.count(cert_blob_), 0u);
  ASSERT_EQ(listed.size(), kinds().size());
  for (const KeyKind &kind : kinds()) {
    const std::string &blob = blobs_.at(kind.file);
    ASSERT_EQ(listed.count(blob), 1u) << kind.file;
    EXPECT_EQ(listed[blob], "agent-test-" + kind.file);
  }
  for (const AgentIdentity &id : ids) {
    Reader in(id.blob.data(), id.blob.size());
    std::string_view name;
    ASSERT_TRUE(in.get_string(name));
    EXPECT_EQ(id.type, key_type_from_name(name));
  }
}

TEST_F(RealAgentTest, EachKeySignsAsAskedAndTheSignatureVerifies) {
  const std::string data = peers::random_bytes(96, 18);
  for (const KeyKind &kind : kinds()) {
    const std::string &blob = blobs_.at(kind.file);
    for (const std::string &algorithm : kind.algorithms) {
      SCOPED_TRACE(kind.file + " as " + algorithm);
      Bytes sig;
      ASSERT_EQ(client_.sign(blob, algorithm, reinterpret_cast<const uint8_t *>(data.data()),
                             static_cast<uint32_t>(data.size()), sig),
                AgentResult::ok);
      EXPECT_EQ(signature_name(sig), algorithm);
      EXPECT_TRUE(verifies(blob, sig, data));
      // The counter-check: one extra byte must break the signature, or the check above would prove
      // nothing.
      EXPECT_FALSE(verifies(blob, sig, data + "x"));
    }
  }
}

// Refused is an answer about one request, failed is a broken connection. After refusals from the
// agent and from the client itself, the last sign runs on the same connection, which works only if
// requests and replies are still in step.
TEST_F(RealAgentTest, RefusalsLeaveTheConnectionUsable) {
  const uint8_t data[] = {1, 2, 3};
  Bytes sig;
  // A key the agent does not hold: the agent answers SSH_AGENT_FAILURE.
  EXPECT_EQ(client_.sign(ed25519_blob('\x42'), "ssh-ed25519", data, sizeof data, sig),
            AgentResult::refused);
  // An algorithm the key does not sign: refused before anything is sent.
  EXPECT_EQ(client_.sign(blobs_.at("id_ed25519"), "rsa-sha2-256", data, sizeof data, sig),
            AgentResult::refused);
  EXPECT_EQ(client_.sign(blobs_.at("id_rsa"), "ssh-ed25519", data, sizeof data, sig),
            AgentResult::refused);
  EXPECT_TRUE(sig.empty());
  EXPECT_TRUE(client_.connected());
  ASSERT_EQ(client_.sign(blobs_.at("id_ed25519"), "ssh-ed25519", data, sizeof data, sig),
            AgentResult::ok);
}

// The order of calls matters. The first listing proves that the connection works and fills ids;
// after the kill the sign finds the connection dead and drops it, and the second listing fails on
// the unconnected client and has to empty ids. SetUp put SIGPIPE back to its default, so a write
// that raised it would end the program.
TEST_F(RealAgentTest, AnAgentKilledMidSessionFailsAtOnceWithoutSigpipe) {
  std::vector<AgentIdentity> ids;
  ASSERT_EQ(client_.identities(ids), AgentResult::ok);
  ASSERT_TRUE(agent_.process().stop().has_value());
  const uint8_t data[] = {1, 2, 3};
  Bytes sig;
  const auto start = steady_clock::now();
  EXPECT_EQ(client_.sign(blobs_.at("id_ed25519"), "ssh-ed25519", data, sizeof data, sig),
            AgentResult::failed);
  EXPECT_FALSE(client_.connected());
  EXPECT_EQ(client_.identities(ids), AgentResult::failed);
  EXPECT_TRUE(ids.empty());
  EXPECT_LT(steady_clock::now() - start, milliseconds(kAgentTimeout / 2)) << "no wait for a dead agent";
  // It has taken its socket away: nothing to connect to any more.
  EXPECT_EQ(client_.connect(agent_.socket().c_str()), AgentResult::no_agent);
}

// AuthSock sets $SSH_AUTH_SOCK (nullptr: unsets it) for its lifetime.
class AuthSock {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may not survive setenv or unsetenv.
  explicit AuthSock(const char *value) {
    const char *old = std::getenv("SSH_AUTH_SOCK");
    if (old != nullptr) saved_ = old;
    if (value != nullptr) {
      ::setenv("SSH_AUTH_SOCK", value, 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  ~AuthSock() {
    if (saved_) {
      ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  AuthSock(const AuthSock &) = delete;
  AuthSock &operator=(const AuthSock &) = delete;

 private:
  // Empty means that the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> saved_;
};

TEST(AgentConnect, PathsWithoutAnAgent) {
  peers::TempDir dir;
  // A socket file nobody listens on any more.
  const std::string stale = dir.file("stale.sock");
  {
    // bind creates the socket file and close does not remove it, so the path stays behind without
    // a listener and the kernel refuses a connect to it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
  }
  const std::string plain = dir.write_file("plain", "not a socket");
  // On Linux sun_path has 108 bytes, so the longest path that fits with its NUL has 107
  // characters. A slash in front makes 108, the first length that does not fit; at 107 the path is
  // valid and there is simply no such file.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'a');
  struct Row {
    const char *what;
    std::string path;
  } rows[] = {
      {"missing", dir.file("missing.sock")},
      {"empty", ""},
      {"stale socket", stale},
      {"regular file", plain},
      {"folder", dir.path()},
      // One past what sun_path holds with its NUL: never cut to fit.
      {"too long", dir.path() + "/" + std::string(sizeof(sockaddr_un::sun_path), 'a')},
      {"too long by one", "/" + longest},
      {"longest, missing", longest},
  };
  for (const Row &row : rows) {
    AgentClient client;
    EXPECT_EQ(client.connect(row.path.c_str()), AgentResult::no_agent) << row.what;
    EXPECT_FALSE(client.connected()) << row.what;
  }
  // NULL is $SSH_AUTH_SOCK, and no agent when it is not set.
  AgentClient client;
  {
    // The scope ends this guard before the next one starts, so the next one saves the real value
    // of the variable.
    const AuthSock unset(nullptr);
    EXPECT_EQ(client.connect(nullptr), AgentResult::no_agent);
  }
  const AuthSock missing(dir.file("missing.sock").c_str());
  EXPECT_EQ(client.connect(nullptr), AgentResult::no_agent);
}

TEST(AgentConnect, NullMeansSshAuthSock) {
  RealAgent agent;
  ASSERT_TRUE(agent.ok());
  const AuthSock set(agent.socket().c_str());
  AgentClient client;
  EXPECT_EQ(client.connect(nullptr), AgentResult::ok);
  std::vector<AgentIdentity> ids;
  EXPECT_EQ(client.identities(ids), AgentResult::ok);
  // The agent was started without keys, so ok with an empty list is right: holding nothing is not
  // a refusal.
  EXPECT_TRUE(ids.empty());
}

// FakeAgent listens on a Unix socket; the client's connect completes in its
// listen queue, after which accept() takes it and the script's bytes are
// written before the client asks, so no thread is needed.
class FakeAgent {
 public:
  // After listen the kernel completes connections by itself, so a client can connect before accept
  // is called. The checks are EXPECT because gtest's fatal assertions cannot be used in a
  // constructor.
  explicit FakeAgent(int backlog = 4) : path_(dir_.file("fake.sock")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, backlog), 0);
  }
  ~FakeAgent() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  const std::string &path() const { return path_; }
  // The client has to be connected before this is called, or accept would block the test's one
  // thread. The replies are short enough for the socket buffer, so a single send takes them whole
  // with nobody reading yet.
  void accept_and_write(std::string_view bytes) {
    conn_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(conn_, 0);
    ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Shutting the write side gives the client end of stream after the bytes already sent, while its
  // own request can still be written without an error.
  void end_stream() { ::shutdown(conn_, SHUT_WR); }

 private:
  peers::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

// The blob is the name, the exponent and the modulus. The exponent 01 00 01 is 65537 and needs its
// length given, as it holds a zero byte. The modulus is 256 bytes (2048 bits) with a zero byte in
// front, because 0xc5 has its top bit set and would otherwise read as a negative number.
const std::string kRsaBlob = str("ssh-rsa") + str(std::string("\x01\x00\x01", 3)) +
                             str(std::string(1, '\0') + std::string(256, '\xc5'));

TEST(FakeAgentTest, BadAndMissingAnswers) {
  enum Op { kList, kSign };
  struct Row {
    const char *what;
    Op op;
    std::string reply;
    bool end;    // the agent ends its stream after the reply
    int32_t timeout_ms;
    AgentResult result;
  };
  // The reply carries the signature blob as one string, with the name and the signature bytes as
  // strings inside it. The 256 bytes match the modulus length but sign nothing, so the ok row
  // shows that the client checks the form and does not verify.
  const std::string good_sig = str(str("rsa-sha2-512") + str(std::string(256, '\x11')));
  const std::string ok_list = byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(1) + str(kRsaBlob) + str("c");
  const std::string ok_sign = byte(SSH_AGENT_SIGN_RESPONSE) + good_sig;
  // With the long time-out, a row has to end within half of it, so a client that waited for more
  // bytes would fail the row. The short one is for agents that fall silent with the stream still
  // open.
  const int32_t kLong = 30000, kShort = 300;
  // Refused is for a well-formed no and for a signature under another algorithm than the one asked
  // for; broken framing or a wrong message type is failed. The length 0x7fffffff has to be turned
  // down from its four bytes alone, as the stream stays open and nothing follows. Cutting at 20
  // leaves the length and 16 body bytes before the end of the stream.
  const Row rows[] = {
      {"answer", kList, message(ok_list), false, kLong, AgentResult::ok},
      {"signature", kSign, message(ok_sign), false, kLong, AgentResult::ok},
      {"list refused", kList, message(byte(SSH_AGENT_FAILURE)), false, kLong, AgentResult::refused},
      {"sign refused", kSign, message(byte(SSH_AGENT_FAILURE)), false, kLong, AgentResult::refused},
      {"old agent signs ssh-rsa", kSign,
       message(byte(SSH_AGENT_SIGN_RESPONSE) + str(str("ssh-rsa") + str(std::string(256, '\x11')))),
       false, kLong, AgentResult::refused},
      {"over-long message", kList, be32(kAgentMaxMessage + 1) + ok_list, false, kLong,
       AgentResult::failed},
      {"over-long signature", kSign, be32(0x7fffffff), false, kLong, AgentResult::failed},
      {"empty message", kList, be32(0), false, kLong, AgentResult::failed},
      {"truncated answer", kList, message(ok_list).substr(0, 20), true, kLong, AgentResult::failed},
      {"truncated signature", kSign, message(ok_sign).substr(0, 30), true, kLong,
       AgentResult::failed},
      {"truncated length", kSign, std::string(2, '\0'), true, kLong, AgentResult::failed},
      {"gone before answering", kList, "", true, kLong, AgentResult::failed},
      {"answer of another type", kList, message(ok_sign), false, kLong, AgentResult::failed},
      {"signature of another type", kSign, message(ok_list), false, kLong, AgentResult::failed},
      {"refusal with a body", kSign, message(byte(SSH_AGENT_FAILURE) + "x"), false, kLong,
       AgentResult::failed},
      {"bytes after the signature", kSign, message(ok_sign + "x"), false, kLong,
       AgentResult::failed},
      {"never answers", kList, "", false, kShort, AgentResult::failed},
      {"never answers a signature", kSign, "", false, kShort, AgentResult::failed},
      {"stops mid-message", kSign, message(ok_sign).substr(0, 30), false, kShort,
       AgentResult::failed},
  };
  const uint8_t data[] = {9, 8, 7};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    FakeAgent fake;
    AgentClient client;
    // The order is fixed: connect enters the listen queue, accept takes the connection, the reply
    // is written, and then the client asks and finds it waiting. The time-out given here also
    // governs the later call.
    ASSERT_EQ(client.connect(fake.path().c_str(), row.timeout_ms), AgentResult::ok);
    fake.accept_and_write(row.reply);
    if (row.end) fake.end_stream();
    const auto start = steady_clock::now();
    std::vector<AgentIdentity> ids;
    Bytes sig;
    const AgentResult result =
        row.op == kList ? client.identities(ids)
                        : client.sign(kRsaBlob, "rsa-sha2-512", data, sizeof data, sig);
    const auto spent = steady_clock::now() - start;
    EXPECT_EQ(result, row.result);
    // A failed call drops the connection, since after a bad or partial message the start of the
    // next reply is unknown. A refusal leaves it open.
    EXPECT_EQ(client.connected(), result != AgentResult::failed);
    // A row uses just one of ids and sig, so both being empty means that nothing was handed over,
    // which has to hold for every result but ok.
    EXPECT_EQ(ids.empty() && sig.empty(), result != AgentResult::ok);
    // Each ends by itself, the silent ones at their own time-out; generous
    // slack for a loaded machine.
    EXPECT_LT(spent, milliseconds(row.timeout_ms == kShort ? 10000 : kLong / 2));
    // The lower limit shows that a silent agent is really waited for: 300 ms less 50 of slack
    // gives 250.
    if (row.timeout_ms == kShort) {
      EXPECT_GE(spent, milliseconds(kShort - 50));
    }
  }
}

TEST(FakeAgentTest, TheOuterDeadlineShortensAnOperation) {
  FakeAgent fake;
  AgentClient client;
  ASSERT_EQ(client.connect(fake.path().c_str(), 60000), AgentResult::ok);
  fake.accept_and_write("");
  std::vector<AgentIdentity> ids;
  const auto start = steady_clock::now();
  // Two limits apply, the 60 s from connect and this deadline 300 ms from now, and the nearer one
  // has to win. The 10 s bound below lies between them, so it tells which one ended the call.
  EXPECT_EQ(client.identities(ids, NetDeadline::after(300)), AgentResult::failed);
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
}

TEST(FakeAgentTest, AnAgentThatTakesNoConnectionsFailsAtTheTimeOut) {
  FakeAgent fake(0);  // one connection fits in its listen queue, and it never accepts
  AgentClient first, second;
  // The first client takes the one place in the queue, so the second has to wait. As a listener
  // exists at the path, the outcome is failed after the time-out and not no_agent.
  ASSERT_EQ(first.connect(fake.path().c_str()), AgentResult::ok);
  const auto start = steady_clock::now();
  EXPECT_EQ(second.connect(fake.path().c_str(), 300), AgentResult::failed);
  const auto spent = steady_clock::now() - start;
  EXPECT_GE(spent, milliseconds(250));
  EXPECT_LT(spent, milliseconds(10000));
  EXPECT_FALSE(second.connected());
}

// Parsing alone: what a listing keeps.
std::vector<AgentIdentity> parse_list(const std::string &body, AgentResult expect) {
  std::vector<AgentIdentity> ids;
  EXPECT_EQ(agent_parse_identities(reinterpret_cast<const uint8_t *>(body.data()), body.size(), ids),
            expect);
  return ids;
}

TEST(AgentParse, OnlyUsableKeysAreKeptOnce) {
  const std::string cert = str("ssh-ed25519-cert-v01@openssh.com") + str(std::string(32, 'c'));
  const std::string sk = str("sk-ssh-ed25519@openssh.com") + str(std::string(32, 's')) + str("ssh:");
  const std::string short_ed = str("ssh-ed25519") + str(std::string(31, 'e'));
  const std::string unknown = str("ssh-foo") + str("x");
  // An entry is the key blob as a string, then the comment as a string. Of these eight, the first
  // Ed25519 key and the RSA key are kept; the others are passed over without failing the listing,
  // so an unusable key does not hide the usable ones. The repeated key keeps its earlier comment.
  const std::string entries[] = {
      str(cert) + str("cert"),        str(ed25519_blob('a')) + str("first"),
      str(sk) + str("sk"),            str(short_ed) + str("short"),
      str(unknown) + str("unknown"),  str("") + str("empty"),
      str(ed25519_blob('a')) + str("again"), str(kRsaBlob) + str("rsa"),
  };
  std::string body = byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(static_cast<uint32_t>(std::size(entries)));
  for (const std::string &e : entries) body += e;
  const std::vector<AgentIdentity> ids = parse_list(body, AgentResult::ok);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(as_text(ids[0].blob), ed25519_blob('a'));
  EXPECT_EQ(ids[0].comment, "first");
  EXPECT_EQ(ids[0].type, KEY_ED25519);
  EXPECT_EQ(as_text(ids[1].blob), kRsaBlob);
  EXPECT_EQ(ids[1].type, KEY_RSA);
}

TEST(AgentParse, CountsAndCommentsAreBounded) {
  // More keys than kept: the first kAgentMaxKeys usable ones, in order.
  std::string body = byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(150);
  // The 150 keys differ in their last byte, which is the loop counter, so that byte tells a key's
  // place in the message. Counting from 0, the last one kept has to end in kAgentMaxKeys - 1.
  for (int i = 0; i < 150; ++i) {
    body += str(str("ssh-ed25519") + str(std::string(31, 'k') + static_cast<char>(i))) + str("");
  }
  const std::vector<AgentIdentity> ids = parse_list(body, AgentResult::ok);
  ASSERT_EQ(ids.size(), kAgentMaxKeys);
  EXPECT_EQ(static_cast<uint8_t>(ids.back().blob.back()), kAgentMaxKeys - 1);

  // A count the message cannot hold, and a key short of its comment.
  parse_list(byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(2) + str(ed25519_blob('a')) + str(""),
             AgentResult::failed);
  parse_list(byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(0xffffffff), AgentResult::failed);
  parse_list(byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(1) + str(ed25519_blob('a')),
             AgentResult::failed);
  // A count of zero is a valid empty listing, while an empty body lacks even the type byte and
  // fails.
  parse_list(byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(0), AgentResult::ok);
  parse_list("", AgentResult::failed);

  // A long comment is cut, never inside a UTF-8 sequence.
  std::string comment(kAgentMaxComment - 1, 'x');
  // The bytes c3 a9 are one character that straddles the limit. A plain cut at kAgentMaxComment
  // would keep c3 and lose a9, so the cut moves back one byte and the result is one shorter than
  // the limit.
  comment += "\xc3\xa9 and more";
  const std::vector<AgentIdentity> one = parse_list(
      byte(SSH_AGENT_IDENTITIES_ANSWER) + be32(1) + str(ed25519_blob('a')) + str(comment),
      AgentResult::ok);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].comment, std::string(kAgentMaxComment - 1, 'x'));
}

TEST(AgentParse, SignFlagsFollowTheAlgorithm) {
  // The ECDSA and certificate rows hold a name and no key data, so the choice rests on the name at
  // the head of the blob. One RSA key serves several hashes, which is why its requests need flags;
  // a certificate name does not fit even itself.
  struct Row {
    std::string blob;
    const char *algorithm;
    bool fits;
    uint32_t flags;
  } rows[] = {
      {kRsaBlob, "rsa-sha2-512", true, SSH_AGENT_RSA_SHA2_512},
      {kRsaBlob, "rsa-sha2-256", true, SSH_AGENT_RSA_SHA2_256},
      {kRsaBlob, "ssh-rsa", true, 0},
      {kRsaBlob, "ssh-ed25519", false, 0},
      {ed25519_blob('a'), "ssh-ed25519", true, 0},
      {ed25519_blob('a'), "rsa-sha2-256", false, 0},
      {str("ecdsa-sha2-nistp256"), "ecdsa-sha2-nistp256", true, 0},
      {str("ecdsa-sha2-nistp256"), "ecdsa-sha2-nistp384", false, 0},
      {str("ssh-ed25519-cert-v01@openssh.com"), "ssh-ed25519-cert-v01@openssh.com", false, 0},
      {"", "ssh-rsa", false, 0},
  };
  for (const Row &row : rows) {
    // 99 is none of the expected values, so a call that reports a fit without setting flags is
    // noticed.
    uint32_t flags = 99;
    EXPECT_EQ(agent_sign_flags(row.blob, row.algorithm, flags), row.fits) << row.algorithm;
    if (row.fits) {
      EXPECT_EQ(flags, row.flags) << row.algorithm;
    }
  }
}

}  // namespace
