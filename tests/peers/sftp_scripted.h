// sftp_scripted.h: an SSH server whose SFTP subsystem is scripted byte by
// byte, for the faults real SFTP servers do not produce (short data, foreign
// reply ids, over-long messages, silence, odd framing, long handles).
//
// It runs tests/peers/sftp_scripted_server.py on asyncssh like the other
// Python servers of ssh_peers.h (same account, host keys and start-up), but
// answers the "sftp" subsystem itself: files live below home(), and every
// channel data message the client sent, every request it parsed and every
// reply it wrote is logged, for the test to read back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_peers.h"

namespace peers {

struct SftpScriptedOptions {
  SshAccount account;
  // One of the script's scenarios, with its argument after a colon:
  // "plain"; "short:P,Q" (a READ whose range holds offset P or Q past its
  // start is answered up to that offset only); "foreign:N" (the first
  // REMOVE gets a STATUS 3 under its id plus N before the real answer);
  // "oversize:N" (REALPATH gets a NAME whose length word is N); "silent"
  // (nothing answered after the VERSION); "refuse" (the subsystem request
  // is refused); "status:N" (REMOVE answered with status N); "pair" (replies
  // written two at a time); "split3" (each reply written in three pieces);
  // "handle:N" (handles of N bytes); "refusewrite:N" (a WRITE whose data
  // reaches past offset N gets status 4); "stall:N" (nothing answered
  // once N READs were); "lateversion:N" (the VERSION comes N ms late).
  // FSETSTAT and SETSTAT apply a size, permissions and times.
  std::string scenario = "plain";
  // The version the VERSION reply announces.
  uint32_t version = 3;
  // The maximum packet of the server's side of the channel.
  uint32_t max_packet = 32768;
};

// SftpRequest is one SFTP request as the server parsed it.
struct SftpRequest {
  uint32_t type = 0;
  uint32_t id = 0;
  // The message length without its length word.
  uint32_t length = 0;
  // The number of channel data messages the request arrived in.
  uint32_t chunks = 0;
  // Per type: "offset" and "length" (READ, WRITE: the data length),
  // "handle" (its length), "pflags", "cut" (the bytes a short READ got).
  std::map<std::string, int64_t, std::less<>> fields;
  // Flags without a value: "bad-handle" (the handle was not one the
  // server gave out), "malformed".
  std::vector<std::string> marks;

  int64_t field(std::string_view name, int64_t otherwise = -1) const;
  bool marked(std::string_view mark) const;
};

// SftpReply is one reply as the server queued it.
struct SftpReply {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

class SftpScriptedServer : public PythonSshServer {
 public:
  explicit SftpScriptedServer(SftpScriptedOptions options = {});

  // Each of these reads the log as it is at the time of the call; the
  // server appends to it as the session goes on.

  // channel_data returns the data lengths of the client's channel data
  // messages on the subsystem channel (INIT included).
  std::vector<uint32_t> channel_data() const;
  std::vector<SftpRequest> requests() const;
  std::vector<SftpReply> replies() const;
  // writes returns the sizes of the server's writes to the channel; a
  // write is one channel data message unless it is larger than the
  // client's maximum packet or window.
  std::vector<uint32_t> writes() const;
  // init_version is the version of the client's INIT, or -1 before one.
  int64_t init_version() const;
  // subsystem is "accepted" or "refused" once the client asked for one.
  std::string subsystem() const;
  // log_text is the whole log, for failure messages.
  std::string log_text() const;
  // home_file returns the contents of the file |name| below home(), empty
  // when there is none.
  std::string home_file(std::string_view name) const;

 private:
  std::string log_path_;
};

}  // namespace peers
