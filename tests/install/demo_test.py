#!/usr/bin/python3
"""demo_test.py SOURCE BRISK (run by CTest): runs SOURCE/scripts/demo with
the tool BRISK on a pseudo-terminal, as a reader would in a terminal, and
compares what the terminal then shows with the output README.md shows (the
text block after the line "<!-- demo output -->"). What differs from run to
run (port, host key, temp folder, the transfer's rate) is masked on both
sides; everything else must match line by line. Then it runs the demo with
its output into a pipe, where the lines of the progress bar (which README.md
says need a terminal) are left out and the rest must match as well; and
once with --keep, whose server must answer the commands it prints and stop
with the command it prints."""

import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import time

MASKS = [
    (re.compile(r'port \d+'), 'port N'),
    (re.compile(r'PORT=\d+'), 'PORT=N'),
    (re.compile(r'SHA256:[A-Za-z0-9+/]{43}'), 'SHA256:KEY'),
    (re.compile(r'/tmp/brisk-demo\.\w+'), '/tmp/brisk-demo.DIR'),
    (re.compile(r'\d{4}-\d\d-\d\d \d\d:\d\d'), 'DATE TIME'),
    # The progress bar's rate and time.
    (re.compile(r'[\d.]+ [KMGT]?i?B/s'), 'RATE'),
    (re.compile(r'in \d+(:\d\d)+'), 'in TIME'),
]
# Wide enough for the progress bar to show the whole file name.
COLUMNS, ROWS = 120, 40
ESCAPE = re.compile(r'\x1b\[[0-9;?]*[A-Za-z]')
# A line that shows only on a terminal: brisk draws its progress bar there.
NEEDS_TERMINAL = re.compile(r' 100% \[#+\] ')
TIMEOUT_S = 180


def screen_lines(raw):
    """The lines a terminal shows for |raw|: a carriage return starts its
    line again (the progress bar redraws itself that way)."""
    lines = []
    for line in ESCAPE.sub('', raw).split('\n'):
        line = line.rstrip('\r')
        lines.append(line[line.rfind('\r') + 1:])
    while lines and not lines[-1]:
        lines.pop()
    return lines


def masked(lines):
    out = []
    for line in lines:
        for pattern, text in MASKS:
            line = pattern.sub(text, line)
        out.append(line.rstrip())
    return out


def readme_output(path):
    lines = open(path, encoding='utf-8').read().split('\n')
    start = lines.index('<!-- demo output -->') + 1
    if not lines[start].startswith('```'):
        sys.exit('demo test: no code block after "<!-- demo output -->" in README.md')
    end = lines.index('```', start + 1)
    return lines[start + 1:end]


def run_demo(source, brisk, terminal=True, args=()):
    """Runs the demo with its output on a new pseudo-terminal or, without
    |terminal|, into a pipe, and returns its exit status and output."""
    if terminal:
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', ROWS, COLUMNS, 0, 0))
    else:
        master, slave = os.pipe()
    env = dict(os.environ, BRISK=brisk)
    proc = subprocess.Popen([os.path.join(source, 'scripts', 'demo'), *args], cwd=source, env=env,
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                            start_new_session=not terminal)
    os.close(slave)
    raw = b''
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the demo and everything it started have gone
            break
        if not chunk:
            break
        raw += chunk
    os.close(master)
    try:
        rc = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        sys.exit('demo test: scripts/demo ran longer than {} s:\n{}'.format(
            TIMEOUT_S, raw.decode('utf-8', 'replace')))
    return rc, raw.decode('utf-8', 'replace')


def check_output(name, want, raw):
    got = masked(screen_lines(raw))
    if got != want:
        import difflib
        sys.exit('demo test: the output {} differs from README.md (- README, + demo):\n'.format(name) +
                 '\n'.join(difflib.unified_diff(want, got, 'README.md', 'scripts/demo', lineterm='')))
    for path in set(m.group(0) for m in re.finditer(r'/tmp/brisk-demo\.\w+', raw)):
        if os.path.exists(path):
            sys.exit('demo test: the demo left {} behind'.format(path))


def check_kept_server(raw, brisk):
    """The server of --keep answers what the demo printed, and its stop
    command ends it and removes its folder."""
    lines = screen_lines(raw)
    exports = [line.strip() for line in lines if line.strip().startswith('export PORT=')]
    stops = [line.split('stop it with: ', 1)[1] for line in lines if 'stop it with: ' in line]
    pids = [m.group(1) for m in re.finditer(r'keeps running \(pid (\d+)\)', raw)]
    if len(exports) != 1 or len(stops) != 1 or len(pids) != 1:
        sys.exit('demo test: --keep printed no export line, stop command or pid:\n' + raw)
    folder = os.path.dirname(stops[0])
    try:
        script = '{}\n"$BRISK" ssh -p "$PORT" --expect-host-key "$KEY" demo@127.0.0.1 \'echo kept-$((6*7))\''.format(
            exports[0])
        out = subprocess.run(['bash', '-c', script], env=dict(os.environ, BRISK=brisk), capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL)
        if out.returncode != 0 or 'kept-42' not in out.stdout:
            sys.exit('demo test: the kept server did not run the command ({}):\n{}{}'.format(
                out.returncode, out.stdout, out.stderr))
    finally:
        stopped = subprocess.run([stops[0]], capture_output=True, text=True, timeout=60)
    if stopped.returncode != 0 or os.path.exists(folder):
        sys.exit('demo test: {} did not remove {}: {}'.format(stops[0], folder, stopped.stderr))
    for _ in range(100):
        if not os.path.exists('/proc/' + pids[0]):
            return
        time.sleep(0.1)
    sys.exit('demo test: the kept server (pid {}) still runs after {}'.format(pids[0], stops[0]))


def main():
    source, brisk = sys.argv[1:3]
    # Given BRISK, the demo builds nothing, so it prints no build line.
    want = [line for line in masked(readme_output(os.path.join(source, 'README.md')))
            if not line.startswith('demo: building brisk')]

    rc, raw = run_demo(source, brisk)
    print('\n'.join(screen_lines(raw)))
    if rc != 0:
        sys.exit('demo test: scripts/demo exited with {}'.format(rc))
    check_output('on a terminal', want, raw)

    rc, raw = run_demo(source, brisk, terminal=False)
    if rc != 0:
        sys.exit('demo test: scripts/demo with its output into a pipe exited with {}:\n{}'.format(rc, raw))
    check_output('into a pipe', [line for line in want if not NEEDS_TERMINAL.search(line)], raw)

    rc, raw = run_demo(source, brisk, terminal=False, args=['--keep'])
    if rc != 0:
        sys.exit('demo test: scripts/demo --keep exited with {}:\n{}'.format(rc, raw))
    check_kept_server(raw, brisk)
    print('demo test: the output matches README.md on a terminal and into a pipe; --keep kept the server')


if __name__ == '__main__':
    main()
