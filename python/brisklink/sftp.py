"""SFTP: file operations and transfers over one connection."""

from __future__ import annotations

import ctypes
import os
import stat as stat_mod
from typing import IO, Any, Callable, Iterator, NamedTuple, Optional, Union

from . import errors
from ._common import Handle, Settings, decode_like, encode, interruptible
from ._lib import DirCallback, ReadCallback, SftpAttrib, WriteCallback, lib

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# progress(done, total), or a tqdm-like bar (an object with update(n) and
# a total attribute).
Progress = Optional[Union[Callable[[int, int], object], Any]]

_SIZE, _UIDGID, _PERMS, _TIMES = 0x1, 0x2, 0x4, 0x8
_NOT_GIVEN = (0, -1)  # a 64-bit value's halves when there is none
PATH_SIZE = 4096


class SFTPAttributes(NamedTuple):
    """A remote file's attributes, named as os.stat_result names them; a
    field the server did not send is None."""
    st_mode: Optional[int]
    st_size: Optional[int]
    st_uid: Optional[int]
    st_gid: Optional[int]
    st_atime: Optional[int]
    st_mtime: Optional[int]

    @classmethod
    def _from(cls, a):
        f = a.flags
        return cls(a.permissions if f & _PERMS else None, a.size if f & _SIZE else None,
                   a.uid if f & _UIDGID else None, a.gid if f & _UIDGID else None,
                   a.atime if f & _TIMES else None, a.mtime if f & _TIMES else None)


class SFTPEntry(NamedTuple):
    """One name of a listing (listdir_attr) with its attributes."""
    filename: object  # str or bytes, as the path listed
    longname: str
    attrs: SFTPAttributes


def _halves(value):
    return (value & 0xFFFFFFFF, value >> 32) if value is not None else _NOT_GIVEN


def _reporter(progress):
    """progress(done, total) from what get/put were given: a callable
    taking (done, total), or a tqdm-like bar whose total is set and which
    is advanced with update(n)."""
    if progress is None or callable(progress):
        return progress
    update = getattr(progress, "update", None)
    if not callable(update):
        raise TypeError("progress must be callable(done, total) or have update(n), as a tqdm bar")
    shown = [0]

    def report(done, total):
        if total and getattr(progress, "total", None) != total:
            progress.total = total
            refresh = getattr(progress, "refresh", None)
            if callable(refresh):
                refresh()
        if done > shown[0]:
            update(done - shown[0])
            shown[0] = done

    return report


def _view(address, length):
    """The library's |length| bytes at |address| as a writable memoryview,
    valid during the callback only."""
    return memoryview((ctypes.c_char * length).from_address(address)).cast("B")


class SFTP:
    """One SFTP session, as a context manager. The arguments are SSH's, and
    |upload_pacing| (off here, unlike the library's default: the library's
    pause after each upload write request, kind to slow links, holds an
    upload near 1.3 MB/s). The library runs the operations of one session
    one at a time (this package adds no lock of its own); use one SFTP per
    thread for transfers in parallel. Remote paths are str (encoded as
    os.fsencode does) or bytes; names come back in the type given.

    Callbacks (putfo's source, getfo's sink, a file object's I/O) run on
    the session's worker thread while their call waits: one that calls
    this same session raises RuntimeError at once (it would wait for
    itself)."""

    def __init__(self, host, port=22, user=None, password=None, identities=(), agent=False,
                 host_key=None, methods=None, timeout=30, host_key_check=None, keepalive=None,
                 prompter=None, upload_pacing=False):
        if user is None:
            raise ValueError("user is required")
        settings = Settings(host, port, user, password, identities, agent, host_key,
                            host_key_check, methods, timeout, keepalive, prompter)
        lb = lib()
        self._h = Handle(lb.SftpCreate, lb.SftpClose, lb.SftpBreak)
        try:
            settings.apply(self._h, "Sftp", errors.check_sftp)
            errors.check_sftp(settings.connect(self._h, lb.SftpConnect, lb.SftpBreak))
            self.upload_pacing(upload_pacing)
        except BaseException:
            self._h.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._h.close()

    @property
    def closed(self):
        return self._h.closed

    def host_key_fingerprint(self) -> str:
        buf = ctypes.create_string_buffer(128)
        n = lib().SftpHostKeyFingerprint(self._h.ptr, buf, len(buf))
        if n < 0:
            raise errors.sftp_error(-n)
        return buf.value.decode("ascii")

    def _call(self, fn, *args, path=None, poll=None):
        ptr = self._h.ptr
        rc = interruptible(lambda: fn(ptr, *args), self._h.brk, poll)
        errors.check_sftp(rc, path)

    # ---- names and attributes

    def lstat(self, path: Path) -> SFTPAttributes:
        """The attributes of |path| itself (a link is not followed)."""
        attrs = SftpAttrib()
        self._call(lib().SftpStat, encode(path), ctypes.byref(attrs), path=path)
        return SFTPAttributes._from(attrs)

    def stat(self, path: Path) -> SFTPAttributes:
        """The attributes of what |path| names, links followed (through the
        server's canonical path)."""
        return self.lstat(self.realpath(path))

    def listdir_attr(self, path: Path = ".") -> list[SFTPEntry]:
        """The names in the folder |path| but "." and "..", with their
        attributes (of each name itself, links not followed)."""
        entries = []
        failure = []

        def each(_context, entry):
            if not entry:
                return 0
            try:
                e = entry.contents
                name = ctypes.string_at(e.filename)
                if name not in (b".", b".."):
                    longname = ctypes.string_at(e.longname) if e.longname else b""
                    entries.append(SFTPEntry(decode_like(name, path),
                                             longname.decode("utf-8", "replace"),
                                             SFTPAttributes._from(e.attrs)))
                return 0
            except BaseException as exc:  # the listing stops; raised below
                failure.append(exc)
                return 1

        callback = DirCallback(each)  # referenced until the call returned
        try:
            self._call(lib().SftpReadDir, encode(path), callback, None, path=path)
        finally:
            if failure:
                raise failure[0]
        return entries

    def listdir(self, path: Path = ".") -> list:
        return [e.filename for e in self.listdir_attr(path)]

    def scandir(self, path: Path = ".") -> Iterator[SFTPEntry]:
        """The entries of listdir_attr, one at a time. The listing is whole
        before the first comes: the loop's body may use this session."""
        return iter(self.listdir_attr(path))

    def iterdir(self, path: Path = ".") -> Iterator[Any]:
        """The paths in the folder |path| (|path|/name), as pathlib's
        iterdir; collected first, as scandir."""
        top: Any = os.fspath(path)
        sep: Any = b"/" if isinstance(top, bytes) else "/"
        prefix = top if top.endswith(sep) else top + sep
        return iter([prefix + name for name in self.listdir(top)])

    def walk(self, top: Path = ".") -> Iterator[tuple]:
        """As os.walk, top-down: (folder, folder names, other names) per
        folder; links to folders are listed as other names, not entered."""
        root: Any = os.fspath(top)
        folders: list = []
        others: list = []
        for e in self.listdir_attr(root):
            is_dir = e.attrs.st_mode is not None and stat_mod.S_ISDIR(e.attrs.st_mode)
            (folders if is_dir else others).append(e.filename)
        yield root, folders, others
        sep: Any = b"/" if isinstance(root, bytes) else "/"
        for name in folders:
            yield from self.walk(root.rstrip(sep) + sep + name if root.rstrip(sep) else sep + name)

    def _path_result(self, fn, path):
        buf = ctypes.create_string_buffer(PATH_SIZE)
        self._call(fn, encode(path), buf, PATH_SIZE, path=path)
        return decode_like(buf.value, path)

    def realpath(self, path: Path = "."):
        return self._path_result(lib().SftpRealPath, path)

    def readlink(self, path):
        return self._path_result(lib().SftpReadLink, path)

    def exists(self, path: Path) -> bool:
        try:
            self.lstat(path)
            return True
        except errors.SFTPError as exc:
            if exc.status == 2:
                return False
            raise

    # ---- changes

    def mkdir(self, path: Path, mode: int = 0o777) -> None:
        attrs = SftpAttrib(flags=_PERMS, permissions=mode)
        self._call(lib().SftpMkdir, encode(path), ctypes.byref(attrs), path=path)

    def makedirs(self, path: str | bytes, mode: int = 0o777, exist_ok: bool = False) -> None:
        """Creates |path| and the folders above it that are missing."""
        sep: Any = b"/" if isinstance(path, bytes) else "/"
        parts: Any = path.split(sep)
        for i in range(1, len(parts) + 1):
            part = sep.join(parts[:i])
            if not part or part == sep:
                continue
            try:
                st = self.lstat(part)
            except errors.SFTPError as exc:
                if exc.status != 2:
                    raise
                self.mkdir(part, mode)
                continue
            if i == len(parts) and not exist_ok:
                raise errors.SFTPError(4, "folder exists", path=path)
            if not (st.st_mode is not None and stat_mod.S_ISDIR(st.st_mode)):
                raise errors.SFTPError(4, "not a folder", path=part)

    def rmdir(self, path: Path) -> None:
        self._call(lib().SftpRmdir, encode(path), path=path)

    def remove(self, path: Path) -> None:
        self._call(lib().SftpRemove, encode(path), path=path)

    unlink = remove

    def rename(self, old: Path, new: Path) -> None:
        self._call(lib().SftpRename, encode(old), encode(new), path=old)

    def symlink(self, target: Path, link: Path) -> None:
        """Creates the link |link| pointing to |target|, as os.symlink."""
        self._call(lib().SftpSymLink, encode(target), encode(link), path=link)

    def chmod(self, path: Path, mode: int) -> None:
        attrs = SftpAttrib(flags=_PERMS, permissions=mode)
        self._call(lib().SftpSetStat, encode(path), ctypes.byref(attrs), path=path)

    # ---- transfers

    def upload_pacing(self, on: bool) -> None:
        """Turns the library's short pause after each upload write request
        (on by default, kind to slow links) on or off."""
        errors.check_sftp(lib().SftpUploadPacing(self._h.ptr, 1 if on else 0))

    def _poll(self, progress):
        """What waits beside a transfer to report its figures, or None."""
        report = _reporter(progress)
        if report is None:
            return None
        last = [None]
        total = ctypes.c_int64()

        def poll():
            done = lib().SftpProgress(self._h.ptr, ctypes.byref(total))
            if (done, total.value) != last[0]:
                last[0] = (done, total.value)
                report(done, total.value)
        return poll

    def _transfer(self, fn, args, path, progress, accept=(0,)):
        poll = self._poll(progress)
        ptr = self._h.ptr
        rc = interruptible(lambda: fn(ptr, *args), self._h.brk, poll)
        if rc not in accept:
            raise errors.sftp_error(rc, path)
        if poll is not None:
            poll()  # the final figures
        return rc

    def _download(self, path, offset, length, sink, progress=None, accept=(0,)):
        """SftpDownloadProc: |length| bytes (None: to the end) of |path|
        from |offset| (None: 0) into sink(view, offset), which copies what
        it keeps. Returns (result, attributes); an exception in |sink|
        fails the transfer and comes through once it returned."""
        handle = self._h
        failure = []

        def each(_context, data, length, low, high):
            if length <= 0:  # the final call
                return 0
            try:
                with handle.calling_back():
                    sink(_view(data, length), low | high << 32)
                return length
            except BaseException as exc:  # raised again once the call returned
                failure.append(exc)
                return -1

        callback = WriteCallback(each)  # referenced until the call returned
        attrs = SftpAttrib()
        args = (encode(path), callback, None, ctypes.byref(attrs)) + _halves(length) + _halves(offset)
        try:
            rc = self._transfer(lib().SftpDownloadProc, args, path, progress, accept)
        finally:
            if failure:
                raise failure[0]
        return rc, SFTPAttributes._from(attrs)

    def _upload(self, path, offset, size, source, progress=None):
        """SftpUploadProc: |path| from |offset| (None: the file is emptied
        first) with |size| bytes (None: until the source gives none) from
        source(view, offset) -> count put into view."""
        handle = self._h
        failure = []

        def each(_context, buffer, length, low, high):
            if length <= 0:  # the final call
                return 0
            try:
                with handle.calling_back():
                    n = source(_view(buffer, length), low | high << 32)
                if not 0 <= n <= length:
                    raise ValueError("the source gave {} bytes for {}".format(n, length))
                return n
            except BaseException as exc:
                # A read error, never 0: that would end the file short as
                # if it were whole.
                failure.append(exc)
                return -1

        callback = ReadCallback(each)
        args = (encode(path), callback, None, None) + _halves(size) + _halves(offset)
        try:
            self._transfer(lib().SftpUploadProc, args, path, progress)
        finally:
            if failure:
                raise failure[0]

    def get(self, remote: Path, local: Path, resume: bool = False,
            progress: Progress = None) -> SFTPAttributes:
        """Downloads |remote| into the local file |local|. With |resume| an
        existing local file is continued from its size. |progress| is called
        as progress(done, total) on this thread while the transfer runs; an
        exception it raises breaks the session off (the library cannot stop
        one transfer alone) and comes through."""
        offset = None
        if resume:
            try:
                offset = os.stat(local).st_size
            except FileNotFoundError:
                pass
        attrs = SftpAttrib()
        self._transfer(lib().SftpDownloadFile,
                       (encode(remote), encode(local), ctypes.byref(attrs)) + _halves(offset),
                       remote, progress)
        return SFTPAttributes._from(attrs)

    def getfo(self, remote: Path, fileobj: IO[bytes], progress: Progress = None) -> SFTPAttributes:
        """Downloads |remote| into the binary file object |fileobj| (its
        write() is called on the session's worker thread). An exception
        it raises fails the transfer and comes through."""
        def sink(view, _offset):
            while view:
                n = fileobj.write(view)
                view = view[len(view) if n is None else n:]
        return self._download(remote, None, None, sink, progress)[1]

    def put(self, local: Path, remote: Path, resume: bool = False, progress: Progress = None,
            preserve: bool = False) -> None:
        """Uploads the local file |local| to |remote|. With |resume| an
        existing remote file is continued from its size; |preserve| gives it
        the local permissions and times. |progress| as for get()."""
        encode(local)
        offset = None
        if resume:
            try:
                offset = self.lstat(remote).st_size
            except errors.SFTPError as exc:
                if exc.status != 2:
                    raise
        self._transfer(lib().SftpUploadFile,
                       (encode(remote), encode(local), 1 if preserve else 0) + _halves(offset),
                       remote, progress)

    def putfo(self, fileobj: IO[bytes], remote: Path, progress: Progress = None) -> None:
        """Uploads what the binary file object |fileobj| reads, to its end,
        to |remote| (emptied first). Its readinto() (or read()) is called
        on the session's worker thread; an exception it raises fails the
        upload, which is then never taken as whole, and comes through."""
        readinto = getattr(fileobj, "readinto", None)

        def source(view, _offset):
            if readinto is not None:
                n = readinto(view)
                return 0 if n is None else n
            data = fileobj.read(len(view))
            view[:len(data)] = data
            return len(data)
        self._upload(remote, None, None, source, progress)

    def open(self, path: Path, mode: str = "r", buffering: int = -1,
             encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> IO[Any]:
        """The remote file |path| as a file object, as the built-in open:
        modes r, w, a with + and b (text through io.TextIOWrapper, UTF-8
        unless |encoding| says otherwise); |buffering| 0 gives the raw
        SFTPFile (binary only), another number the buffer's size (default
        256 KiB). Every read or written block is a transfer of its own."""
        from .sftpfile import open_file
        return open_file(self, path, mode, buffering, encoding, errors, newline)
