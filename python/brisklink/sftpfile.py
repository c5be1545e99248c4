"""Remote files as Python file objects (SFTP.open).

The library has no open-handle calls; it has ranged transfers
(SftpDownloadProc and SftpUploadProc take an offset and a length). So every
block read or written is one transfer of its own (open, I/O and close on
the server), and the buffered layer above (io.BufferedReader, ...) makes the
blocks large. Nothing stays open on the server between calls: closing the
object costs nothing remote, and a file shared with other writers sees their
changes at the next block."""

from __future__ import annotations

import ctypes
import io
from typing import IO, Any, Optional, cast

from . import errors as _errors
from ._common import encode, open_files
from ._lib import SftpAttrib, lib

DEFAULT_BUFFER = 256 * 1024
_SIZE_FLAG = 0x1


class SFTPFile(io.RawIOBase):
    """The unbuffered remote file: readinto/write/seek/tell/truncate at a
    position of its own. |mode| is one of r, w, a, r+, w+, a+ (binary)."""

    def __init__(self, sftp, path, mode):
        super().__init__()
        self._sftp = sftp
        self.name = path
        self.mode = mode + "b"
        encode(path)  # a NUL is refused before anything is done
        kind = mode[0]
        self._readable = kind == "r" or "+" in mode
        self._writable = kind != "r" or "+" in mode
        self._append = kind == "a"
        self._pos = 0
        if kind == "w":
            # An upload of nothing without an offset: created, or emptied.
            sftp._upload(path, None, 0, lambda view, offset: 0)
            self._size = 0
        elif kind == "a":
            try:
                self._size = sftp.stat(path).st_size or 0
            except _errors.SFTPError as exc:
                if exc.status != 2:
                    raise
                sftp._upload(path, None, 0, lambda view, offset: 0)
                self._size = 0
        else:
            self._size = self._remote_size()

    def _remote_size(self):
        if self._readable:
            # A transfer of nothing: the file must open for reading, and its
            # attributes (links followed) come with it.
            attrs = self._sftp._download(self.name, None, 0, None)[1]
        else:
            attrs = self._sftp.stat(self.name)
        return attrs.st_size or 0

    def _check(self, allowed, what):
        if not allowed:
            raise io.UnsupportedOperation("file not open for " + what)

    def readable(self) -> bool:
        return self._readable

    def writable(self) -> bool:
        return self._writable

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        self._checkClosed()
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if whence == io.SEEK_SET:
            base = 0
        elif whence == io.SEEK_CUR:
            base = self._pos
        elif whence == io.SEEK_END:
            self._size = self._remote_size()
            base = self._size
        else:
            raise ValueError("whence must be SEEK_SET, SEEK_CUR or SEEK_END")
        if base + offset < 0:
            raise ValueError("negative seek position")
        self._pos = base + offset
        return self._pos

    def _read_range(self, start, length, into=None):
        """Bytes from |start|, |length| of them at most (None: to the end),
        into the buffer |into| (returns the count) or as bytes."""
        parts = []
        got = [0]

        def sink(view, offset):
            n = len(view)
            if into is not None:
                at = offset - start
                into[at:at + n] = view
            else:
                parts.append(bytes(view))
            got[0] += n

        # 1: the position lies beyond the file's end (nothing to read).
        rc, attrs = self._sftp._download(self.name, start, length, sink, accept=(0, 1))
        if attrs.st_size is not None:
            self._size = attrs.st_size
        return got[0] if into is not None else b"".join(parts)

    def readinto(self, buffer: Any) -> int:
        self._checkClosed()
        self._check(self._readable, "reading")
        view = memoryview(buffer).cast("B")
        if not view:
            return 0
        n = self._read_range(self._pos, len(view), view)
        self._pos += n
        return n

    def readall(self) -> bytes:
        self._checkClosed()
        self._check(self._readable, "reading")
        data = self._read_range(self._pos, None)
        self._pos += len(data)
        return data

    def write(self, data: Any) -> int:
        self._checkClosed()
        self._check(self._writable, "writing")
        view = memoryview(data).cast("B")
        n = len(view)
        if not n:
            return 0
        start = self._size if self._append else self._pos

        def source(into, offset):
            at = offset - start
            k = min(len(into), n - at)
            into[:k] = view[at:at + k]
            return k

        # Given an offset (0 too), the upload writes over that part and
        # keeps the rest of the file.
        self._sftp._upload(self.name, start, n, source)
        self._size = max(self._size, start + n)
        self._pos = start + n
        return n

    def truncate(self, size: Optional[int] = None) -> int:
        """Cuts (or extends) the remote file to |size| (default the
        position), through a set-attributes request."""
        self._checkClosed()
        self._check(self._writable, "writing")
        size = self._pos if size is None else size
        if size < 0:
            raise ValueError("negative size")
        attrs = SftpAttrib(flags=_SIZE_FLAG, size=size)
        self._sftp._call(lib().SftpSetStat, encode(self.name), ctypes.byref(attrs),
                         path=self.name)
        self._size = size
        return size


def open_file(sftp, path, mode, buffering, encoding, errors, newline) -> IO[Any]:
    if not isinstance(mode, str) or len(set(mode)) != len(mode) or set(mode) - set("rwa+bt") \
            or sum(mode.count(c) for c in "rwa") != 1 or ("b" in mode and "t" in mode):
        raise ValueError("invalid mode {!r} (r, w or a, with + and b or t)".format(mode))
    binary = "b" in mode
    if binary and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("binary mode takes no encoding, errors or newline")
    kind = next(c for c in mode if c in "rwa") + ("+" if "+" in mode else "")
    if buffering == 0 and not binary:
        raise ValueError("text mode needs buffering")
    raw = SFTPFile(sftp, path, kind)
    if buffering == 0:
        return cast(IO[Any], raw)  # nothing waits in it
    size = DEFAULT_BUFFER if buffering in (-1, 1) else buffering
    buffered: Any
    if "+" in kind:
        buffered = io.BufferedRandom(raw, size)
    elif kind == "r":
        buffered = io.BufferedReader(raw, size)
    else:
        buffered = io.BufferedWriter(raw, size)
    if binary:
        return _closed_at_exit(buffered)
    return _closed_at_exit(io.TextIOWrapper(buffered, encoding or "utf-8", errors, newline,
                                            line_buffering=buffering == 1))


def _closed_at_exit(f):
    if f.writable():
        open_files.add(f)
    return cast(IO[Any], f)
