#!/usr/bin/env bash
# SFTP throughput per cipher: a 256 MiB file downloaded and uploaded
# through SftpDownloadFile / SftpUploadFile (bench/sftp_bench) beside
# OpenSSH's `sftp -R 16 -B 32768` (16 requests of 32 KiB in flight, as our
# engine keeps), against one sshd on 127.0.0.1 with its internal-sftp
# subsystem that offers only the cipher measured, its MAC,
# diffie-hellman-group14-sha256 and rsa-sha2-512; both clients are told the
# same. OpenSSH's sftp with its default requests runs too, for reference.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel sftp_bench && bench/sftp_bench.sh
# BUILD (default build/rel) names the build folder, ROUNDS (default 3) the
# repetitions, BYTES (default 268435456) the size of the file. CIPHERS
# (default aes128-ctr) lists the ciphers to measure, one sshd after the
# other, e.g. CIPHERS="aes128-ctr aes128-gcm@openssh.com
# chacha20-poly1305@openssh.com"; MAC (default hmac-sha2-256) is forced
# beside every cipher that does not authenticate its packets itself (under
# the AEAD ones no MAC is negotiated, so none is forced). Our upload with
# pacing on sleeps up to 25 ms after each 32 KiB write, which holds it near
# 1.3 MB/s whatever the link does, so it moves a PACED_BYTES (default
# 33554432) head of the file instead; PACED_BYTES=$BYTES moves it whole,
# PACED_BYTES=0 leaves that upload out.
#
# The account's home, which holds the remote files, and the local files are
# on tmpfs (/dev/shm) when it is there, so the disk is not what is measured;
# the script says which filesystem it used. OpenSSH's client logs in with a
# key (no sshpass in the measured processes), ours with the password; the
# login is not measured, so this changes nothing the figures show.
#
# Each round runs: ours down, sftp down, ours up without pacing, sftp up,
# ours up with pacing, default sftp down and up, and one login-only sftp.
# Ours is timed around the export call inside the process, CPU being
# getrusage(RUSAGE_SELF) over it (worker thread included), and every run of
# it must report the cipher and MAC asked for as negotiated (SftpMethod).
# sftp is timed between `!date` stamps in its batch file around the get/put
# line, and its CPU is user + sys of sftp and the ssh it runs
# (/usr/bin/time) less the median of the login-only runs. Every transfer's
# result is checked against the source's SHA-256. Prints every run, then
# per cipher the medians and the median of the per-round ratios
# (ours / sftp), and the bound: what bench/packet_bench (built beside
# sftp_bench) measures the packet layer alone and the bare EVP calls to
# move under that cipher on one core.
set -euo pipefail

rounds=${ROUNDS:-3}
bytes=${BYTES:-268435456}
paced_bytes=${PACED_BYTES:-33554432}
read -ra ciphers <<<"${CIPHERS:-aes128-ctr}"
mac=${MAC:-hmac-sha2-256}
(( ${#ciphers[@]} > 0 )) || { echo "${0##*/}: CIPHERS is empty" >&2; exit 1; }
(( paced_bytes <= bytes )) || { echo "${0##*/}: PACED_BYTES is larger than BYTES" >&2; exit 1; }
# The temp dir of sshd_env.sh is the account's home: put it on tmpfs.
if [[ -z ${TMPDIR:-} && $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  export TMPDIR=/dev/shm
fi
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" sftp_bench
# Each transfer runs in a session of its own and the script waits for it in
# the background, so that a signal is handled at once: the handler stops the
# transfer with all its processes, then sshd_env.sh's EXIT trap stops sshd
# and removes the files.
transfer_pid=
run() {
  setsid "$@" </dev/null &
  transfer_pid=$!
  local rc=0
  wait "$transfer_pid" || rc=$?
  transfer_pid=
  return "$rc"
}
interrupted() {
  if [[ -n $transfer_pid ]]; then kill -- "-$transfer_pid" 2>/dev/null || kill "$transfer_pid" 2>/dev/null || true; fi
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM HUP

# The account reaches its files through the home, which keeps the root-only
# copies of the account files: it may pass through it, not list it.
chmod 711 "$bench_dir"
remote=$bench_dir/files local=$bench_dir/local
install -d -o 4243 -g 4243 "$remote"
mkdir "$local"
echo "files on $(stat -f -c %T "$bench_dir") ($bench_dir)"

head -c "$bytes" /dev/urandom >"$remote/source"
head -c "$paced_bytes" "$remote/source" >"$local/paced_source"
cp "$remote/source" "$local/source"
chmod 644 "$remote/source"
sum=$(sha256sum <"$remote/source")
paced_sum=$(sha256sum <"$local/paced_source")

ssh-keygen -q -t ed25519 -N '' -f "$bench_dir/client_key"
install -m 644 "$bench_dir/client_key.pub" "$bench_dir/authorized_keys"

# aead CIPHER: whether the cipher authenticates its packets itself, so that
# no MAC is negotiated beside it.
aead() { [[ $1 == *-gcm@openssh.com || $1 == chacha20-poly1305@openssh.com ]]; }

runs=$bench_dir/runs
: >"$runs"

# check WHAT FILE SUM: the transferred file must be the source; it goes
# afterwards so that every transfer starts from the same state.
check() {
  local got
  got=$(sha256sum <"$2")
  rm -f "$2"
  [[ $got == "$3" ]] || { echo "${0##*/}: $1 gave a file that differs from its source" >&2; exit 1; }
}

out=$bench_dir/out
# ours ROUND OP REMOTE LOCAL: one login with the cipher (and MAC) measured,
# one transfer. The first line of sftp_bench says what was negotiated.
ours() {
  run "$client" "${ours_methods[@]}" "$sshd_port" "$bench_user" "$2" "$3" "$4" >"$out"
  local negotiated
  negotiated=$(head -n 1 "$out")
  read -r _ _ _ got_cipher got_mac <<<"$negotiated"
  [[ $got_cipher == "$cipher" && $got_mac == "$want_mac" ]] ||
    { echo "${0##*/}: asked for $cipher and $want_mac, $negotiated" >&2; exit 1; }
  echo "$negotiated" >"$bench_dir/negotiated"
  echo "$cipher $1 ours $(tail -n +2 "$out")" >>"$runs"
}

# batch [LINE]: sftp's batch, the line between two `!date` stamps.
batch() { printf '%s\n' '!date +%s.%N' "$@" '!date +%s.%N' >"$bench_dir/batch"; }
# openssh ROUND CLIENT OP [SFTP_ARGS...]: sftp runs the batch; OP login
# moves no bytes.
openssh() {
  local round=$1 side=$2 op=$3 times=$bench_dir/times
  shift 3
  run /usr/bin/time -f '%U %S' -o "$times" "${sftp_client[@]}" "$@" -b "$bench_dir/batch" \
    "$bench_user@127.0.0.1" >"$out" || { echo "${0##*/}: sftp failed:" >&2; cat "$times" >&2; exit 1; }
  awk -v cipher="$cipher" -v r="$round" -v s="$side" -v o="$op" -v b="$bytes" -v times="$times" '
    /^[0-9]+\.[0-9]+$/ { t[++n] = $1 }
    END { getline cpu <times; split(cpu, c, " "); if (o == "login") b = 0
          printf "%s %s %s %s %d %.6f %.6f\n", cipher, r, s, o, b, t[2] - t[1], c[1] + c[2] }' "$out" >>"$runs"
}

for cipher in "${ciphers[@]}"; do
  algs=(-o Ciphers="$cipher" -o KexAlgorithms=diffie-hellman-group14-sha256
        -o HostKeyAlgorithms=rsa-sha2-512)
  ours_methods=(-c "$cipher")
  want_mac=none
  if ! aead "$cipher"; then
    algs+=(-o MACs="$mac")
    ours_methods+=(-m "$mac")
    want_mac=$mac
  fi
  sshd_start "${algs[@]}" -o "Subsystem sftp internal-sftp" -o PubkeyAuthentication=yes \
    -o AuthorizedKeysFile="$bench_dir/authorized_keys"
  sftp_client=(sftp -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
               -o LogLevel=ERROR -o PreferredAuthentications=publickey -o IdentitiesOnly=yes
               -i "$bench_dir/client_key" "${algs[@]}" -P "$sshd_port")
  for round in $(seq "$rounds"); do
    ours "$round" down "$remote/source" "$local/ours_down"
    check "ours down" "$local/ours_down" "$sum"
    batch "get $remote/source $local/sftp_down"
    openssh "$round" sftp down -R 16 -B 32768
    check "sftp down" "$local/sftp_down" "$sum"

    ours "$round" up-nopace "$remote/ours_up" "$local/source"
    check "ours up" "$remote/ours_up" "$sum"
    batch "put $local/source $remote/sftp_up"
    openssh "$round" sftp up -R 16 -B 32768
    check "sftp up" "$remote/sftp_up" "$sum"

    if (( paced_bytes > 0 )); then
      ours "$round" up "$remote/ours_paced" "$local/paced_source"
      check "ours paced up" "$remote/ours_paced" "$paced_sum"
    fi

    batch "get $remote/source $local/default_down"
    openssh "$round" sftp-default down
    check "default sftp down" "$local/default_down" "$sum"
    batch "put $local/source $remote/default_up"
    openssh "$round" sftp-default up
    check "default sftp up" "$remote/default_up" "$sum"

    batch
    openssh "$round" sftp login -R 16 -B 32768
  done
  sshd_stop
  echo "$cipher: ours $(cat "$bench_dir/negotiated")"
done
echo

# Figures per transfer: CIPHER ROUND CLIENT OP MIB MIB/S CPU_S/GIB. Ours
# "up" is the paced upload; the unpaced one is the "up" set beside sftp's.
# Each cipher's sftp CPU loses the median of that cipher's login-only runs.
figures=$bench_dir/figures
for cipher in "${ciphers[@]}"; do
  echo "$cipher $(awk -v k="$cipher" '$1 == k && $4 == "login" { print $7 }' "$runs" | median)"
done >"$bench_dir/login_cpu"
awk 'NR == FNR { login[$1] = $2; next }
  $4 != "login" {
    op = $4
    if ($3 == "ours" && op == "up") op = "up-paced"
    if ($3 == "ours" && op == "up-nopace") op = "up"
    mib = $5 / 1048576
    print $1, $2, $3, op, mib, mib / $6, ($7 - ($3 == "ours" ? 0 : login[$1])) / (mib / 1024)
  }' "$bench_dir/login_cpu" "$runs" >"$figures"
# typical CIPHER CLIENT OP FIELD: the median of one figure over the rounds.
typical() {
  awk -v k="$1" -v c="$2" -v o="$3" -v f="$4" '$1 == k && $3 == c && $4 == o { print $f }' \
    "$figures" | median
}
# ratio CIPHER OURS_OP SFTP_OP FIELD: the median of the per-round ratios
# ours / sftp.
ratio() {
  awk -v k="$1" -v a="$2" -v b="$3" -v f="$4" '$1 != k { next }
    $3 == "ours" && $4 == a { x[$2] = $f } $3 == "sftp" && $4 == b { y[$2] = $f }
    END { for (r in x) print x[r] / y[r] }' "$figures" | median
}

# The bound: what the packet layer alone, and the bare EVP calls, move per
# second under each cipher on one core (bench/packet_bench, 64 MiB).
bound=$bench_dir/bound
packet_bench=${client%/*}/packet_bench
if [[ -x $packet_bench ]]; then "$packet_bench" 64 >"$bound"; else : >"$bound"; fi

printf '%-30s %5s %-12s %-9s %6s %9s %10s\n' cipher round client op MiB MiB/s "CPU s/GiB"
awk '{ printf "%-30s %5d %-12s %-9s %6.0f %9.1f %10.2f\n", $1, $2, $3, $4, $5, $6, $7 }' "$figures"
printf '\nmedians over %d rounds; sftp is sftp -R 16 -B 32768; ours up is with SftpUploadPacing(h, 0)\n' "$rounds"
for cipher in "${ciphers[@]}"; do
  aead "$cipher" && label=$cipher || label="$cipher + $mac"
  printf '\n%s (login-only sftp: %.3f s CPU, subtracted from the sftp runs)\n' "$label" \
    "$(awk -v k="$cipher" '$1 == k { print $2 }' "$bench_dir/login_cpu")"
  printf '%-9s %11s %11s %8s %15s %15s %8s\n' op "ours MiB/s" "sftp MiB/s" ratio "ours CPU s/GiB" \
    "sftp CPU s/GiB" ratio
  for op in down up; do
    printf '%-9s %11.1f %11.1f %7.2fx %15.2f %15.2f %7.2fx\n' "$op" "$(typical "$cipher" ours "$op" 6)" \
      "$(typical "$cipher" sftp "$op" 6)" "$(ratio "$cipher" "$op" "$op" 6)" \
      "$(typical "$cipher" ours "$op" 7)" "$(typical "$cipher" sftp "$op" 7)" \
      "$(ratio "$cipher" "$op" "$op" 7)"
  done
  if (( paced_bytes > 0 )); then
    printf '%-9s %11.1f %11.1f %7.3fx %15.2f\n' up-paced "$(typical "$cipher" ours up-paced 6)" \
      "$(typical "$cipher" sftp up 6)" "$(ratio "$cipher" up-paced up 6)" \
      "$(typical "$cipher" ours up-paced 7)"
  fi
  awk -v l="$label" 'index($0, l) == 1 && substr($0, length(l) + 1) ~ /^ +[0-9]/ {
      n = split($0, f, " +"); printf "bound: the packet layer alone %.0f MiB/s, bare EVP %.0f MiB/s (one core)\n", f[n - 2] / 1.048576, f[n - 1] / 1.048576; found = 1 }
    END { if (!found) print "bound: build packet_bench to see it" }' "$bound"
  printf 'sftp with its default requests: down %.1f MiB/s, %.2f CPU s/GiB; up %.1f MiB/s, %.2f CPU s/GiB\n' \
    "$(typical "$cipher" sftp-default down 6)" "$(typical "$cipher" sftp-default down 7)" \
    "$(typical "$cipher" sftp-default up 6)" "$(typical "$cipher" sftp-default up 7)"
done
echo
echo "aims: throughput ratio >= 1.0x (up without pacing), CPU ratio <= 0.8x"
