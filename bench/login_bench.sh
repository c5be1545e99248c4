#!/usr/bin/env bash
# Login latency per key-exchange method: SshConnect (bench/ssh_login) beside
# OpenSSH's ssh running `true`, against the same sshd on 127.0.0.1 with the
# same method, host key, cipher and MAC, runs interleaved (ours, theirs,
# ours, ...). Prints the median of each and the ratio.
#
# Needs root (sshd's password logins run in a private mount namespace with
# copies of the account files holding a throwaway user) and a Release
# build: BUILD=build/rel (default) after `ninja -C build/rel ssh_login`.
# ROUNDS (default 9) sets the runs per side and method.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/rel}
rounds=${ROUNDS:-9}
client=$build/bench/ssh_login
[[ -x $client ]] || { echo "login_bench: build $client first (ninja -C $build ssh_login)" >&2; exit 1; }
(( EUID == 0 )) || { echo "login_bench: needs root (password logins to sshd)" >&2; exit 1; }

dir=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

user=briskbench
password=Brisk-bench-$RANDOM$RANDOM
ssh-keygen -q -t rsa -b 2048 -N '' -f "$dir/host_rsa"
cp /etc/passwd /etc/shadow /etc/group "$dir/"
echo "$user:x:4243:4243::$dir:/bin/sh" >>"$dir/passwd"
echo "$user:$(openssl passwd -6 "$password"):19000:0:99999:7:::" >>"$dir/shadow"
echo "$user:x:4243:" >>"$dir/group"
cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $dir/host_rsa
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AllowUsers $user
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 100
CONF

methods=(diffie-hellman-group1-sha1 diffie-hellman-group14-sha1 diffie-hellman-group14-sha256
         diffie-hellman-group16-sha512 diffie-hellman-group18-sha512)
cipher=aes256-cbc mac=hmac-sha1 hostkey=rsa-sha2-512
export BRISK_PASSWORD=$password SSHPASS=$password

now_ms() { date +%s%N | awk '{ printf "%.3f\n", $1 / 1e6 }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

printf '%-32s %12s %12s %8s\n' method "ours (ms)" "ssh (ms)" ratio
for kex in "${methods[@]}"; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  unshare --mount --propagation private sh -c "mount --bind $dir/passwd /etc/passwd && mount --bind $dir/shadow /etc/shadow && mount --bind $dir/group /etc/group && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f $dir/sshd_config -p $port -o KexAlgorithms=$kex -o HostKeyAlgorithms=$hostkey -o Ciphers=$cipher -o MACs=$mac" 2>"$dir/sshd.log" &
  pid=$!
  for _ in $(seq 50); do grep -q "Server listening" "$dir/sshd.log" && break; sleep 0.1; done
  ours=() theirs=()
  for _ in $(seq "$rounds"); do
    t0=$(now_ms); "$client" "$port" "$user" >/dev/null; t1=$(now_ms)
    ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    t0=$(now_ms)
    sshpass -e ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
      -o PreferredAuthentications=password -o PubkeyAuthentication=no -o KexAlgorithms="$kex" \
      -o HostKeyAlgorithms="$hostkey" -o Ciphers="$cipher" -o MACs="$mac" -p "$port" "$user@127.0.0.1" true 2>/dev/null
    t1=$(now_ms)
    theirs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  mo=$(printf '%s\n' "${ours[@]}" | median)
  mt=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-32s %12.1f %12.1f %8.2f\n' "$kex" "$mo" "$mt" "$(awk -v a="$mo" -v b="$mt" 'BEGIN { print a / b }')"
done
echo "ours: the whole ssh_login process (connect, login, close); ssh: the whole client process, which also opens a session and runs true"
