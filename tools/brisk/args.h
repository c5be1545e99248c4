// args.h: the command line of one brisk command — its options, wherever
// they stand among the other arguments, and the values they carry.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

// Exit statuses of brisk's own failures. A remote shell's status passes
// through `brisk ssh` unchanged, so the tool's connection failures use 255
// as OpenSSH's client does, out of the way of the usual shell statuses.
inline constexpr int kExitFailed = 1;      // an operation failed
inline constexpr int kExitUsage = 2;       // the command line is wrong
inline constexpr int kExitNoSession = 255; // no connection or no login

// OptionDef is one option a command accepts.
struct OptionDef {
  std::string_view name;  // "--methods" or "-p"
  std::string_view alias; // another spelling, or empty
  bool takes_value;
};

// Args is what parse_args found: each option by its main name (repeated
// ones keep their last value; flags hold ""), then the other arguments in
// their order. Everything after "--" is an argument.
// An option is given as "--name value", "--name=value", "-p value" or,
// for a one-letter option, glued: "-p22".
struct Args {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;

  bool has(std::string_view name) const;
  // value returns the option's last value, or nullopt when it was not given.
  std::optional<std::string> value(std::string_view name) const;
  // values returns every value the option was given, in order.
  std::vector<std::string> values(std::string_view name) const;
};

// parse_args parses argv[first..argc) against |defs|. Once |options_until|
// arguments (when above 0) were found, everything after them is an argument
// too, as the words of a remote command are. On a mistake it prints it,
// with a pointer to |command| --help, and returns nullopt.
std::optional<Args> parse_args(std::string_view command, int argc, char **argv, int first,
                               const std::vector<OptionDef> &defs, size_t options_until = 0);

// usage_error prints "brisk CMD: TEXT" and a pointer to the help, and
// returns kExitUsage.
int usage_error(std::string_view command, std::string_view text);

// parse_port reads a TCP port (1-65535); nullopt for anything else.
std::optional<int> parse_port(std::string_view text);

// Target is [USER@]HOST.
struct Target {
  std::string user;  // empty when not given
  std::string host;
};
Target parse_target(std::string_view text);

// MethodLists holds one comma-separated list per method kind
// (BRISKLINK_METHOD_KEX .. _MAC at index kind - 1); an empty list keeps the
// recommended one.
using MethodLists = std::array<std::string, 4>;

// parse_methods reads "--methods" values such as
// "kex=curve25519-sha256,diffie-hellman-group14-sha256,cipher=aes128-ctr":
// a name with "KIND=" in front starts the list of that kind (kex, hostkey,
// cipher, mac) and the names after it belong to it, since no algorithm name
// holds "=". It returns nullopt, after printing why, for an unknown kind, a
// name before any kind or an empty list.
std::optional<MethodLists> parse_methods(std::string_view command,
                                         const std::vector<std::string> &values);

}  // namespace brisk
