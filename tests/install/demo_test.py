#!/usr/bin/python3
"""demo_test.py SOURCE BRISK (run by CTest): runs SOURCE/scripts/demo with
the tool BRISK on a pseudo-terminal, as a reader would in a terminal, and
compares what the terminal then shows with the output README.md shows (the
text block after the line "<!-- demo output -->"). What differs from run to
run (port, host key, temp folder, the transfer's rate) is masked on both
sides; everything else must match line by line."""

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


def run_demo(source, brisk):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', ROWS, COLUMNS, 0, 0))
    env = dict(os.environ, BRISK=brisk)
    proc = subprocess.Popen([os.path.join(source, 'scripts', 'demo')], cwd=source, env=env,
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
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


def main():
    source, brisk = sys.argv[1:3]
    rc, raw = run_demo(source, brisk)
    shown = screen_lines(raw)
    print('\n'.join(shown))
    if rc != 0:
        sys.exit('demo test: scripts/demo exited with {}'.format(rc))
    # Given BRISK, the demo builds nothing, so it prints no build line.
    want = [line for line in masked(readme_output(os.path.join(source, 'README.md')))
            if not line.startswith('demo: building brisk')]
    got = masked(shown)
    if got != want:
        import difflib
        sys.exit('demo test: the output differs from README.md (- README, + demo):\n' +
                 '\n'.join(difflib.unified_diff(want, got, 'README.md', 'scripts/demo', lineterm='')))
    left = [m.group(0) for m in re.finditer(r'/tmp/brisk-demo\.\w+', raw)]
    for path in set(left):
        if os.path.exists(path):
            sys.exit('demo test: the demo left {} behind'.format(path))
    print('demo test: the output matches README.md')


if __name__ == '__main__':
    main()
