// commands.h: brisk's commands. Each takes the whole command line and the
// index of its first own argument, and returns the process's exit status.
#pragma once

namespace brisk {

int run_ssh(int argc, char **argv, int first);
int run_sftp(int argc, char **argv, int first);
int run_telnet(int argc, char **argv, int first);
int run_raw(int argc, char **argv, int first);

}  // namespace brisk
