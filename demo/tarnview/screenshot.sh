#!/usr/bin/env bash
# Runs Tarnview under Xvfb against a throwaway SSH server on 127.0.0.1,
# types a log-in and a command with xdotool and saves a picture of the
# window, for a person to look at (no test looks at it).
#
# Usage: demo/tarnview/screenshot.sh [TARNVIEW [OUT.png]]
#   TARNVIEW  the program (default: build/release/demo/tarnview/tarnview)
#   OUT.png   where the picture goes (default: ./tarnview.png)
#
# The server is tests/peers/asyncssh_server.py with a one-off user, password
# and host key in a temp folder; its shell runs as the caller. Needs Xvfb,
# xdotool and ImageMagick's import (scripts/setup installs them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tarnview=${1:-$root/build/release/demo/tarnview/tarnview}
out=${2:-$PWD/tarnview.png}
user=demo
password=Tarn-Demo-pw1

die() { echo "screenshot: $*" >&2; exit 1; }
[[ -x $tarnview ]] || die "no program at $tarnview (build it: ninja -C build/release tarnview)"
for tool in Xvfb xdotool import ssh-keygen /usr/bin/python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for_file FILE PATTERN: waits up to 20 s until FILE holds PATTERN.
wait_for_file() {
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
wait_for_file "$tmp/display" '[0-9]' || die "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=:$(cat "$tmp/display")

ssh-keygen -q -t rsa -b 2048 -N '' -f "$tmp/host_rsa"
printf '%s' "$password" >"$tmp/password"
mkdir "$tmp/home"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$root/tests/peers/asyncssh_server.py" --port "$port" --user "$user" \
  --password-file "$tmp/password" --home "$tmp/home" --host-key "$tmp/host_rsa" \
  >"$tmp/server.out" 2>"$tmp/server.log" &
pids+=($!)
wait_for_file "$tmp/server.out" "listening on 127.0.0.1 port $port" ||
  die "the server did not start: $(cat "$tmp/server.log")"

QT_QPA_PLATFORM=xcb "$tarnview" 127.0.0.1 "$port" 2>"$tmp/tarnview.log" &
tarnview_pid=$!
pids+=("$tarnview_pid")
# The window shows once the connection stands.
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tarnview$' | head -n 1) ||
  die "no Tarnview window: $(cat "$tmp/tarnview.log")"
xdotool windowfocus --sync "$wid"

# type TEXT: types TEXT and Return, then gives the server time to answer.
type_line() {
  xdotool type --delay 40 -- "$1"
  xdotool key Return
  sleep 1.5
}
sleep 1
type_line "$user"
type_line "$password"
type_line 'echo "Hallo von Tarnview: $((6 * 7))"; uname -sr'

import -window "$wid" "$out"
echo "screenshot: $out"

# Escape is Cancel: the session ends the way a user ends it.
xdotool key Escape
for ((i = 0; i < 50; i++)); do
  kill -0 "$tarnview_pid" 2>/dev/null || break
  sleep 0.1
done
