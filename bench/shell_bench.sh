#!/usr/bin/env bash
# Shell-channel throughput and round-trip latency: 256 MiB each way through
# an interactive shell on a pseudo-terminal in raw mode without echo, the
# same through a command run by "exec" on pipes (exec-down, exec-up: `ssh
# -T host cmd` for OpenSSH), and 1-byte writes echoed back, our library
# (bench/shell_bench) beside OpenSSH's `ssh -tt` (through sshpass), against
# one sshd on 127.0.0.1 that
# offers only aes128-ctr, hmac-sha2-256, diffie-hellman-group14-sha256 and
# rsa-sha2-512 (ssh is told the same).
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel shell_bench && bench/shell_bench.sh
# BUILD (default build/rel) names the build folder, ROUNDS (default 5) the
# repetitions, BYTES (default 268435456) the size of each transfer, TRIPS
# (default 200) the round trips before and after the burst of 2000 1-byte
# writes, DIRS (default "down up exec-down exec-up echo") what each round
# runs.
#
# Each round runs ours down, ssh down, ours up, ssh up, ours echo, ssh echo
# and one login-only `ssh -tt ... true`. Echo gives the median round trip
# of a 1-byte write before and after the burst, both sides timed the same
# way inside bench/shell_bench (the login not included); the script prints
# every round, the medians over the rounds with the median ratio, and the
# worst round (a wake-up lost in the burst shows there, not in a median). Ours is timed from the start/ready marker to the
# end/done marker inside the process, CPU being getrusage around that span.
# ssh is timed as the whole client process less the median login-only run,
# and its CPU (user + sys of sshpass and ssh, from wait4) less that run's
# median CPU; the marker-to-marker time seen from outside is printed beside
# it as a cross-check. Prints every run, then medians and the median of the
# per-round ratios (ours / ssh).
set -euo pipefail

rounds=${ROUNDS:-5}
bytes=${BYTES:-268435456}
trips=${TRIPS:-200}
read -r -a dirs <<<"${DIRS:-down up exec-down exec-up echo}"
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" shell_bench

algs=(-o Ciphers=aes128-ctr -o MACs=hmac-sha2-256 -o KexAlgorithms=diffie-hellman-group14-sha256
      -o HostKeyAlgorithms=rsa-sha2-512)
sshd_start "${algs[@]}"
openssh=(sshpass -e ssh "${openssh_opts[@]}" "${algs[@]}" -e none -tt -p "$sshd_port" "$bench_user@127.0.0.1")
openssh_exec=(sshpass -e ssh "${openssh_opts[@]}" "${algs[@]}" -e none -T -p "$sshd_port" "$bench_user@127.0.0.1")

runs=$bench_dir/runs
: >"$runs"
# record ROUND SIDE DIR COMMAND...: one line of figures; a failed run ends the script.
record() {
  local figures
  figures=$("${@:4}")
  echo "$1 $2 $3 $figures" >>"$runs"
}
for round in $(seq "$rounds"); do
  for dir in "${dirs[@]}"; do
    n=$bytes
    [[ $dir == echo ]] && n=$trips
    record "$round" ours "$dir" "$client" ours "$dir" "$n" "$sshd_port" "$bench_user"
    if [[ $dir == exec-* ]]; then
      record "$round" ssh "$dir" "$client" ssh "$dir" "$n" -- "${openssh_exec[@]}"
    else
      record "$round" ssh "$dir" "$client" ssh "$dir" "$n" -- "${openssh[@]}"
    fi
  done
  record "$round" ssh login "$client" ssh login 0 -- "${openssh[@]}"
done

awk -v bytes="$bytes" -v rounds="$rounds" -v trips="$trips" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { r[NR] = $0 }
  $2 == "ssh" && $3 == "login" { lt = lt " " $4; lc = lc " " $5 }
  $3 == "echo" {
    eb[$2] = eb[$2] " " $4 * 1e3; ea[$2] = ea[$2] " " $5 * 1e3
    if ($2 == "ours") { ob[$1] = $4; oa[$1] = $5 } else { sb[$1] = $4; sa[$1] = $5 }
    if ($4 * 1e3 > wb[$2]) wb[$2] = $4 * 1e3
    if ($5 * 1e3 > wa[$2]) wa[$2] = $5 * 1e3
  }
  END {
    login_s = median(lt); login_cpu = median(lc)
    mb = bytes / 1e6; gib = bytes / 1073741824
    printf "login-only ssh -tt ... true: %.1f ms, %.3f s CPU (medians, subtracted from ssh runs)\n\n", login_s * 1e3, login_cpu
    for (i = 1; i <= NR; i++) {
      split(r[i], f, " ")
      if (f[3] == "login" || f[3] == "echo") continue
      if (!have_tp++) printf "%5s %-5s %-9s %9s %10s %16s\n", "round", "side", "dir", "MB/s", "CPU s/GiB", "ssh marker MB/s"
      if (f[2] == "ours") { s = f[4]; c = f[5]; extra = "" }
      else { s = f[4] - login_s; c = f[5] - login_cpu; extra = sprintf("%16.1f", mb / f[6]) }
      rate = mb / s; cost = c / gib
      printf "%5d %-5s %-9s %9.1f %10.2f %s\n", f[1], f[2], f[3], rate, cost, extra
      key = f[1] SUBSEP f[3]
      if (f[2] == "ours") { our_rate[key] = rate; our_cost[key] = cost } else { ssh_rate[key] = rate; ssh_cost[key] = cost }
      all_rate[f[2], f[3]] = all_rate[f[2], f[3]] " " rate
      all_cost[f[2], f[3]] = all_cost[f[2], f[3]] " " cost
    }
    for (k in our_rate) {
      split(k, kk, SUBSEP)
      tr[kk[2]] = tr[kk[2]] " " our_rate[k] / ssh_rate[k]
      cr[kk[2]] = cr[kk[2]] " " our_cost[k] / ssh_cost[k]
    }
    if (have_tp) {
      printf "\nmedians over %d rounds, %d bytes each way\n", rounds, bytes
      printf "%-9s %11s %11s %8s %14s %14s %8s\n", "dir", "ours MB/s", "ssh MB/s", "ratio", "ours CPU s/GiB", "ssh CPU s/GiB", "ratio"
      nd = split("down up exec-down exec-up", dirs, " ")
      for (d = 1; d <= nd; d++) {
        x = dirs[d]
        if (!(x in tr)) continue
        printf "%-9s %11.1f %11.1f %7.2fx %14.2f %14.2f %7.2fx\n", x, median(all_rate["ours", x]), median(all_rate["ssh", x]),
               median(tr[x]), median(all_cost["ours", x]), median(all_cost["ssh", x]), median(cr[x])
      }
      print "aims: throughput ratio >= 1.0x, CPU ratio <= 0.8x"
    }
    if ("ours" in eb) {
      for (k in ob) { rb = rb " " ob[k] / sb[k]; ra = ra " " oa[k] / sa[k] }
      printf "\necho round trip of a 1-byte write, median ms per round (%d trips), then over %d rounds\n", trips, rounds
      printf "%5s %-5s %12s %12s\n", "round", "side", "before burst", "after burst"
      for (k = 1; k <= rounds; k++)
        if (k in ob) printf "%5d %-5s %12.3f %12.3f\n%5d %-5s %12.3f %12.3f\n", k, "ours", ob[k] * 1e3, oa[k] * 1e3, k, "ssh", sb[k] * 1e3, sa[k] * 1e3
      printf "%-13s %10s %10s %8s\n", "", "ours ms", "ssh ms", "ratio"
      printf "%-13s %10.3f %10.3f %7.2fx\n", "before burst", median(eb["ours"]), median(eb["ssh"]), median(rb)
      printf "%-13s %10.3f %10.3f %7.2fx\n", "after burst", median(ea["ours"]), median(ea["ssh"]), median(ra)
      printf "worst round (its median), before / after burst: ours %.3f / %.3f ms, ssh %.3f / %.3f ms\n", wb["ours"], wa["ours"], wb["ssh"], wa["ssh"]
    }
  }' "$runs"
