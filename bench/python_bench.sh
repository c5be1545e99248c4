#!/usr/bin/env bash
# SFTP throughput from Python: a 256 MiB file downloaded and uploaded
# through the brisklink package (SFTP.get/put, upload pacing off, its
# default), paramiko's SFTPClient (Debian's python3-paramiko) and asyncssh's
# SFTP client (python3-asyncssh), beside the C library itself
# (bench/sftp_bench, SftpDownloadFile / SftpUploadFile without pacing) and
# OpenSSH's `sftp -R 16 -B 32768`, all against one sshd on 127.0.0.1 with
# its internal-sftp subsystem offering only CIPHER (default aes128-ctr),
# MAC (default hmac-sha2-256, none under an AEAD cipher),
# diffie-hellman-group14-sha256 and rsa-sha2-512; every client is told the
# same. Interleaved per round, medians over the rounds.
#
# Then `run("true")` round trips: TRIPS commands `true` one after the other
# per client and round, each waited for to its exit status, logging in with
# an ed25519 key: the package's SSH.run, where each run is a connection and
# login of its own (a library handle carries one session, so a run cannot
# reuse another's connection); paramiko's exec_command on one connection
# (only the channel's open, exec and exit status per command); paramiko
# with a new connection per command (what SSH.run does); and OpenSSH's
# `ssh host true`, a process per command. Commands per second, medians.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel brisklink sftp_bench && bench/python_bench.sh
# BUILD (default build/rel) names the build folder, ROUNDS (default 3) the
# repetitions, BYTES (default 268435456) the size, CLIENTS (default
# "brisklink paramiko asyncssh library sftp") which clients transfer,
# TRIPS (default 50) the commands per client and round, RUN_CLIENTS (default
# "brisklink paramiko paramiko-new ssh") which clients run them; an empty
# list skips that part.
#
# The remote and local files are on tmpfs (/dev/shm) when it is there. The
# Python clients are timed inside their process around the get/put call
# (python_bench.py), after a login and one round trip; the library's
# sftp_bench the same way; sftp between `!date` stamps in its batch around
# the get/put line. Every result is checked against the source's SHA-256.
# The 1-minute load average is printed before and after: other work on the
# machine moves the figures, the ratios of one run much less.
set -euo pipefail

rounds=${ROUNDS:-3}
bytes=${BYTES:-268435456}
cipher=${CIPHER:-aes128-ctr}
mac=${MAC:-hmac-sha2-256}
read -ra clients <<<"${CLIENTS-brisklink paramiko asyncssh library sftp}"
read -ra run_clients <<<"${RUN_CLIENTS-brisklink paramiko paramiko-new ssh}"
trips=${TRIPS:-50}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ -z ${TMPDIR:-} && $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  export TMPDIR=/dev/shm
fi
source "$here/sshd_env.sh" sftp_bench
library=${client%/bench/sftp_bench}/src/libbrisklink.so.0
[[ -e $library ]] || { echo "${0##*/}: no $library (ninja -C ${client%/bench/*} brisklink)" >&2; exit 1; }
python=/usr/bin/python3  # Debian's, which has paramiko and asyncssh

case $cipher in *-gcm@openssh.com | chacha20-poly1305@openssh.com) mac= ;; esac
algs=(-o Ciphers="$cipher" -o KexAlgorithms=diffie-hellman-group14-sha256
      -o HostKeyAlgorithms=rsa-sha2-512)
lib_methods=(-c "$cipher")
if [[ -n $mac ]]; then
  algs+=(-o MACs="$mac")
  lib_methods+=(-m "$mac")
fi
export BENCH_CIPHER=$cipher BENCH_MAC=$mac BENCH_KEX=diffie-hellman-group14-sha256 \
  BENCH_HOSTKEY=rsa-sha2-512

chmod 711 "$bench_dir"
remote=$bench_dir/files local=$bench_dir/local
install -d -o 4243 -g 4243 "$remote"
mkdir "$local"
echo "files on $(stat -f -c %T "$bench_dir"); load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
head -c "$bytes" /dev/urandom >"$remote/source"
cp "$remote/source" "$local/source"
chmod 644 "$remote/source"
sum=$(sha256sum <"$remote/source")
ssh-keygen -q -t ed25519 -N '' -f "$bench_dir/client_key"
install -m 644 "$bench_dir/client_key.pub" "$bench_dir/authorized_keys"

sshd_start "${algs[@]}" -o "Subsystem sftp internal-sftp" -o PubkeyAuthentication=yes \
  -o AuthorizedKeysFile="$bench_dir/authorized_keys"
openssh_key_opts=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
                  -o LogLevel=ERROR -o PreferredAuthentications=publickey -o IdentitiesOnly=yes
                  -i "$bench_dir/client_key" "${algs[@]}")
sftp_client=(sftp "${openssh_key_opts[@]}" -P "$sshd_port" -R 16 -B 32768)
ssh_client=(ssh "${openssh_key_opts[@]}" -p "$sshd_port")

runs=$bench_dir/runs trip_runs=$bench_dir/trip_runs
: >"$runs"
: >"$trip_runs"
# verify WHAT FILE: the file must be the source; it goes at once, so that
# every transfer starts alike.
verify() {
  [[ $(sha256sum <"$2") == "$sum" ]] || { echo "${0##*/}: $1 differs from its source" >&2; exit 1; }
  rm -f "$2"
}

# transfer CLIENT OP REMOTE LOCAL: appends "CLIENT OP BYTES SECONDS" to runs.
transfer() {
  local who=$1 op=$2 out
  case $who in
    library)
      out=$("$client" "${lib_methods[@]}" "$sshd_port" "$bench_user" \
              "$([[ $op == up ]] && echo up-nopace || echo down)" "$3" "$4" | tail -n 1)
      echo "library $op $(cut -d' ' -f2-3 <<<"$out")" >>"$runs" ;;
    sftp)
      local cmd
      [[ $op == down ]] && cmd="get $3 $4" || cmd="put $4 $3"
      printf '%s\n' '!date +%s.%N' "$cmd" '!date +%s.%N' >"$bench_dir/batch"
      out=$("${sftp_client[@]}" -b "$bench_dir/batch" "$bench_user@127.0.0.1" </dev/null |
              grep -E '^[0-9]+\.[0-9]+$' | tr '\n' ' ')
      awk -v op="$op" -v b="$bytes" '{ printf "sftp %s %d %.6f\n", op, b, $2 - $1 }' <<<"$out" >>"$runs" ;;
    *)
      out=$(BRISKLINK_LIBRARY=$library PYTHONPATH=$here/../python PYTHONDONTWRITEBYTECODE=1 \
              "$python" "$here/python_bench.py" "$who" "$op" "$sshd_port" "$bench_user" "$3" "$4")
      echo "$(cut -d' ' -f1-4 <<<"$out")" >>"$runs" ;;
  esac
}

# trips CLIENT: appends "CLIENT run TRIPS SECONDS" to trip_runs.
trips() {
  local who=$1 t0 t1
  case $who in
    ssh)
      t0=$(now_ms)
      for _ in $(seq "$trips"); do
        "${ssh_client[@]}" "$bench_user@127.0.0.1" true </dev/null ||
          { echo "${0##*/}: ssh true failed" >&2; exit 1; }
      done
      t1=$(now_ms)
      awk -v n="$trips" -v a="$t0" -v b="$t1" 'BEGIN { printf "ssh run %d %.6f\n", n, (b - a) / 1000 }' \
        >>"$trip_runs" ;;
    *)
      BRISKLINK_LIBRARY=$library PYTHONPATH=$here/../python PYTHONDONTWRITEBYTECODE=1 \
        "$python" "$here/python_bench.py" "$who" run "$sshd_port" "$bench_user" "$trips" \
        "$bench_dir/client_key" | cut -d' ' -f1-4 >>"$trip_runs" ;;
  esac
}

for round in $(seq "$rounds"); do
  for who in "${clients[@]}"; do
    transfer "$who" down "$remote/source" "$local/down"
    verify "$who down" "$local/down"
    transfer "$who" up "$remote/up" "$local/source"
    verify "$who up" "$remote/up"
  done
  for who in "${run_clients[@]}"; do
    trips "$who"
  done
done
sshd_stop
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if (( ${#clients[@]} )); then
  # MiB/s per run, then the medians and brisklink's ratio to each.
  awk '{ printf "%-10s %-5s %8.1f MiB/s\n", $1, $2, $3 / 1048576 / $4 }' "$runs"
  rate() {
    awk -v c="$1" -v o="$2" '$1 == c && $2 == o { print $3 / 1048576 / $4 }' "$runs" | median
  }
  printf '\nmedians over %d rounds, %d MiB, %s%s, group14-sha256\n' "$rounds" $((bytes >> 20)) \
    "$cipher" "${mac:+ + $mac}"
  printf '%-10s %12s %12s %16s %16s\n' client "down MiB/s" "up MiB/s" "brisklink/it dn" "brisklink/it up"
  bd=$(rate brisklink down) bu=$(rate brisklink up)
  for who in "${clients[@]}"; do
    d=$(rate "$who" down) u=$(rate "$who" up)
    awk -v w="$who" -v d="$d" -v u="$u" -v bd="${bd:-0}" -v bu="${bu:-0}" 'BEGIN {
      printf "%-10s %12.1f %12.1f %15.2fx %15.2fx\n", w, d, u, d ? bd / d : 0, u ? bu / u : 0 }'
  done
fi

# Commands per second per run, then the medians and brisklink's ratio to each.
if (( ${#run_clients[@]} )); then
  echo
  awk '{ printf "%-12s %8.1f true/s\n", $1, $3 / $4 }' "$trip_runs"
  trip_rate() { awk -v c="$1" '$1 == c { print $3 / $4 }' "$trip_runs" | median; }
  printf '\nmedians over %d rounds of %d commands `true`\n' "$rounds" "$trips"
  printf '%-12s %10s %14s\n' client "true/s" "brisklink/it"
  br=$(trip_rate brisklink)
  for who in "${run_clients[@]}"; do
    r=$(trip_rate "$who")
    awk -v w="$who" -v r="$r" -v br="${br:-0}" 'BEGIN { printf "%-12s %10.1f %13.2fx\n", w, r, r ? br / r : 0 }'
  done
fi
