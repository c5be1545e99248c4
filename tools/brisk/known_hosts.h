// known_hosts.h: OpenSSH's lists of known host keys — reading the lines of
// ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts, deciding whether a
// server's key is the one recorded for its name, and recording a new one as
// a hashed line that OpenSSH's ssh reads as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::known_hosts {

// Entry is one usable line of a known-hosts file.
struct Entry {
  enum Marker { kNone, kRevoked, kCertAuthority };
  std::string file;
  int line = 0;  // counted from 1
  Marker marker = kNone;
  std::string hosts;  // the host field: patterns, or one "|1|salt|hash"
  std::string type;   // "ssh-ed25519", "ssh-rsa", ...
  std::string key;    // the public-key blob, decoded
};

// parse reads the lines of |text|, the contents of |file|. Comments, blank
// lines and lines it cannot read (too few fields, a key that is not
// base64, an unknown @marker) are left out.
std::vector<Entry> parse(std::string_view text, const std::string &file);

// load parses the file at |path|; a missing or unreadable file holds no
// entries.
std::vector<Entry> load(const std::string &path);

// host_name is the name a server is recorded under: the host lower-cased,
// as "[host]:port" for a port other than 22.
std::string host_name(std::string_view host, int port);

// matches tells whether the host field |hosts| names |name| (a host_name):
// a hashed "|1|salt|hash" field by its HMAC-SHA1, otherwise a comma list of
// patterns with "*" and "?", where a matching pattern with "!" in front
// rules the line out whatever else matches.
bool matches(std::string_view hosts, std::string_view name);

// Verdict is what the lists say of a server's key.
struct Verdict {
  enum Kind {
    kUnknown,  // no line names the host
    kKnown,    // a line names the host with this key
    kChanged,  // lines name the host, none with this key (|at| is the first)
    kRevoked,  // an @revoked line holds this key (|at|)
  };
  Kind kind = kUnknown;
  const Entry *at = nullptr;  // points into the entries given to check
};

// check judges the key |blob| that the server presented as |name|. A
// revoked key is refused whatever host its line names; @cert-authority
// lines are not used (certificates are not offered).
Verdict check(const std::vector<Entry> &entries, std::string_view name, std::string_view blob);

// known_types returns the key types of the lines that name |name|, in the
// order of the lines, each once.
std::vector<std::string> known_types(const std::vector<Entry> &entries, std::string_view name);

// prefer_known puts the host-key algorithms of |list| (comma-separated)
// that sign with one of |types| first, keeping their order otherwise: a
// server holding several keys then presents the one recorded. "ssh-rsa"
// covers rsa-sha2-512 and rsa-sha2-256, which sign with the same key.
std::string prefer_known(std::string_view list, const std::vector<std::string> &types);

// hashed_line is the line recording |blob| of |type| for |name| with the
// host name hashed under a fresh random salt, ending in a line feed.
std::optional<std::string> hashed_line(std::string_view name, std::string_view type, std::string_view blob);

// append adds |line| to the file at |path|, on a line of its own when the
// file does not end in a line feed. The file is created with mode 0600,
// and its folder with 0700 when that is missing. It returns "" or why not.
std::string append(const std::string &path, const std::string &line);

// base64 codecs of the file's fields (standard alphabet, with padding).
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

}  // namespace brisk::known_hosts
