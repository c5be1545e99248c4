"""Telnet and plain TCP connections as byte streams, with the same
interface as SSH.shell()."""

from __future__ import annotations

import ctypes
import math
import time
from typing import Optional, Union

from . import errors
from ._common import SLICE_S, Handle, encode_text, interruptible
from ._lib import lib
from ._stream import Stream

READ_SIZE = 256 * 1024
# Bytes handed to Write at a time, and how many may wait in the library's
# queue (which refuses a block that takes it past 10 MiB).
WRITE_CHUNK = 256 * 1024
QUEUE_HIGH = 1024 * 1024


class _Connection(Stream):
    _prefix = ""
    _default_port: Optional[int] = None

    def __init__(self, host: str, port: Optional[int] = None, user: Optional[str] = None,
                 password: Optional[str] = None, timeout: float = 30):
        super().__init__()
        if port is None:
            port = self._default_port
        if not isinstance(port, int) or not 0 < port < 65536:
            raise ValueError("port must be 1 to 65535")
        if password is not None and user is None:
            raise ValueError("a password needs a user")
        lb = lib()
        self._fn = {name: getattr(lb, self._prefix + name)
                    for name in ("Connect", "Wait", "Read", "Write", "WriteCount", "Break")}
        self._h = Handle(getattr(lb, self._prefix + "Create"), getattr(lb, self._prefix + "Close"),
                         self._fn["Break"])
        try:
            host_b = encode_text(host, "host")
            user_b = encode_text(user, "user")
            password_b = encode_text(password, "password")
            ms = max(1, int(timeout * 1000)) if timeout else 0
            ptr = self._h.ptr
            rc = interruptible(lambda: self._fn["Connect"](ptr, host_b, port, user_b, password_b, ms),
                               self._h.brk)
            if rc != 0:
                raise errors.raw_error(rc, self.family)
        except BaseException:
            self._h.close()
            raise
        self._rbuf = ctypes.create_string_buffer(READ_SIZE)

    def close(self) -> None:
        """Ends the connection; a second close does nothing."""
        self._h.close()

    @property
    def closed(self) -> bool:
        return self._h.closed

    def _pull(self):
        n = self._fn["Read"](self._h.ptr, self._rbuf, READ_SIZE)
        if n > 0:
            return ctypes.string_at(self._rbuf, n)
        return b"" if n == 0 else -n

    def _wait(self, seconds):
        # Rounded up: 0 ms returns at once, and the caller would spin
        # through its last millisecond.
        ms = math.ceil(max(0.0, min(seconds, SLICE_S)) * 1000)
        try:
            self._fn["Wait"](self._h.ptr, ms, 0)
        except KeyboardInterrupt:
            self._h.brk()
            raise

    def _push(self, view):
        ptr = self._h.ptr
        queued = self._fn["WriteCount"](ptr)
        if queued < 0:
            return queued
        if queued >= QUEUE_HIGH:
            return 0
        chunk = bytes(view[:WRITE_CHUNK])
        return self._fn["Write"](ptr, chunk, len(chunk))

    def _error(self, code):
        return errors.raw_error(code, self.family)

    def wait_closed(self, timeout: Optional[float] = None) -> bytes:
        """Reads to the end of the connection and returns what came;
        BrisklinkTimeoutError when it did not end in time."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._code is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise errors.BrisklinkTimeoutError(-1, "the connection did not end in time",
                                                   self.family)
            self._fill(left)
        return self.read()


class Raw(_Connection):
    """A plain TCP connection to |host|:|port| as a stream (read, write,
    readline, expect; see Stream), as a context manager. With |user| (and
    |password|) the library types them, each with a line feed, when the
    peer's output shows "login" and "pass". |timeout|: seconds for the
    resolution and the connect."""

    family = "raw"
    _prefix = "Raw"

    def __init__(self, host: str, port: int, user: Optional[str] = None,
                 password: Optional[str] = None, timeout: float = 30):
        super().__init__(host, port, user, password, timeout)


class Telnet(_Connection):
    """A Telnet connection (options negotiated by the library) as a stream,
    as Raw; the port defaults to 23, and the login prompts are found in the
    data after Telnet processing."""

    family = "telnet"
    _prefix = "Telnet"
    _default_port = 23

    def __init__(self, host: str, port: int = 23, user: Optional[str] = None,
                 password: Optional[str] = None, timeout: float = 30):
        super().__init__(host, port, user, password, timeout)


Connection = Union[Raw, Telnet]
