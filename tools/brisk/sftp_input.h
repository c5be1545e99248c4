// sftp_input.h: where the commands of brisk's sftp session come from — a
// terminal with line editing, history and completion (libedit), or a file
// or pipe read line by line, as sftp's batch mode reads them.
#pragma once

#include <cstdio>

#include "sftp_session.h"

namespace brisk {

// run_interactive reads commands on the terminal behind standard input
// until exit or Ctrl-D; a failure is reported and the session goes on. It
// returns 0, or kExitNoSession when the connection was lost.
int run_interactive(Session &session);

// run_script runs the commands of |in|, one a line; blank lines and lines
// from "#" are skipped. With |batch| (-b) the first failure ends it with
// kExitFailed, unless its line starts with "-"; without, every line is run
// and the status is kExitFailed when any failed. kExitNoSession when the
// connection was lost.
int run_script(Session &session, FILE *in, bool batch);

// run_line runs one command line: 0, kExitFailed when it failed, or
// kExitNoSession when the connection is gone.
int run_line(Session &session, const std::string &line);

}  // namespace brisk
