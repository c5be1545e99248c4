// prompt.h: what brisk asks a person while it logs in — the library's
// prompts (password, key passphrase, keyboard-interactive rounds such as
// one-time codes) and yes/no questions — always on the controlling terminal
// (/dev/tty), never on standard input, which may be a script meant for the
// remote shell; and how texts from the server are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisklink.h"

namespace brisk {

// shown is |text| safe to print on a terminal: control characters,
// backslashes, C1 controls and bytes that are not UTF-8 are written as
// escapes (\x1b, \\, \u009b), so a server cannot move the cursor, rewrite
// what is on screen or fake brisk's own lines. With |lines|, line feeds
// (CR LF too) and tabs stay as they are.
std::string shown(std::string_view text, bool lines = false);

// ask_yes writes |question| on the terminal and reads the answer, echoed;
// true only for "yes". nullopt when there is no terminal.
std::optional<bool> ask_yes(const std::string &question);

// prompt_login is the login's prompter (SshSetPrompter, SftpSetPrompter;
// its context is unused): it shows the server's name and instruction and
// each prompt, escaped, and reads each answer from the terminal, shown as
// typed only where the echo flag allows. Without a terminal, or when the
// input ends or an answer does not fit, it cancels.
int32_t BRISKLINK_CALL prompt_login(void *context, int32_t kind, const char *name, const char *instruction,
                                    int32_t count, const char *const *prompts, const int32_t *echo,
                                    char *const *answers, int32_t answer_size);

}  // namespace brisk
