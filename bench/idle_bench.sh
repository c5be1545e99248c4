#!/usr/bin/env bash
# Idle sessions: COUNT (default 200) logged-in Ssh sessions in one process
# (bench/ssh_idle) against one sshd on 127.0.0.1, printing resident memory
# and threads before, with one, with all, and after closing them, and the
# growth per session (aim: at most 2 MiB per idle session).
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel ssh_idle && bench/idle_bench.sh
# BUILD (default build/rel) names the build folder, COUNT the sessions.
set -euo pipefail

count=${COUNT:-200}
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" ssh_idle

# One connection per session, and room for all of them starting at once.
sshd_start -o MaxStartups=$((count + 100)) -o MaxSessions=$((count + 10)) \
  -o Ciphers=aes128-ctr -o MACs=hmac-sha2-256 -o KexAlgorithms=diffie-hellman-group14-sha256 \
  -o HostKeyAlgorithms=rsa-sha2-512
"$client" "$sshd_port" "$bench_user" "$count"
