#!/usr/bin/env bash
# Login latency per key-exchange method: SshConnect (bench/ssh_login) beside
# OpenSSH's ssh running `true`, against the same sshd on 127.0.0.1 with the
# same method, host key, cipher and MAC, runs interleaved (ours, theirs,
# ours, ...). Prints the median of each and the ratio.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel ssh_login && bench/login_bench.sh
# BUILD (default build/rel) names the build folder; ROUNDS (default 9) sets
# the runs per side and method.
set -euo pipefail

rounds=${ROUNDS:-9}
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" ssh_login

methods=(diffie-hellman-group1-sha1 diffie-hellman-group14-sha1 diffie-hellman-group14-sha256
         diffie-hellman-group16-sha512 diffie-hellman-group18-sha512)
cipher=aes256-cbc mac=hmac-sha1 hostkey=rsa-sha2-512

printf '%-32s %12s %12s %8s\n' method "ours (ms)" "ssh (ms)" ratio
for kex in "${methods[@]}"; do
  sshd_start -o KexAlgorithms="$kex" -o HostKeyAlgorithms=$hostkey -o Ciphers=$cipher -o MACs=$mac
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    t0=$(now_ms); "$client" "$sshd_port" "$bench_user" >/dev/null; t1=$(now_ms)
    ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    t0=$(now_ms)
    sshpass -e ssh "${openssh_opts[@]}" -o KexAlgorithms="$kex" -o HostKeyAlgorithms="$hostkey" \
      -o Ciphers="$cipher" -o MACs="$mac" -p "$sshd_port" "$bench_user@127.0.0.1" true 2>/dev/null
    t1=$(now_ms)
    theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  sshd_stop
  mo=$(printf '%s\n' "${ours[@]}" | median)
  mt=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-32s %12.1f %12.1f %8.2f\n' "$kex" "$mo" "$mt" "$(awk -v a="$mo" -v b="$mt" 'BEGIN { print a / b }')"
done
echo "ours: the whole ssh_login process (connect, login, close); ssh: the whole client process, which also opens a session and runs true"
