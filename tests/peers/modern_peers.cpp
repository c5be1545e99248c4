/*
 * Creates ECDSA host keys by running ssh-keygen and starts a scripted asyncssh server. For a key,
 * one run writes the pair and a second lists the public half, whose output supplies the
 * fingerprint. Each failed step is recorded as a test failure and returned as nullopt.
 */
#include "modern_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace peers {

namespace {

// ssh-keygen on a loaded machine.
constexpr std::chrono::seconds kToolTimeout{60};

// Runs a tool to its end and returns its stdout; a timeout, a signal or a nonzero exit all give
// nullopt.
std::optional<std::string> run(const std::vector<std::string> &argv) {
  Process p;
  if (!p.start(argv)) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return std::nullopt;
  }
  std::optional<int> status = p.wait_exit(kToolTimeout);
  if (!status || *status != 0) {
    ADD_FAILURE() << "helper failed: " << p.describe();
    return std::nullopt;
  }
  return p.stdout_text();
}

}  // namespace

std::optional<HostKeyFile> make_ecdsa_host_key(const std::string &folder, int bits) {
  std::string keygen = require_program("ssh-keygen", "openssh-client");
  if (keygen.empty()) return std::nullopt;
  HostKeyFile out;
  out.path = folder + "/host_ecdsa_" + std::to_string(bits);
  if (!run({keygen, "-q", "-t", "ecdsa", "-b", std::to_string(bits), "-N", "", "-C", "brisklink-test", "-f",
            out.path}))
    return std::nullopt;
  // "BITS SHA256:... COMMENT (TYPE)"
  std::optional<std::string> listed = run({keygen, "-lf", out.path + ".pub"});
  if (!listed) return std::nullopt;
  std::istringstream fields(*listed);
  std::string size;
  // Only the first two words matter: "384 SHA256:abc ..." puts "384" in size and "SHA256:abc" in
  // the fingerprint. Output that is too short leaves the fingerprint empty, which the prefix check
  // below rejects.
  fields >> size >> out.key.fingerprint;
  out.key.type = "ecdsa-sha2-nistp" + std::to_string(bits);
  if (!out.key.fingerprint.starts_with("SHA256:")) {
    ADD_FAILURE() << "cannot read the public half of " << out.path << ": " << *listed;
    return std::nullopt;
  }
  return out;
}

AsyncsshIgnoreInKex::AsyncsshIgnoreInKex(const PythonSshOptions &options) : PythonSshServer(options) {
  start_script("asyncssh server with an IGNORE inside the first key exchange", "asyncssh_kex_ignore.py", options);
}

}  // namespace peers
