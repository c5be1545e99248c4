#!/usr/bin/env bash
# install_test.sh BUILD SOURCE VERSION CC GENERATOR (run by CTest): installs
# the build folder BUILD into a temporary prefix, checks what lies there,
# builds the README's C example (the code blocks of SOURCE/README.md that a
# "<!-- file: NAME -->" line names) through find_package and through
# pkg-config, and runs both builds and the README's Python example (with the
# installed package) against an asyncssh server on 127.0.0.1, as a user of
# the installed tree would.
set -euo pipefail
build=$1 src=$2 version=$3 cc=$4 generator=$5

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}
# run LOG CMD...: runs CMD with its output in LOG, shown when it fails.
run() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

prefix=$work/prefix
run "$work/install.log" cmake --install "$build" --prefix "$prefix"

lib=$(find "$prefix" -name "libbrisklink.so.$version" -print -quit)
[[ -n $lib ]] || fail "no libbrisklink.so.$version under the prefix"
libdir=$(dirname "$lib")
for f in "$libdir/libbrisklink.so.0" "$libdir/libbrisklink.so" "$prefix/include/brisklink.h" \
  "$libdir/cmake/Brisklink/BrisklinkConfig.cmake" "$libdir/pkgconfig/brisklink.pc" "$prefix/bin/brisk" \
  "$prefix/share/man/man1/brisk.1"; do
  [[ -e $f ]] || fail "not installed: ${f#"$prefix"/}"
done
readelf -d "$lib" | grep -q 'SONAME.*\[libbrisklink\.so\.0\]' || fail "the library's SONAME is not libbrisklink.so.0"
# The installed tool finds the installed library by itself.
run "$work/brisk.log" env -u LD_LIBRARY_PATH "$prefix/bin/brisk" --help
# man finds the page through the prefix's bin folder on PATH.
PATH=$prefix/bin:$PATH MANPATH= man -w brisk 2>/dev/null | grep -qxF "$prefix/share/man/man1/brisk.1" ||
  fail "man does not find the installed brisk(1) under the prefix"

# The README's examples, as a reader would copy them.
example=$work/example
mkdir -p "$example"
awk -v dir="$example" '
  /^<!-- file: [^ ]+ -->$/ { name = $3; next }
  name != "" && /^```/ { if (out != "") { close(out); out = ""; name = "" } else out = dir "/" name; next }
  out != "" { print > out }
' "$src/README.md"
for f in remote.c CMakeLists.txt transfer.py; do
  [[ -s $example/$f ]] || fail "README.md shows no $f (a code block after <!-- file: $f -->)"
done

run "$work/cmake.log" cmake -S "$example" -B "$example/cmake-build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
run "$work/cmake-build.log" cmake --build "$example/cmake-build"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs brisklink) || fail "pkg-config does not know brisklink"
# shellcheck disable=SC2086 # the flags are words
run "$work/cc.log" "$cc" -Wall -Wextra -Werror "$example/remote.c" $flags -o "$example/remote"

# A throwaway server with a modern host key, on a free port.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
password=Install-$RANDOM$RANDOM
printf '%s' "$password" >"$work/password"
mkdir -p "$work/home/docs"
printf 'brisk\n' >"$work/home/docs/notes.txt"
for _ in 1 2 3 4 5; do
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  /usr/bin/python3 "$src/tests/peers/asyncssh_server.py" --port "$port" --user demo \
    --password-file "$work/password" --home "$work/home" --host-key "$work/host_ed25519" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on 127.0.0.1 port $port" "$work/server.out" && break 2
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[[ -n $server_pid ]] || { cat "$work/server.err" >&2; fail "the asyncssh server did not start"; }
export BRISK_PASSWORD=$password

# check_remote PROGRAM [ENV...]: the command's output arrives and its exit
# status is the program's.
check_remote() {
  local program=$1 out rc=0
  shift
  out=$(env "$@" timeout 60 "$program" demo 127.0.0.1 "$port" 'echo brisk-$((6*7)); (exit 3)') || rc=$?
  [[ $out == *brisk-42* ]] || fail "$program printed no command output: $out"
  ((rc == 3)) || fail "$program exited with $rc, not the command's 3"
}
check_remote "$example/cmake-build/remote" -u LD_LIBRARY_PATH
check_remote "$example/remote" LD_LIBRARY_PATH="$libdir"

# The Python example with the installed package alone: it finds the
# library beside itself (no LD_LIBRARY_PATH, no BRISKLINK_LIBRARY).
package=$(find "$prefix" -type d -name brisklink -path '*python3*' -print -quit)
[[ -n $package && -e $package/__init__.py ]] || fail "the Python package is not installed"
fingerprint=$(ssh-keygen -lf "$work/host_ed25519.pub" | cut -d' ' -f2)
printf 'brisk\nsecond line\n' >"$example/notes.txt"
out=$(cd "$example" && env -u LD_LIBRARY_PATH -u BRISKLINK_LIBRARY PYTHONPATH="$(dirname "$package")" \
        PYTHONDONTWRITEBYTECODE=1 timeout 60 /usr/bin/python3 transfer.py demo 127.0.0.1 "$port" \
        "$fingerprint") || fail "transfer.py failed ($?): $out"
[[ $out == $'apple\npear\nexit status 0\nfirst line: brisk' ]] || fail "transfer.py printed: $out"
cmp -s "$example/notes.txt" "$example/back.txt" || fail "transfer.py's file did not come back whole"
[[ ! -e $work/home/copy.txt ]] || fail "transfer.py left its remote copy"
echo "install test: installed into a temporary prefix; the README's examples built through find_package and pkg-config and ran"
