#!/usr/bin/env bash
# Many small files: `get -r` and `put -r` of a tree of FILES (default 2000)
# files of SIZE (default 4096) bytes in FOLDERS (default 20) folders, with
# brisk's transfers (tools/brisk/sftp_transfer.cpp, driven by
# transfer_driver: -j at its default and -j 1) beside OpenSSH's `sftp -r`
# and `scp -r` against one sshd (internal-sftp), on plain loopback and on a
# link with DELAY_MS (default 20) ms added each way.
#
# Such a tree is bound by round trips, not by bandwidth: each file costs a
# few requests answered one after the other, so the delayed link shows
# what overlapping several files gains.
#
# The delayed link: the kernel here has no netem, so the delay comes from
# vde's wirefilter between two network namespaces made for the run, the
# client's (10.77.0.1) and sshd's (10.77.0.2), joined through a third that
# holds two bridges, two tap devices, a vde_switch hub on one tap and
# wirefilter between the hub and the other; nothing leaves these
# namespaces. The round trip (a TCP connect to sshd) is measured first and printed.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel brisk_transfer_driver && bench/many_files_bench.sh
# BUILD (default build/rel) names the build folder, ROUNDS (default 1) the
# repetitions, LINKS (default "loopback delayed") the links measured,
# CLIENTS (default "brisk brisk-j1 sftp scp") the clients.
# Every time is wall-clock of the whole client process, the login included
# (the same for every client); every copy is checked against the source's
# SHA-256 over all files in name order. Prints every run and the load
# average before and after: other work on the machine moves the figures,
# which are indicative.
set -euo pipefail

files=${FILES:-2000}
folders=${FOLDERS:-20}
size=${SIZE:-4096}
delay=${DELAY_MS:-20}
rounds=${ROUNDS:-1}
read -ra links <<<"${LINKS:-loopback delayed}"
read -ra clients <<<"${CLIENTS:-brisk brisk-j1 sftp scp}"
(( files % folders == 0 )) || { echo "${0##*/}: FILES must be a multiple of FOLDERS" >&2; exit 1; }
if [[ -z ${TMPDIR:-} && $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  export TMPDIR=/dev/shm
fi
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" ../tools/brisk/brisk_transfer_driver
driver=$client
for tool in vde_switch wirefilter sftp scp sshpass; do
  command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

ns_cli=blbench-cli-$$ ns_srv=blbench-srv-$$ ns_mid=blbench-mid-$$
ns_made=
wire_pgid=
vde_pid_file=$bench_dir/vde.pid
ns_down() {
  [[ -n $ns_made ]] || return 0
  if [[ -n $wire_pgid ]]; then kill -- "-$wire_pgid" 2>/dev/null || true; fi
  if [[ -s $vde_pid_file ]]; then kill "$(cat "$vde_pid_file")" 2>/dev/null || true; fi
  ip netns del "$ns_cli" 2>/dev/null || true
  ip netns del "$ns_srv" 2>/dev/null || true
  ip netns del "$ns_mid" 2>/dev/null || true
  ns_made=
}
cleanup() {
  sshd_stop
  ns_down
  rm -rf "$bench_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

ns_up() {
  ns_made=1
  ip netns add "$ns_cli"
  ip netns add "$ns_srv"
  ip netns add "$ns_mid"
  ip link add cli0 netns "$ns_cli" type veth peer name cli1 netns "$ns_mid"
  ip link add srv0 netns "$ns_srv" type veth peer name srv1 netns "$ns_mid"
  local m=(ip -n "$ns_mid")
  "${m[@]}" tuntap add tapa mode tap
  "${m[@]}" tuntap add tapb mode tap
  "${m[@]}" link add bra type bridge
  "${m[@]}" link add brb type bridge
  "${m[@]}" link set cli1 master bra
  "${m[@]}" link set tapa master bra
  "${m[@]}" link set srv1 master brb
  "${m[@]}" link set tapb master brb
  for dev in cli1 srv1 tapa tapb bra brb; do "${m[@]}" link set "$dev" up; done
  ip -n "$ns_cli" addr add 10.77.0.1/24 dev cli0
  ip -n "$ns_srv" addr add 10.77.0.2/24 dev srv0
  ip -n "$ns_cli" link set cli0 up
  ip -n "$ns_srv" link set srv0 up
  ip -n "$ns_cli" link set lo up
  ip -n "$ns_srv" link set lo up
  ip netns exec "$ns_mid" vde_switch --daemon --hub --tap tapa --sock "$bench_dir/vde" --pidfile "$vde_pid_file" \
    </dev/null >"$bench_dir/vde.log" 2>&1
  # wirefilter reads its console from stdin: a sleep keeps that open. The
  # shell leads a process group of its own, which goes as one at the end.
  ip netns exec "$ns_mid" setsid -f sh -c "echo \$\$ >'$bench_dir/wire.pgid'; sleep infinity | wirefilter -v '$bench_dir/vde:tap://tapb' -d $delay" \
    </dev/null >"$bench_dir/wire.log" 2>&1
  for _ in $(seq 50); do [[ -s $bench_dir/wire.pgid ]] && break; sleep 0.1; done
  wire_pgid=$(cat "$bench_dir/wire.pgid")
}

# round_trip HOST PORT [PREFIX...] prints the median of five TCP connects
# to sshd in ms (one round trip each, after one that also waits for ARP).
round_trip() {
  local host=$1 port=$2
  shift 2
  "$@" python3 -c '
import socket, statistics, sys, time
times = []
for i in range(6):
    t = time.monotonic()
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10).close()
    times.append((time.monotonic() - t) * 1000)
print("%.1f" % statistics.median(times[1:]))' "$host" "$port"
}

# sshd in the server's namespace, on its address there.
sshd_start_in_ns() {
  sed "s/^ListenAddress .*/ListenAddress 10.77.0.2/" "$bench_dir/sshd_config" >"$bench_dir/sshd_config.ns"
  sshd_port=2222
  local d=$bench_dir
  ip netns exec "$ns_srv" unshare --mount --propagation private sh -c \
    "mount --bind $d/etc /etc && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f $d/sshd_config.ns -p $sshd_port -o 'Subsystem sftp internal-sftp'" \
    2>"$d/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do grep -q "Server listening" "$d/sshd.log" && return 0; sleep 0.1; done
  echo "${0##*/}: sshd did not start:" >&2
  cat "$d/sshd.log" >&2
  exit 1
}

# The account passes through the home (which holds the root-only account
# files) to its files, without listing it.
chmod 711 "$bench_dir"
remote=$bench_dir/files local=$bench_dir/local
install -d -o 4243 -g 4243 "$remote"
mkdir "$local"
python3 - "$local/tree" "$files" "$folders" "$size" <<'PY'
import os, sys
root, files, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(folders):
    os.makedirs(os.path.join(root, 'folder-%02d' % d))
    for f in range(files // folders):
        with open(os.path.join(root, 'folder-%02d' % d, 'file-%04d' % f), 'wb') as out:
            out.write(os.urandom(size))
PY
cp -a "$local/tree" "$remote/tree"
chown -R 4243:4243 "$remote/tree"

tree_sum() { (cd "$1" && find . -type f | LC_ALL=C sort | xargs cat | sha256sum | cut -d' ' -f1); }
want=$(tree_sum "$local/tree")

# time_run PREFIX... -- runs the command after PREFIX (the namespace's
# ip netns exec, or nothing) and prints its wall-clock seconds.
measure() {
  local start end
  start=$(now_ms)
  "$@" </dev/null >"$bench_dir/run.log" 2>&1 || { echo "${0##*/}: failed: $*" >&2; cat "$bench_dir/run.log" >&2; exit 1; }
  end=$(now_ms)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", (b - a) / 1000 }'
}

check() {
  local got
  got=$(tree_sum "$1")
  [[ $got == "$want" ]] || { echo "${0##*/}: the copy at $1 differs from the source" >&2; exit 1; }
}

results=()
run_link() {
  local link=$1 host=127.0.0.1
  local in=()
  if [[ $link == delayed ]]; then
    ns_up
    sshd_start_in_ns
    host=10.77.0.2
    in=(ip netns exec "$ns_cli")
  else
    sshd_start -o "Subsystem sftp internal-sftp"
  fi
  local port=$sshd_port
  echo "$link: TCP connect round trip $(round_trip "$host" "$port" "${in[@]}") ms"
  local ssh_opts=("${openssh_opts[@]}" -o BatchMode=no)
  for round in $(seq "$rounds"); do
    for direction in get put; do
      for client_key in "${clients[@]}"; do
        local client_name
        case $client_key in
          brisk) client_name="brisk -j default" ;;
          brisk-j1) client_name="brisk -j 1" ;;
          sftp | scp) client_name="$client_key -r" ;;
          *) echo "${0##*/}: unknown client $client_key" >&2; exit 1 ;;
        esac
        local dest secs
        if [[ $direction == get ]]; then
          dest=$local/down-$round
          rm -rf "$dest"
        else
          dest=up-$round
          rm -rf "${remote:?}/$dest"
        fi
        local cmd=()
        case "$client_name:$direction" in
          "brisk -j default:get") cmd=(env BRISK_HOST="$host" "$driver" "$port" "$bench_user" get -r files/tree "$dest") ;;
          "brisk -j 1:get") cmd=(env BRISK_HOST="$host" "$driver" "$port" "$bench_user" get -r -j 1 files/tree "$dest") ;;
          "brisk -j default:put") cmd=(env BRISK_HOST="$host" "$driver" "$port" "$bench_user" put -r "$local/tree" "files/$dest") ;;
          "brisk -j 1:put") cmd=(env BRISK_HOST="$host" "$driver" "$port" "$bench_user" put -r -j 1 "$local/tree" "files/$dest") ;;
          "sftp -r:get")
            echo "get -r files/tree $dest" >"$bench_dir/batch"
            cmd=(sshpass -e sftp "${ssh_opts[@]}" -P "$port" -b "$bench_dir/batch" "$bench_user@$host") ;;
          "sftp -r:put")
            echo "put -r $local/tree files/$dest" >"$bench_dir/batch"
            cmd=(sshpass -e sftp "${ssh_opts[@]}" -P "$port" -b "$bench_dir/batch" "$bench_user@$host") ;;
          "scp -r:get") cmd=(sshpass -e scp "${ssh_opts[@]}" -r -P "$port" "$bench_user@$host:files/tree" "$dest") ;;
          "scp -r:put") cmd=(sshpass -e scp "${ssh_opts[@]}" -r -P "$port" "$local/tree" "$bench_user@$host:files/$dest") ;;
        esac
        secs=$(measure "${in[@]}" "${cmd[@]}")
        if [[ $direction == get ]]; then check "$dest"; else check "$remote/$dest"; fi
        printf '%-8s %-4s %-17s round %d: %6.2f s\n' "$link" "$direction" "$client_name" "$round" "$secs"
        results+=("$link|$direction|$client_name|$secs")
      done
    done
  done
  sshd_stop
  ns_down
}

echo "tree: $files files of $size bytes in $folders folders; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for link in "${links[@]}"; do run_link "$link"; done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "medians (s):"
printf '%s\n' "${results[@]}" | awk -F'|' '{ k = $1 "|" $2 "|" $3; v[k] = v[k] " " $4 } END { for (k in v) print k "|" v[k] }' |
  sort | while IFS='|' read -r link direction name values; do
    printf '%-8s %-4s %-17s %6.2f\n' "$link" "$direction" "$name" "$(tr ' ' '\n' <<<"$values" | sed '/^$/d' | median)"
  done
