#!/usr/bin/env bash
# Public-key figures, ours beside OpenSSH's, runs interleaved (ours, theirs,
# ours, ...), medians over ROUNDS and their ratio:
#
# 1. A login with an unencrypted ed25519 key: the whole `ssh_login -i KEY`
#    process (SshAddIdentityFile, SshConnect, SshClose; no session) beside
#    `ssh -i KEY -o BatchMode=yes ... true`, and beside the same ssh stopped
#    right after it logged in (-N and a LocalCommand that ends it), against
#    one sshd on 127.0.0.1 with password logins off and the key in the
#    account's authorized_keys, both told curve25519-sha256, rsa-sha2-512,
#    aes256-cbc and hmac-sha1 (as bench/login_bench.sh).
# 2. Reading an encrypted key file as ssh-keygen writes it by default
#    (openssh-key-v1, aes256-ctr, bcrypt_pbkdf with 16 rounds): the whole
#    `key_load KEY` process (SshAddIdentityFile with the passphrase) beside
#    `ssh-keygen -y -P PASS -f KEY`, for an ed25519 and an RSA 3072 key.
#
# Run as root (sshd_env.sh says why) after a Release build:
#   ninja -C build/rel ssh_login key_load && bench/key_bench.sh
# BUILD (default build/rel) names the build folder; ROUNDS (default 15) sets
# the runs per side and row.
set -euo pipefail

rounds=${ROUNDS:-15}
source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" ssh_login
key_load=${client%/*}/key_load
[[ -x $key_load ]] || { echo "${0##*/}: build $key_load first (ninja -C ${client%/bench/*} key_load)" >&2; exit 1; }

kex=curve25519-sha256 hostkey=rsa-sha2-512 cipher=aes256-cbc mac=hmac-sha1
ms_since() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- 1. login with an ed25519 key ----

ssh-keygen -q -t ed25519 -N '' -C brisk-bench -f "$bench_dir/id_ed25519"
mkdir -p "$bench_dir/.ssh"
cp "$bench_dir/id_ed25519.pub" "$bench_dir/.ssh/authorized_keys"
# sshd reads authorized_keys as the account, which must get through the home.
chmod 0711 "$bench_dir"
chmod 0755 "$bench_dir/.ssh"
chmod 0644 "$bench_dir/.ssh/authorized_keys"
sshd_start -o PubkeyAuthentication=yes -o PasswordAuthentication=no -o KexAlgorithms=$kex \
  -o HostKeyAlgorithms=$hostkey -o Ciphers=$cipher -o MACs=$mac
key_opts=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
          -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o PreferredAuthentications=publickey
          -i "$bench_dir/id_ed25519" -o KexAlgorithms=$kex -o HostKeyAlgorithms=$hostkey
          -o Ciphers=$cipher -o MACs=$mac -p "$sshd_port")
ours=() theirs=() bare=()
for _ in $(seq "$rounds"); do
  t0=$(now_ms); got=$("$client" -i "$bench_dir/id_ed25519" "$sshd_port" "$bench_user" "$kex"); ours+=("$(ms_since "$t0")")
  [[ ${got#* } == "$kex" ]] || { echo "${0##*/}: asked for $kex, ssh_login chose ${got#* }" >&2; exit 1; }
  t0=$(now_ms)
  ssh "${key_opts[@]}" "$bench_user@127.0.0.1" true
  theirs+=("$(ms_since "$t0")")
  # LocalCommand runs once the login is done and ends ssh; waited for as a
  # background job, so that bash says nothing of the signal.
  t0=$(now_ms)
  ssh "${key_opts[@]}" -N -o PermitLocalCommand=yes -o 'LocalCommand=kill -TERM $PPID' "$bench_user@127.0.0.1" &
  wait $! || true
  bare+=("$(ms_since "$t0")")
done
sshd_stop
grep -q "Accepted publickey for $bench_user" "$bench_dir/sshd.log" ||
  { echo "${0##*/}: sshd logged no key login:" >&2; cat "$bench_dir/sshd.log" >&2; exit 1; }
mo=$(printf '%s\n' "${ours[@]}" | median)
mt=$(printf '%s\n' "${theirs[@]}" | median)
mb=$(printf '%s\n' "${bare[@]}" | median)
printf '%-34s %10s %10s %8s %14s %8s\n' "login, ed25519 key" "ours (ms)" "ssh (ms)" ratio "ssh -N (ms)" ratio
printf '%-34s %10.1f %10.1f %8s %14.1f %8s\n' "$kex" "$mo" "$mt" "$(ratio "$mo" "$mt")" "$mb" "$(ratio "$mo" "$mb")"
echo "ours: the whole ssh_login process; ssh: the whole client, which also opens a session and runs true; ssh -N: stopped once logged in"
echo

# ---- 2. reading an encrypted key file ----

passphrase=bench-pass-$RANDOM
printf '%-34s %10s %10s %8s\n' "encrypted key file" "ours (ms)" "keygen (ms)" ratio
for type in ed25519 rsa; do
  key=$bench_dir/enc_$type
  args=(-t "$type")
  [[ $type == rsa ]] && args+=(-b 3072)
  ssh-keygen -q "${args[@]}" -N "$passphrase" -C brisk-bench -f "$key"
  head -c 200 "$key" | grep -q "BEGIN OPENSSH PRIVATE KEY" || { echo "${0##*/}: $key is not openssh-key-v1" >&2; exit 1; }
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    t0=$(now_ms); BRISK_PASSPHRASE=$passphrase "$key_load" "$key" >/dev/null; ours+=("$(ms_since "$t0")")
    t0=$(now_ms); ssh-keygen -y -P "$passphrase" -f "$key" >/dev/null; theirs+=("$(ms_since "$t0")")
  done
  mo=$(printf '%s\n' "${ours[@]}" | median)
  mt=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-34s %10.1f %10.1f %8s\n' "$type, aes256-ctr, 16 rounds" "$mo" "$mt" "$(ratio "$mo" "$mt")"
done
echo "ours: the whole key_load process (SshAddIdentityFile with the passphrase); keygen: the whole ssh-keygen -y process"
