#!/usr/bin/env bash
# Login latency per key-exchange method: SshConnect (bench/ssh_login, told
# the method through SshSetMethods) beside OpenSSH's ssh running `true`
# (-o KexAlgorithms= the same), against the same sshd on 127.0.0.1 that
# offers only that method, host key, cipher and MAC, runs interleaved (ours,
# theirs, ours, ...). Every run of ours must report the method as the one
# negotiated (SshMethod). Prints the median of each and the ratio.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel ssh_login && bench/login_bench.sh
# BUILD (default build/rel) names the build folder; ROUNDS (default 9) sets
# the runs per side and method; KEX (default: curve25519-sha256 and the five
# finite-field groups) lists the methods, e.g. KEX=curve25519-sha256.
set -euo pipefail

rounds=${ROUNDS:-9}
methods=(curve25519-sha256 diffie-hellman-group1-sha1 diffie-hellman-group14-sha1
         diffie-hellman-group14-sha256 diffie-hellman-group16-sha512 diffie-hellman-group18-sha512)
[[ -z ${KEX+set} ]] || read -ra methods <<<"$KEX"
(( ${#methods[@]} > 0 )) || { echo "${0##*/}: KEX is empty" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" ssh_login

cipher=aes256-cbc mac=hmac-sha1 hostkey=rsa-sha2-512

printf '%-32s %12s %12s %8s\n' method "ours (ms)" "ssh (ms)" ratio
for kex in "${methods[@]}"; do
  sshd_start -o KexAlgorithms="$kex" -o HostKeyAlgorithms=$hostkey -o Ciphers=$cipher -o MACs=$mac
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    t0=$(now_ms); got=$("$client" "$sshd_port" "$bench_user" "$kex"); t1=$(now_ms)
    [[ ${got#* } == "$kex" ]] || { echo "${0##*/}: asked for $kex, ssh_login chose ${got#* }" >&2; exit 1; }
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
