#!/usr/bin/env bash
# Many small files over one SFTP connection: COUNT (default 500) files of
# SIZE (default 4096) bytes downloaded through one handle by 1 thread and by
# THREADS (default 8) threads sharing it (bench/sftp_parallel), against one
# sshd on 127.0.0.1 with its internal-sftp subsystem, ROUNDS (default 5)
# times, the orders alternating. Prints every run, then the median seconds
# per thread count and the median of the per-round speed-ups.
#
# Run as root (sshd_env.sh says why) after a Release build of the library:
#   ninja -C build/rel brisklink && bench/sftp_parallel.sh
# The script compiles bench/sftp_parallel.c into the build folder (BUILD,
# default build/rel) against that library.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${BUILD:-$here/../build/rel}
mkdir -p "$build/bench"
cc -O2 -Wall -Wextra -Werror -I"$here/../include" "$here/sftp_parallel.c" -o "$build/bench/sftp_parallel" \
  -L"$build/src" -Wl,-rpath,"$build/src" -lbrisklink -pthread

rounds=${ROUNDS:-5}
count=${COUNT:-500}
size=${SIZE:-4096}
threads=${THREADS:-8}
if [[ -z ${TMPDIR:-} && $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  export TMPDIR=/dev/shm
fi
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" sftp_parallel
chmod 711 "$bench_dir"
remote=$bench_dir/files
install -d -o 4243 -g 4243 "$remote"
for ((i = 0; i < count; i++)); do head -c "$size" /dev/urandom >"$remote/f$i"; done
chown -R 4243:4243 "$remote"
sshd_start -o KexAlgorithms=diffie-hellman-group14-sha256 -o "Subsystem sftp internal-sftp"
echo "filesystem: $(stat -f -c %T "$remote"); $count files of $size bytes"

one=() many=() ratios=()
for ((r = 0; r < rounds; r++)); do
  if (( r % 2 )); then order=("$threads" 1); else order=(1 "$threads"); fi
  out=$("$client" "$sshd_port" "$bench_user" "$remote" "$count" "${order[@]}")
  echo "$out"
  s1=$(awk '$2 == 1 { print $8 }' <<<"$out")
  sn=$(awk -v n="$threads" '$2 == n { print $8 }' <<<"$out")
  one+=("$s1") many+=("$sn")
  ratios+=("$(awk -v a="$s1" -v b="$sn" 'BEGIN { printf "%.2f", a / b }')")
done
echo "median seconds: 1 thread $(printf '%s\n' "${one[@]}" | median), $threads threads $(printf '%s\n' "${many[@]}" | median)"
echo "median speed-up: $(printf '%s\n' "${ratios[@]}" | median)"
