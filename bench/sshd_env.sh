# sshd_env.sh: a throwaway OpenSSH sshd on 127.0.0.1 for the benchmark
# scripts, which source it (it is not run by itself):
#   source "$(dirname "${BASH_SOURCE[0]}")/sshd_env.sh" PROGRAM
# PROGRAM is the bench program the script runs, looked for in the build
# folder named by BUILD (default build/rel); the script stops when it has
# not been built.
#
# Password logins need an account with a known password; rather than touch
# the machine's account files, sshd runs in a private mount namespace where
# a copy of the whole /etc, whose passwd, shadow and group hold a throwaway
# user (shell /bin/sh, home in a temp dir), is bind-mounted over the real
# one. The whole folder, not the three files: a mount over a single file is
# detached when anything on the machine replaces that file by rename, and
# the user with it. That needs root.
#
# After sourcing:
#   client                       the path of PROGRAM
#   bench_dir, bench_user        the temp dir and the throwaway user
#   BRISK_PASSWORD, SSHPASS      its password, exported for our clients and
#                                for sshpass -e
#   openssh_opts                 options that make OpenSSH's ssh log in with
#                                that password and nothing else
#   sshd_start [SSHD_ARGS...]    starts sshd on a free port with extra
#                                arguments (-o KEY=VALUE ...); sets sshd_port
#   sshd_stop                    stops it
#   now_ms, median               a clock and the median of numbers on stdin
# The temp dir and a running sshd go when the script exits.

client=${BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/rel}/bench/$1
[[ -x $client ]] || { echo "${0##*/}: build $client first (ninja -C ${client%/bench/*} $1)" >&2; exit 1; }
(( EUID == 0 )) || { echo "${0##*/}: needs root (password logins to sshd)" >&2; exit 1; }

bench_dir=$(mktemp -d)
bench_user=briskbench
sshd_pid=
sshd_port=
sshd_env_cleanup() {
  sshd_stop
  rm -rf "$bench_dir"
}
trap sshd_env_cleanup EXIT

BRISK_PASSWORD=Brisk-bench-$RANDOM$RANDOM
SSHPASS=$BRISK_PASSWORD
export BRISK_PASSWORD SSHPASS

ssh-keygen -q -t rsa -b 2048 -N '' -f "$bench_dir/host_rsa"
cp -a /etc "$bench_dir/etc"
echo "$bench_user:x:4243:4243::$bench_dir:/bin/sh" >>"$bench_dir/etc/passwd"
echo "$bench_user:$(openssl passwd -6 "$BRISK_PASSWORD"):19000:0:99999:7:::" >>"$bench_dir/etc/shadow"
echo "$bench_user:x:4243:" >>"$bench_dir/etc/group"
cat >"$bench_dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
HostKey $bench_dir/host_rsa
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AllowUsers $bench_user
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 100
CONF

openssh_opts=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
              -o PreferredAuthentications=password -o PubkeyAuthentication=no -o LogLevel=ERROR)

sshd_start() {
  sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local d=$bench_dir
  # sshd's arguments go to the inner shell as "$@" so that none is split.
  unshare --mount --propagation private sh -c "mount --bind $d/etc /etc && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f $d/sshd_config -p $sshd_port \"\$@\"" \
    sshd "$@" 2>"$d/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do grep -q "Server listening" "$d/sshd.log" && return 0; sleep 0.1; done
  echo "${0##*/}: sshd did not start:" >&2
  cat "$d/sshd.log" >&2
  exit 1
}

sshd_stop() {
  [[ -n $sshd_pid ]] || return 0
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
}

now_ms() { date +%s%N | awk '{ printf "%.3f\n", $1 / 1e6 }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
