// compat.cpp: the table of peers with known deviations, matched against the
// software version of the server's identification line.
#include "Ssh/compat.h"

#include "Ssh/conn.h"

namespace {

struct CompatRow {
  const char *patterns;  // comma-separated; the first match wins
  uint32_t flags;
};

// Rows are tried in order, so a specific version must come before the
// wider pattern that would also take it.
constexpr CompatRow kCompatTable[] = {
    {"OpenSSH-2.0*,OpenSSH-2.1*,OpenSSH_2.1*,OpenSSH_2.2*", 0x0020C090},
    {"OpenSSH_2.3.0*", 0x0020D080},
    {"OpenSSH_2.3.*", 0x0020D000},
    {"OpenSSH_2.5.0p1*,OpenSSH_2.5.1p1*", 0x0020D000},
    {"OpenSSH_2.5.0*,OpenSSH_2.5.1*,OpenSSH_2.5.2*", 0x0020C000},
    {"OpenSSH_2.5.3*", 0x00208000},
    {"OpenSSH_2.*,OpenSSH_3.0*,OpenSSH_3.1*", 0x00200000},
    {"Sun_SSH_1.0*", 0x00208000},
    {"OpenSSH*", 0},
    {"*MindTerm*", 0},
    {"2.1.0*", 0x00812055},
    {"2.1 *", 0x00812055},
    {"2.0.13*,2.0.14*,2.0.15*,2.0.16*,2.0.17*,2.0.18*,2.0.19*", 0x0093225F},
    {"2.0.11*,2.0.12*", 0x0092227F},
    {"2.0.*", 0x0096227F},
    {"2.2.0*,2.3.0*", 0x00802044},
    {"2.3.*", 0x00802040},
    {"2.4", 0x00000010},
    {"2.*", 0x00800040},
    {"3.0.*", 0x00000040},
    {"3.0 SecureCRT*", 0x00000010},
    {"1.7 SecureFX*", 0x00000010},
    {"1.2.18*,1.2.19*,1.2.20*,1.2.21*,1.2.22*", 0x00000100},
    {"1.3.2*", 0x00000100},
    {"*OSU_0*,OSU_1.0*,OSU_1.1*,OSU_1.2*,OSU_1.3*,OSU_1.4*,OSU_1.5alpha1*,OSU_1.5alpha2*,"
     "OSU_1.5alpha3*",
     0x00000400},
    {"Probe-*", 0x00400000},
    {"*SSH Compatible Server*", 0x00000400},
    {"*SSH_Version_Mapper*", 0x00000800},
};

// The search for a leading-"*" body looks for this many of its first
// characters; every such body in the table is at least this long.
constexpr size_t kAnchorLen = 4;

bool pattern_matches(std::string_view pattern, std::string_view version) {
  bool prefix = pattern.ends_with('*');
  if (prefix) pattern.remove_suffix(1);
  size_t at = 0;
  if (pattern.starts_with('*')) {
    pattern.remove_prefix(1);
    at = version.find(pattern.substr(0, kAnchorLen));
    if (at == std::string_view::npos) return false;
  }
  std::string_view rest = version.substr(at);
  if (!rest.starts_with(pattern)) return false;
  return prefix || rest.size() == pattern.size();
}

bool row_matches(std::string_view patterns, std::string_view version) {
  while (!patterns.empty()) {
    size_t comma = patterns.find(',');
    std::string_view pattern = patterns.substr(0, comma);
    if (pattern.empty()) return false;
    if (pattern_matches(pattern, version)) return true;
    if (comma == std::string_view::npos) break;
    patterns.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

uint32_t compat_flags(std::string_view version) {
  for (const CompatRow &row : kCompatTable) {
    if (row_matches(row.patterns, version)) return row.flags;
  }
  return 0;
}

void compat_from_version(SshConn &conn, std::string_view version) {
  conn.compat = compat_flags(version);
}
