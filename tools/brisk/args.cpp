#include "args.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brisk {

bool Args::has(std::string_view name) const { return value(name).has_value(); }

std::optional<std::string> Args::value(std::string_view name) const {
  // The loop goes on after a match, so a later occurrence overrides an earlier one.
  std::optional<std::string> last;
  for (const auto &[n, v] : options) {
    if (n == name) last = v;
  }
  return last;
}

std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> all;
  for (const auto &[n, v] : options) {
    if (n == name) all.push_back(v);
  }
  return all;
}

int usage_error(std::string_view command, std::string_view text) {
  // A string_view need not end in NUL, so each is printed with its length as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "brisk %.*s: %.*s\nTry 'brisk %.*s --help'.\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(text.size()), text.data(), static_cast<int>(command.size()),
               command.data());
  return kExitUsage;
}

std::optional<Args> parse_args(std::string_view command, int argc, char **argv, int first,
                               const std::vector<OptionDef> &defs, size_t options_until) {
  Args args;
  bool options_end = false;
  std::string group_rest;  // "-v" of "-tv" once -t was taken
  for (int i = first; i < argc; ++i) {
    const std::string current = group_rest.empty() ? std::string(argv[i]) : std::move(group_rest);
    group_rest.clear();
    std::string_view a = current;
    if (options_end || a.size() < 2 || a[0] != '-') {
      args.positional.emplace_back(a);
      if (options_until > 0 && args.positional.size() == options_until) options_end = true;
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // "--name=value" is the same as "--name value".
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    } else if (!a.starts_with("--") && a.size() > 2) {
      // "-p22": a one-letter option with its value glued on.
      name = a.substr(0, 2);
      inline_value = a.substr(2);
    }
    const OptionDef *known = nullptr;
    for (const auto &s : defs) {
      if (s.name == name || (!s.alias.empty() && s.alias == name)) known = &s;
    }
    if (known == nullptr) {
      usage_error(command, "unknown option " + std::string(a));
      return std::nullopt;
    }
    std::string value;
    if (known->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        usage_error(command, std::string(name) + " needs a value");
        return std::nullopt;
      }
    } else if (inline_value) {
      // "-tt", "-tv": one-letter flags given together, as getopt and ssh
      // take them; the rest is looked at as an option of its own.
      if (a.starts_with("--") || inline_value->starts_with('-')) {
        usage_error(command, std::string(name) + " takes no value");
        return std::nullopt;
      }
      args.options.emplace_back(known->name, "");
      group_rest.assign(1, '-');
      group_rest.append(*inline_value);
      --i;
      continue;
    }
    args.options.emplace_back(known->name, std::move(value));
  }
  return args;
}

std::optional<int> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum can't overflow an int. Leading zeros pass: "00022"
  // is 22.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Target parse_target(std::string_view text) {
  // The last "@" splits, so a user name may itself hold one.
  size_t at = text.rfind('@');
  // Without "@" the whole text is the host. "a@b@host" gives user "a@b" and host "host".
  if (at == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::optional<MethodLists> parse_methods(std::string_view command,
                                         const std::vector<std::string> &values) {
  static constexpr std::string_view kKinds[] = {"kex", "hostkey", "cipher", "mac"};
  MethodLists lists;
  for (const std::string &given : values) {
    // The kind doesn't carry over between values, so each one must begin with its own "KIND=".
    int kind = -1;
    std::string_view rest = given;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (size_t eq = item.find('='); eq != std::string_view::npos) {
        std::string_view key = item.substr(0, eq);
        kind = -1;
        for (int k = 0; k < 4; ++k) {
          if (kKinds[k] == key) kind = k;
        }
        if (kind < 0) {
          usage_error(command, "--methods: unknown kind '" + std::string(key) +
                                   "' (kex, hostkey, cipher or mac)");
          return std::nullopt;
        }
        // Naming a kind again replaces its list, within one value or across several:
        // "kex=a,b,kex=c" leaves "c".
        lists[kind].clear();
        item = item.substr(eq + 1);
      }
      if (kind < 0) {
        usage_error(command, "--methods: a list starts with kex=, hostkey=, cipher= or mac=");
        return std::nullopt;
      }
      // Catches "kex=", "kex=a,,b" and a trailing comma, so an empty list in the result means the
      // kind was not given.
      if (item.empty()) {
        usage_error(command, "--methods: empty name in '" + given + "'");
        return std::nullopt;
      }
      if (!lists[kind].empty()) lists[kind] += ',';
      lists[kind] += item;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return lists;
}

}  // namespace brisk
