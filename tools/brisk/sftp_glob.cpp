// Remote and local patterns of brisk's sftp session.
#include "sftp_glob.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "sftp_util.h"

namespace brisk {
namespace {

bool may_be_folder(const RemoteName &n) {
  if (!n.listed || (n.attrs.flags & 0x4) == 0) return true;
  // A link is followed by the next listing; one to a file fails it there.
  return is_dir(n.attrs) || (n.attrs.permissions & S_IFMT) == S_IFLNK;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string resolve(std::string_view cwd, std::string_view path) {
  if (path.empty()) return cwd.empty() ? "." : std::string(cwd);
  if (path.front() == '/' || cwd.empty()) return std::string(path);
  return join(cwd, path);
}

Expansion expand_remote(SftpSession *handle, std::string_view cwd, const Word &word, std::vector<RemoteName> &out) {
  if (!word.glob) {
    out.push_back({word.text, {}, false});
    return Expansion::kOk;
  }
  const std::string_view pattern = word.pattern;
  std::vector<RemoteName> found = {{pattern.starts_with('/') ? "/" : "", {}, false}};
  bool refused = false, globbed = false;
  const std::vector<std::string_view> parts = components(pattern);
  for (size_t i = 0; i < parts.size() && !found.empty(); ++i) {
    const std::string part(parts[i]);
    const bool last = i + 1 == parts.size();
    std::vector<RemoteName> next;
    if (!has_glob(part)) {
      for (RemoteName &n : found) {
        RemoteName m{join(n.path, unescaped(part)), {}, false};
        // Below names a pattern found, a literal name is only there when
        // each of them has it.
        if (globbed && SftpStat(handle, resolve(cwd, m.path).c_str(), &m.attrs) != SFTP_OK) continue;
        m.listed = globbed;
        next.push_back(std::move(m));
      }
      found = std::move(next);
      continue;
    }
    globbed = true;
    for (const RemoteName &n : found) {
      if (!may_be_folder(n)) continue;
      Listing listing;
      const std::string folder = resolve(cwd, n.path);
      int32_t rc = read_dir(handle, folder, listing);
      if (rc != SFTP_OK) {
        // One folder named outright is the user's: say why it cannot be
        // read. Of several that a pattern found, only those that are
        // folders count.
        if (found.size() == 1) {
          report_remote(folder, rc);
          return Expansion::kFailed;
        }
        continue;
      }
      for (auto &[name, attrs] : listing) {
        if (name == "." || name == "..") continue;
        if (!safe_component(name)) {
          // Matched as a whole, "/" and a leading "." included: a name
          // that the pattern could be taken to stand for is refused aloud,
          // the others are no concern.
          if (fnmatch(part.c_str(), name.c_str(), 0) == 0) {
            report(Side::kRemote, join(folder, name), "refused: the server listed it as a name in this folder");
            refused = true;
          }
          continue;
        }
        if (fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        RemoteName m{join(n.path, name), attrs, true};
        if (last || may_be_folder(m)) next.push_back(std::move(m));
      }
    }
    found = std::move(next);
  }
  if (found.empty()) {
    if (!refused) report(Side::kRemote, resolve(cwd, word.text), "no such file");
    return Expansion::kFailed;
  }
  std::sort(found.begin(), found.end(), [](const RemoteName &a, const RemoteName &b) { return a.path < b.path; });
  out.insert(out.end(), found.begin(), found.end());
  return refused ? Expansion::kRefused : Expansion::kOk;
}

bool expand_local(const Word &given, std::vector<std::string> &out) {
  const Word word = local_word(given);
  if (!word.glob) {
    out.push_back(word.text);
    return true;
  }
  glob_t g{};
  int rc = glob(word.pattern.c_str(), 0, nullptr, &g);
  size_t before = out.size();
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      std::string base = base_name(path);
      if (base != "." && base != "..") out.push_back(std::move(path));
    }
  }
  globfree(&g);
  if (out.size() == before) {
    report(Side::kLocal, word.text, rc == GLOB_NOSPACE ? "out of memory" : "no such file");
    return false;
  }
  return true;
}

}  // namespace brisk
