#!/usr/bin/env bash
# Round-trip latency: a 1-byte write to its echo through a remote
# `dd bs=1 count=N` on a raw terminal without echo ("pty", `ssh -tt` for OpenSSH)
# and on pipes ("exec", `ssh -T`), our library (bench/latency_bench) beside
# OpenSSH's ssh (through sshpass), against one sshd on 127.0.0.1 that offers
# only aes128-ctr, hmac-sha2-256, diffie-hellman-group14-sha256 and
# rsa-sha2-512 (ssh is told the same).
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel latency_bench && bench/latency_bench.sh
# BUILD (default build/rel) names the build folder, ROUNDS (default 5) the
# repetitions, TRIPS (default 2000) the timed round trips per run, MODES
# (default "pty exec") what each round runs.
#
# Each round runs bench/latency_bench once per mode: our session and ssh
# in one process, taking turns 50 trips at a time, so that the machine's
# load moves both alike; it gives the 50th, 90th and 99th percentile and
# the longest of each side's trips. The
# script prints every run, then per mode the medians over the rounds of
# each figure and the median of the per-round ratios (ours / ssh), and the
# 1-minute load average before and after.
set -euo pipefail

rounds=${ROUNDS:-5}
trips=${TRIPS:-2000}
read -r -a modes <<<"${MODES:-pty exec}"
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" latency_bench

algs=(-o Ciphers=aes128-ctr -o MACs=hmac-sha2-256 -o KexAlgorithms=diffie-hellman-group14-sha256
      -o HostKeyAlgorithms=rsa-sha2-512)
sshd_start "${algs[@]}"
openssh=(sshpass -e ssh "${openssh_opts[@]}" "${algs[@]}" -e none -p "$sshd_port" "$bench_user@127.0.0.1")

load() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(load)
runs=$bench_dir/runs
: >"$runs"
for round in $(seq "$rounds"); do
  for mode in "${modes[@]}"; do
    flag=-tt
    [[ $mode == exec ]] && flag=-T
    fig=$("$client" "$mode" "$trips" "$sshd_port" "$bench_user" -- "${openssh[@]:0:3}" "$flag" "${openssh[@]:3}")
    read -r -a f <<<"$fig"
    echo "$round ours $mode ${f[*]:0:4}" >>"$runs"
    echo "$round ssh $mode ${f[*]:4:4}" >>"$runs"
  done
done
echo "1-minute load average: $load_before before, $(load) after; $trips trips per run"

awk -v rounds="$rounds" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  BEGIN { printf "%5s %-5s %-5s %9s %9s %9s %9s\n", "round", "side", "mode", "p50 ms", "p90 ms", "p99 ms", "max ms" }
  {
    printf "%5d %-5s %-5s %9.3f %9.3f %9.3f %9.3f\n", $1, $2, $3, $4, $5, $6, $7
    for (k = 1; k <= 4; k++) { fig[$2, $3, k] = fig[$2, $3, k] " " $(k + 3); one[$1, $2, $3, k] = $(k + 3) }
    seen[$3] = 1
  }
  END {
    split("p50 p90 p99 max", names, " ")
    printf "\nmedians over %d rounds (ms) and the median of the per-round ratios ours / ssh\n", rounds
    printf "%-5s %-4s %9s %9s %8s\n", "mode", "", "ours", "ssh", "ratio"
    for (m in seen) {
      for (k = 1; k <= 4; k++) {
        r = ""
        for (i = 1; i <= rounds; i++) if ((i, "ours", m, k) in one) r = r " " one[i, "ours", m, k] / one[i, "ssh", m, k]
        printf "%-5s %-4s %9.3f %9.3f %7.2fx\n", m, names[k], median(fig["ours", m, k]), median(fig["ssh", m, k]), median(r)
      }
    }
    print "aim: p50 and p99 ratios <= 1.0x"
  }' "$runs"
