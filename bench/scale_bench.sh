#!/usr/bin/env bash
# Scale: COUNT (default 10000) logged-in idle Ssh sessions in one process
# (bench/ssh_idle, opening them from PARALLEL threads, default 64) against
# one server process that holds them all: bench/scale_peer, a small SSH
# server on Go's x/crypto/ssh (curve25519-sha256, an RSA host key,
# aes128-ctr or whatever both sides prefer; password logins). It prints
# what ssh_idle prints (resident memory, threads and descriptors before,
# with one, with all and after, where the memory lies) for WAVES (default
# 2) waves of opening and closing them all, and checks the aims on the
# first: all connected within 60 s, at most 64 KiB resident, one thread and
# one descriptor per session, every worker gone within 3 s of closing them
# (the library's poller thread, which the parked sessions share, is counted
# apart, and when it ends after them printed); later waves
# (which find what the earlier ones freed, as a host that has run for a
# while does) must connect them all and end every worker as well, and their
# memory, counted from before the first wave, is printed beside.
#
# Not part of the test suite. Needs golang-go and
# golang-golang-x-crypto-dev (the peer is built offline from
# /usr/share/gocode) and a Release build:
#   ninja -C build/rel ssh_idle && bench/scale_bench.sh
# BUILD (default build/rel) names the build folder; MODE=exec idles in an
# "exec" of `sleep` on pipes instead of the shell on a terminal (the peer
# runs no programs: it answers the shell with a prompt, an exec with
# "ready", and holds either).
#
# Limits are raised for this script's processes only: open files up to the
# hard limit (raised to 2 x COUNT + 64 where the shell may). An idle session
# holds one descriptor, its socket (its wake object gives its eventfd back
# after a second without bytes or a Write); one that is logging in holds
# two, so COUNT sessions need COUNT + 64 plus room for the eventfds of the
# sessions connected in the last second or two (busy_room). When the hard
# limit leaves no room for that and the shell may not raise it (no
# CAP_SYS_RESOURCE), the run says so and holds as many as fit. Threads need
# nothing here (pid_max and threads-max are checked and reported, never
# changed).
set -euo pipefail

count=${COUNT:-10000}
parallel=${PARALLEL:-64}
mode=${MODE:-shell}
waves=${WAVES:-2}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
client=${BUILD:-$here/../build/rel}/bench/ssh_idle
[[ -x $client ]] || { echo "${0##*/}: build $client first (ninja -C ${client%/bench/*} ssh_idle)" >&2; exit 1; }
command -v go >/dev/null && [[ -d /usr/share/gocode/src/golang.org/x/crypto/ssh ]] ||
  { echo "${0##*/}: needs golang-go and golang-golang-x-crypto-dev" >&2; exit 1; }

work=$(mktemp -d)
peer_pid=
cleanup() {
  [[ -n $peer_pid ]] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$here/scale_peer" && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=$work/gocache \
  go build -o "$work/scale_peer" .)

busy_room=1024
want=$((2 * count + 64))
need=$((count + 64 + busy_room))
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && (( hard < want )); then
  ulimit -Hn "$want" 2>/dev/null || true
  hard=$(ulimit -Hn)
fi
if [[ $hard != unlimited ]] && (( hard < need )); then
  fit=$((hard - 64 - busy_room))
  echo "open files: the hard limit is $hard and may not be raised here; $count sessions need $need: holding $fit"
  count=$fit
fi
[[ $hard == unlimited ]] && hard=$want
ulimit -Sn "$(( hard < want ? hard : want ))"
threads_max=$(cat /proc/sys/kernel/threads-max)
pid_max=$(cat /proc/sys/kernel/pid_max)
tasks=$(ls /proc/[0-9]*/task 2>/dev/null | grep -c '^[0-9]' || true)
echo "limits: open files $(ulimit -Sn), pid_max $pid_max, threads-max $threads_max, vm.max_map_count $(cat /proc/sys/vm/max_map_count); $tasks tasks running"
(( pid_max - tasks > count + 100 )) || { echo "${0##*/}: pid_max leaves no room for $count threads" >&2; exit 1; }

BRISK_PASSWORD=Brisk-scale-$RANDOM$RANDOM
export BRISK_PASSWORD
"$work/scale_peer" -user briskscale >"$work/peer.log" 2>&1 &
peer_pid=$!
port=
for _ in $(seq 50); do
  port=$(awk '/^listening/ { print $2 }' "$work/peer.log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "${0##*/}: the peer did not start:" >&2; cat "$work/peer.log" >&2; exit 1; }

exec_args=()
[[ $mode == exec ]] && exec_args=(-e "sleep 3600")
echo "1-minute load average: $(cut -d' ' -f1 /proc/loadavg) before"
set +e
"$client" -j "$parallel" -w "$waves" "${exec_args[@]}" "$port" briskscale "$count" | tee "$work/out"
rc=${PIPESTATUS[0]}
set -e
echo "1-minute load average: $(cut -d' ' -f1 /proc/loadavg) after; ssh_idle exit $rc"

# The aims are checked on the first wave: sessions opened in a fresh
# process. Later waves are reported beside it: what they add depends on
# which of glibc's malloc arenas the new threads get (see bench/README.md).
awk -v count="$count" '
  /sessions open and idle/ { w++; open[w] = $1 + 0; connect_s[w] = $(NF - 8) + 0 }
  /^per session:/ { kib[w] = $3 + 0; threads[w] = $(NF - 2) + 0; fds[w] = $NF + 0 }
  /every worker gone/ { gone_s[w] = $(NF - 5) + 0 }
  /the poller gone/ { poller_s[w] = $(NF - 5) + 0 }
  END {
    printf "aims: %d of %d connected in %.1f s (<= 60), %.1f KiB per session (<= 64), %.2f threads per session (1), %.2f descriptors per session (1), workers gone %.2f s after the first Close (<= 3; the poller %.2f s)\n",
           open[1], count, connect_s[1], kib[1], threads[1], fds[1], gone_s[1], poller_s[1]
    for (i = 2; i <= w; i++)
      printf "wave %d: %d connected in %.1f s, %.1f KiB per session counted from before the first wave, %.2f threads per session, workers gone in %.2f s\n",
             i, open[i], connect_s[i], kib[i], threads[i], gone_s[i]
    ok = open[1] == count && connect_s[1] <= 60 && kib[1] <= 64 && threads[1] <= 1.0 && fds[1] <= 1.01 && gone_s[1] <= 3
    for (i = 2; i <= w; i++) ok = ok && open[i] == count && threads[i] <= 1.0 && gone_s[i] <= 3
    print ok ? "all aims met" : "AIMS MISSED"
    exit !ok
  }' "$work/out"
