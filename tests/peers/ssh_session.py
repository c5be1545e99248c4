"""What the Python SSH test servers share: their command line, their log
lines and the shell a session runs."""

import argparse
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios

READY_TEXT = 'listening on 127.0.0.1 port {}'


def parse_args(description, extra=None):
    """The settings both servers take; |extra| adds a server's own."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--user', required=True)
    # The password comes in a file, so it shows in no process listing.
    p.add_argument('--password-file', required=True)
    p.add_argument('--shell', default='/bin/sh')
    p.add_argument('--home', required=True)
    p.add_argument('--host-key', action='append', default=[],
                   help='private key file in OpenSSH format (repeatable)')
    for name in ('host-key-algs', 'kex-algs', 'encryption-algs', 'mac-algs'):
        p.add_argument('--' + name, type=_names, default=[],
                       help='comma-separated names; empty: the defaults')
    p.add_argument('--banner', default='')
    if extra:
        extra(p)
    return p.parse_args()


def _names(text):
    return [n for n in text.split(',') if n]


def read_secret(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def log(text):
    print(text, file=sys.stderr, flush=True)


def log_auth(method, user):
    # Never the password: tests count these lines.
    log('auth method={} user={}'.format(method, user))


def announce(port):
    print(READY_TEXT.format(port), flush=True)


def set_window(fd, cols, rows):
    if cols > 0 and rows > 0:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))


def _take_terminal():
    # Runs in the child after setsid(): the pty becomes its controlling
    # terminal, so the shell gets job control and ^C.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def spawn(args, command, term=None, cols=0, rows=0):
    """Starts the session's shell: `SHELL -c COMMAND` for an exec request,
    SHELL for a shell request; on a new pty when |term| is given.

    Returns (process, pty master fd or None)."""
    argv = [args.shell] if command is None else [args.shell, '-c', command]
    env = {'HOME': args.home, 'USER': args.user, 'LOGNAME': args.user,
           'SHELL': args.shell, 'PATH': '/usr/local/bin:/usr/bin:/bin'}
    if term is None:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=args.home, env=env)
        return proc, None
    env['TERM'] = term
    master, slave = os.openpty()
    set_window(master, cols, rows)
    try:
        proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                cwd=args.home, env=env, start_new_session=True,
                                preexec_fn=_take_terminal)
    finally:
        os.close(slave)
    return proc, master


def exit_code(proc):
    # A shell killed by a signal reports it the way a shell would.
    return proc.returncode if proc.returncode >= 0 else 128 - proc.returncode


def exit_signal(proc):
    """The name of the signal that killed |proc| as "exit-signal" sends it
    ("KILL"), or None when it exited by itself."""
    if proc.returncode >= 0:
        return None
    return signal.Signals(-proc.returncode).name[len('SIG'):]
