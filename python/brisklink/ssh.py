"""SSH: commands run like subprocess.run, and interactive shells."""

from __future__ import annotations

import ctypes
import math
import time

from . import errors
from ._common import SLICE_S, Handle, Settings, encode_text
from ._lib import lib
from ._stream import Stream

# Bytes handed to SshWrite at a time, and how many may wait in the
# library's queue: the queue takes 10 MiB, more than a pipe needs.
WRITE_CHUNK = 256 * 1024
QUEUE_HIGH = 1024 * 1024
READ_SIZE = 256 * 1024

SSH_EXIT_SIGNAL = 33


class CompletedCommand:
    """What run() returns: the command's output, its exit status, or the
    name of the signal that ended it ("KILL"; exit_status is then None)."""

    def __init__(self, args, stdout, stderr, exit_status, signal):
        self.args = args
        self.stdout = stdout
        self.stderr = stderr
        self.exit_status = exit_status
        self.signal = signal

    def __repr__(self):
        return ("CompletedCommand(args={!r}, exit_status={!r}, signal={!r}, stdout={} bytes, "
                "stderr={} bytes)".format(self.args, self.exit_status, self.signal,
                                          len(self.stdout), len(self.stderr)))


def _exit_of(ptr):
    """(exit status, signal name) once the command ended, else None."""
    name = ctypes.create_string_buffer(72)
    rc = lib().SshExitStatus(ptr, name, len(name))
    if rc >= 0:
        return rc, None
    if rc == -SSH_EXIT_SIGNAL:
        return None, name.value.decode("ascii", "replace")
    return None


class _Session:
    """One connected handle: the library gives each connection one shell or
    command."""

    def __init__(self, settings, command, term, size, stderr_mode):
        self.handle = Handle(lib().SshCreate, lib().SshClose, lib().SshBreak)
        try:
            ptr = self.handle.ptr
            lb = lib()
            settings.apply(self.handle, "Ssh", errors.check_ssh)
            if command is not None:
                errors.check_ssh(lb.SshSetCommand(ptr, encode_text(command, "command")))
            errors.check_ssh(lb.SshSetTerminal(ptr, encode_text(term, "terminal type"), *size))
            errors.check_ssh(lb.SshSetStderr(ptr, stderr_mode))
            errors.check_ssh(settings.connect(self.handle, lb.SshConnect, lb.SshBreak))
        except BaseException:
            self.handle.close()
            raise
        self.buf = ctypes.create_string_buffer(READ_SIZE)

    def wait(self, seconds):
        """SshWait for up to |seconds|, in slices so Ctrl-C gets through;
        True when data came, False at the time-out or once the session
        stopped (the reads then give its code)."""
        deadline = time.monotonic() + max(0.0, seconds)
        lb = lib()
        while True:
            left = deadline - time.monotonic()
            # Rounded up: a slice cut to 0 ms would return at once, over
            # and over, through the last millisecond.
            ms = math.ceil(min(max(left, 0.0), SLICE_S) * 1000)
            ptr = self.handle.ptr
            try:
                if lb.SshWait(ptr, ms, 0):
                    return True
            except KeyboardInterrupt:
                self.handle.brk()
                raise
            # A stopped session's Wait returns 0 at once: waiting on would
            # spin until the deadline, and the end would be seen only then.
            if left <= 0 or not lb.SshIsConnected(ptr):
                return False

    def read(self, fn):
        """Bytes now queued (b"" for none), or the stop code as an int."""
        n = fn(self.handle.ptr, self.buf, READ_SIZE)
        if n > 0:
            return ctypes.string_at(self.buf, n)
        return b"" if n == 0 else -n

    def write(self, data):
        """Queues what the queue takes of |data| without waiting; returns
        the count queued, or the negated code when the session takes no
        more input (it stopped, or its input was ended)."""
        lb = lib()
        ptr = self.handle.ptr
        queued = lb.SshWriteCount(ptr)
        if queued < 0:
            return queued
        if queued >= QUEUE_HIGH:
            return 0
        chunk = bytes(data[:WRITE_CHUNK])
        return lb.SshWrite(ptr, chunk, len(chunk))

    def ended(self, code):
        """The command's end, from the stop code SshRead gave."""
        end = _exit_of(self.handle.ptr)
        if end is None:
            # Stopped without a status: a lost connection, a break.
            raise errors.ssh_error(code if code > 1 else 1)
        return end

    def close(self):
        self.handle.close()


class SSH:
    """Connection settings for one server; every run() and shell() is a
    connection of its own (a library handle carries one session).

    |identities|: private key files, each a path or (path, passphrase);
    |agent|: True for $SSH_AUTH_SOCK or a socket path; |host_key|: a
    "SHA256:..." fingerprint the server's key must have; |host_key_check|:
    callable(host, port, algorithm, key_blob, fingerprint) -> bool;
    |methods|: {"kex"|"hostkey"|"cipher"|"mac": names}, see MODERN_METHODS;
    |timeout|: seconds for resolution, connect and login; |keepalive|:
    (seconds, max_missed); |prompter|: callable(kind, name, instruction,
    [(prompt, echo)]) -> answers or None to cancel, for what the login asks
    of a person (kind "password" when no password was given, "passphrase"
    for an encrypted key the server took, "keyboard" for a
    keyboard-interactive round), called on the connecting thread."""

    def __init__(self, host, port=22, user=None, password=None, identities=(), agent=False,
                 host_key=None, methods=None, timeout=30, host_key_check=None, keepalive=None,
                 prompter=None):
        if user is None:
            raise ValueError("user is required")
        self._settings = Settings(host, port, user, password, identities, agent, host_key,
                                  host_key_check, methods, timeout, keepalive, prompter)
        self._shells = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the shells still open."""
        shells, self._shells = self._shells, []
        for shell in shells:
            shell.close()

    def run(self, command: str | bytes, input: bytes | None = None,
            timeout: float | None = None) -> CompletedCommand:
        """Runs |command| on an exec channel without a terminal (binary-exact)
        and returns a CompletedCommand. |input| (bytes) is sent as its stdin,
        then end of file; stdout and stderr are kept apart. |timeout|:
        seconds for the command after the login (BrisklinkTimeoutError)."""
        if input is not None and not isinstance(input, (bytes, bytearray, memoryview)):
            raise TypeError("input must be bytes")
        session = _Session(self._settings, command, None, (80, 24), 2)
        try:
            return self._pump(session, command, memoryview(bytes(input or b"")), timeout)
        finally:
            session.close()

    @staticmethod
    def _pump(session, command, data, timeout):
        # Input and output move together: the server stops reading stdin
        # once its output window is full, so writing all first could stall.
        lb = lib()
        deadline = None if timeout is None else time.monotonic() + timeout
        out, err = [], []
        out_code = err_code = None
        eof_sent = False
        while out_code is None or err_code is None:
            moved = False
            if not eof_sent:
                if data:
                    n = session.write(data)
                    # A command that ended without reading all its input
                    # ends as it ended, as with a pipe's EPIPE.
                    data = data[n:] if n >= 0 else data[:0]
                    moved = n > 0
                if not data:
                    # A session that stopped meanwhile refuses; the reads
                    # below then say how it ended.
                    lb.SshSendEof(session.handle.ptr)
                    eof_sent = True
            for fn, sink, which in ((lb.SshRead, out, "out"), (lb.SshReadStderr, err, "err")):
                if (out_code if which == "out" else err_code) is not None:
                    continue
                got = session.read(fn)
                if isinstance(got, int):
                    if which == "out":
                        out_code = got
                    else:
                        err_code = got
                elif got:
                    sink.append(got)
                    moved = True
            if moved or (out_code is not None and err_code is not None):
                continue
            if deadline is not None and time.monotonic() >= deadline:
                session.handle.brk()
                raise errors.BrisklinkTimeoutError(
                    -1, "the command did not end within {} s".format(timeout), "ssh")
            # While input waits for room in the queue, look again soon.
            wait = 0.02 if data else SLICE_S
            if deadline is not None:
                wait = min(wait, max(0.0, deadline - time.monotonic()))
            session.wait(wait)
        status, signal = session.ended(out_code)
        return CompletedCommand(command, b"".join(out), b"".join(err), status, signal)

    def shell(self, term: str | None = "xterm", columns: int = 80, rows: int = 24,
              command: str | bytes | None = None) -> Shell:
        """Opens an interactive shell (or |command|) on a terminal and
        returns a Shell stream."""
        session = _Session(self._settings, command, term, (columns, rows), 1)
        shell = Shell(session)
        self._shells.append(shell)
        return shell


class Shell(Stream):
    """A terminal session as a byte stream (see Stream for read, readline,
    expect and write). Reads wait up to |timeout| seconds (None: until
    data or the end)."""

    family = "ssh"

    def __init__(self, session):
        super().__init__()
        self._s = session
        self.exit_status: int | None = None
        self.signal: str | None = None

    def close(self) -> None:
        self._s.close()

    @property
    def closed(self) -> bool:
        return self._s.handle.closed

    def _pull(self):
        return self._s.read(lib().SshRead)

    def _wait(self, seconds):
        self._s.wait(seconds)

    def _push(self, view):
        return self._s.write(view)

    def _error(self, code):
        return errors.ssh_error(code)

    def _ended(self, code):
        end = _exit_of(self._s.handle.ptr)
        if end is not None:
            self.exit_status, self.signal = end

    def send_eof(self) -> None:
        errors.check_ssh(lib().SshSendEof(self._s.handle.ptr))

    def resize(self, columns: int, rows: int) -> None:
        errors.check_ssh(lib().SshResize(self._s.handle.ptr, columns, rows))

    def wait(self, timeout: float | None = None) -> int | None:
        """Reads to the end of the session and returns the exit status (None
        when a signal ended it: see .signal)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._code is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise errors.BrisklinkTimeoutError(-1, "the shell did not end in time", "ssh")
            self._fill(left)
        if self.exit_status is None and self.signal is None:
            raise errors.ssh_error(self._code if self._code > 1 else 1)
        return self.exit_status
