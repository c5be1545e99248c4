"""The byte-stream interface that SSH shells, Telnet and Raw connections
share: reads that wait up to a time-out, readline, expect(pattern) for the
in-stream prompting style, writes that queue everything, a context
manager."""

from __future__ import annotations

import re
import time
from typing import Optional, Union

from . import errors
from ._common import SLICE_S

Pattern = Union[str, bytes, "re.Pattern[bytes]"]


class Stream:
    """A connection's received bytes as a stream. Reads wait up to their
    |timeout| in seconds (None: until data or the end).

    A subclass gives _pull() (the bytes queued now, b"" for none, or the
    stop code as an int once the connection ended and all was read),
    _wait(seconds) (for data or the end), _push(view) (queues a prefix
    without waiting: the count, 0 while the queue is full, or the negated
    code when the connection takes no more), _error(code) (the exception
    for a stop code), and close()."""

    family = "stream"

    def __init__(self):
        self._buf = bytearray()
        self._code: Optional[int] = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        raise NotImplementedError

    def _pull(self) -> "bytes | int":
        raise NotImplementedError

    def _wait(self, seconds: float) -> None:
        raise NotImplementedError

    def _push(self, view: memoryview) -> int:
        raise NotImplementedError

    def _error(self, code: int) -> Exception:
        raise NotImplementedError

    def _ended(self, code):
        """Called once with the stop code, when the end was read."""

    def _fill(self, timeout):
        """Takes what is queued into the buffer, waiting up to |timeout| for
        the first bytes; False once the connection ended and nothing came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._code is None:
            got = self._pull()
            if isinstance(got, int):
                self._code = got
                self._ended(got)
                break
            if got:
                self._buf += got
                return True
            left = SLICE_S if deadline is None else deadline - time.monotonic()
            if left <= 0:
                return True
            self._wait(min(left, SLICE_S))
        return False

    def read(self, size: int = -1, timeout: Optional[float] = None) -> bytes:
        """Up to |size| bytes (-1: all that came), waiting up to |timeout| for
        the first; b"" at the end, or when nothing came in time."""
        if not self._buf:
            self._fill(timeout)
            self._fill(0)
        n = len(self._buf) if size is None or size < 0 else size
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data

    def readline(self, timeout: Optional[float] = None) -> bytes:
        """One line with its b"\\n" (what is left at the end); raises
        BrisklinkTimeoutError when none came in time."""
        m = self.expect(b"\n", timeout, eof_ok=True)
        if m is None:
            data = bytes(self._buf)
            self._buf.clear()
            return data
        return m.string[:m.end()]

    def expect(self, pattern: Pattern, timeout: Optional[float] = 10.0,
               eof_ok: bool = False) -> Optional["re.Match[bytes]"]:
        """Reads until |pattern| (a bytes regex, str is encoded as UTF-8)
        matches the output; returns the match, whose .string is the output
        up to and including it, which is consumed. Raises
        BrisklinkTimeoutError when no match came in time, or at the end of
        the connection BrisklinkConnectionError (None with eof_ok)."""
        if isinstance(pattern, str):
            pattern = pattern.encode("utf-8")
        regex = re.compile(pattern) if isinstance(pattern, bytes) else pattern
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            m = regex.search(self._buf)
            if m is not None:
                text = bytes(self._buf[:m.end()])
                del self._buf[:m.end()]
                return regex.search(text) or m
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise errors.BrisklinkTimeoutError(
                    -1, "{!r} did not come within {} s; last output {!r}".format(
                        regex.pattern, timeout, bytes(self._buf[-200:])), self.family)
            if not self._fill(left):
                if eof_ok:
                    return None
                raise errors.BrisklinkConnectionError(
                    self._code or 1, "the connection ended before {!r}; last output {!r}".format(
                        regex.pattern, bytes(self._buf[-200:])), self.family)

    def write(self, data: Union[str, bytes]) -> int:
        """Queues all of |data| (str is encoded as UTF-8), waiting while the
        library's queue is full."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        view = memoryview(bytes(data))
        while view:
            n = self._push(view)
            if n < 0:
                raise self._error(-n)
            view = view[n:]
            if not n:
                time.sleep(0.02)  # the queue is full: the worker drains it
        return len(data)
