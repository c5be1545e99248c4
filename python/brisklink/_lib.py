"""The library itself: where it is found, and every export this package
calls, declared once with its exact types.

ctypes.CDLL lets go of the GIL for the length of each call, which is what
lets one thread's transfer run while others run Python: keep it CDLL, never
PyDLL."""

import ctypes
import os
import threading

from . import _build

SONAME = "libbrisklink.so.0"

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_int64 = ctypes.c_int64
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
POINTER = ctypes.POINTER


class SftpAttrib(ctypes.Structure):
    _fields_ = [("flags", c_uint32), ("size", ctypes.c_uint64), ("uid", c_uint32),
                ("gid", c_uint32), ("permissions", c_uint32), ("atime", c_uint32),
                ("mtime", c_uint32)]


class SftpDirEntry(ctypes.Structure):
    # c_void_p, not c_char_p: the names are bytes as the server sent them,
    # read with string_at so ctypes decodes nothing.
    _fields_ = [("filename", c_void_p), ("longname", c_void_p), ("attrs", SftpAttrib)]


HostKeyCallback = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_int32, c_void_p, c_void_p,
                                   c_int32, c_void_p)
PromptCallback = ctypes.CFUNCTYPE(c_int32, c_void_p, c_int32, c_void_p, c_void_p, c_int32,
                                  POINTER(c_void_p), POINTER(c_int32), POINTER(c_void_p), c_int32)
DirCallback = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(SftpDirEntry))
# c_void_p for the data: the upload's callback fills the library's buffer,
# the download's reads it, each in place.
ReadCallback = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_int32, c_uint32, c_uint32)
WriteCallback = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_int32, c_uint32, c_uint32)

# name: (restype, argtypes)
_SIGNATURES = {
    # Raw and Telnet: the same functions on two families of handles.
    **{family + name: sig for family in ("Raw", "Telnet") for name, sig in {
        "Create": (c_void_p, []),
        "Connect": (c_int32, [c_void_p, c_char_p, c_int32, c_char_p, c_char_p, c_int32]),
        "Wait": (c_int32, [c_void_p, c_uint32, c_int32]),
        "ReadCount": (c_int32, [c_void_p, POINTER(c_int32)]),
        "WriteCount": (c_int32, [c_void_p]),
        "Read": (c_int32, [c_void_p, c_void_p, c_int32]),
        "Write": (c_int32, [c_void_p, c_void_p, c_int32]),
        "IsConnected": (c_int32, [c_void_p]),
        "Break": (None, [c_void_p]),
        "Close": (c_int32, [c_void_p]),
        "ErrorText": (c_int32, [c_void_p, c_int32, c_char_p, c_int32]),
    }.items()},
    "SshLibraryVersion": (c_int32, []),
    "SshCreate": (c_void_p, []),
    "SshConnect": (c_int32, [c_void_p, c_char_p, c_int32, c_char_p, c_char_p, c_int32]),
    "SshWait": (c_int32, [c_void_p, c_int32, c_int32]),
    "SshRead": (c_int32, [c_void_p, c_void_p, c_int32]),
    "SshReadStderr": (c_int32, [c_void_p, c_void_p, c_int32]),
    "SshWrite": (c_int32, [c_void_p, c_void_p, c_int32]),
    "SshWriteCount": (c_int32, [c_void_p]),
    "SshSendEof": (c_int32, [c_void_p]),
    "SshExitStatus": (c_int32, [c_void_p, c_char_p, c_int32]),
    "SshSetCommand": (c_int32, [c_void_p, c_char_p]),
    "SshSetTerminal": (c_int32, [c_void_p, c_char_p, c_int32, c_int32]),
    "SshResize": (c_int32, [c_void_p, c_int32, c_int32]),
    "SshSetStderr": (c_int32, [c_void_p, c_int32]),
    "SshSetKeepAlive": (c_int32, [c_void_p, c_int32, c_int32]),
    "SshSetMethods": (c_int32, [c_void_p, c_int32, c_char_p]),
    "SshExpectHostKey": (c_int32, [c_void_p, c_char_p]),
    "SshSetHostKeyCheck": (c_int32, [c_void_p, HostKeyCallback, c_void_p]),
    "SshSetPrompter": (c_int32, [c_void_p, PromptCallback, c_void_p]),
    "SshAddIdentityFile": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "SshUseAgent": (c_int32, [c_void_p, c_char_p]),
    "SshHostKeyFingerprint": (c_int32, [c_void_p, c_char_p, c_int32]),
    "SshIsConnected": (c_int32, [c_void_p]),
    "SshBreak": (None, [c_void_p]),
    "SshClose": (c_int32, [c_void_p]),
    "SshErrorText": (c_int32, [c_void_p, c_int32, c_char_p, c_int32]),
    "SftpCreate": (c_void_p, []),
    "SftpConnect": (c_int32, [c_void_p, c_char_p, c_int32, c_char_p, c_char_p, c_int32]),
    "SftpBreak": (None, [c_void_p]),
    "SftpClose": (c_int32, [c_void_p]),
    "SftpSetMethods": (c_int32, [c_void_p, c_int32, c_char_p]),
    "SftpExpectHostKey": (c_int32, [c_void_p, c_char_p]),
    "SftpSetHostKeyCheck": (c_int32, [c_void_p, HostKeyCallback, c_void_p]),
    "SftpSetPrompter": (c_int32, [c_void_p, PromptCallback, c_void_p]),
    "SftpAddIdentityFile": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "SftpUseAgent": (c_int32, [c_void_p, c_char_p]),
    "SftpSetKeepAlive": (c_int32, [c_void_p, c_int32, c_int32]),
    "SftpHostKeyFingerprint": (c_int32, [c_void_p, c_char_p, c_int32]),
    "SftpStat": (c_int32, [c_void_p, c_char_p, POINTER(SftpAttrib)]),
    "SftpSetStat": (c_int32, [c_void_p, c_char_p, POINTER(SftpAttrib)]),
    "SftpRemove": (c_int32, [c_void_p, c_char_p]),
    "SftpRmdir": (c_int32, [c_void_p, c_char_p]),
    "SftpMkdir": (c_int32, [c_void_p, c_char_p, POINTER(SftpAttrib)]),
    "SftpReadDir": (c_int32, [c_void_p, c_char_p, DirCallback, c_void_p]),
    "SftpRealPath": (c_int32, [c_void_p, c_char_p, c_char_p, c_int32]),
    "SftpReadLink": (c_int32, [c_void_p, c_char_p, c_char_p, c_int32]),
    "SftpRename": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "SftpSymLink": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "SftpUploadFile": (c_int32, [c_void_p, c_char_p, c_char_p, c_int32, c_uint32, c_int32]),
    "SftpDownloadFile": (c_int32, [c_void_p, c_char_p, c_char_p, POINTER(SftpAttrib), c_uint32,
                                   c_int32]),
    "SftpUploadProc": (c_int32, [c_void_p, c_char_p, ReadCallback, c_void_p, POINTER(SftpAttrib),
                                 c_uint32, c_int32, c_uint32, c_int32]),
    "SftpDownloadProc": (c_int32, [c_void_p, c_char_p, WriteCallback, c_void_p,
                                   POINTER(SftpAttrib), c_uint32, c_int32, c_uint32, c_int32]),
    "SftpProgress": (c_int64, [c_void_p, POINTER(c_int64)]),
    "SftpUploadPacing": (c_int32, [c_void_p, c_int32]),
}


def _candidates():
    """(description, path) in the order tried."""
    out = []
    if _build.library_dir is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        out.append(("beside the installed package",
                    os.path.normpath(os.path.join(here, _build.library_dir, SONAME))))
    env = os.environ.get("BRISKLINK_LIBRARY")
    if env:
        out.append(("BRISKLINK_LIBRARY", env))
    # A bare name: the dynamic loader's own search (LD_LIBRARY_PATH, the
    # ld.so cache, the system folders).
    out.append(("the system's library path", SONAME))
    return out


def split_version(number):
    """SshLibraryVersion's MAJOR * 10000 + MINOR * 100 + PATCH as a tuple."""
    return number // 10000, number // 100 % 100, number % 100


def package_version():
    """(MAJOR, MINOR) of this package, or None for a source checkout, whose
    version is not a release's ("0+source") and which runs with the library
    of whatever build it is pointed at."""
    parts = _build.version.split(".")
    if len(parts) < 2 or not all(p.isdigit() for p in parts[:2]):
        return None
    return int(parts[0]), int(parts[1])


def _version_problem(lib):
    """Why this package must not use |lib|, or None. Checked before the other
    exports: a library of another version explains a missing one better
    than the list of what is missing."""
    want = package_version()
    want_text = "this package is version " + _build.version
    if not hasattr(lib, "SshLibraryVersion"):
        return "has no SshLibraryVersion, so predates version checks ({})".format(want_text)
    fn = lib.SshLibraryVersion
    fn.restype, fn.argtypes = c_int32, []
    got = split_version(fn())
    if want is not None and got[:2] != want:
        return "is version {}, but {} (needs {}.{}.x)".format(
            ".".join(map(str, got)), want_text, want[0], want[1])
    return None


def _load():
    tried = []
    for where, path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append("{} ({}): no such file".format(path, where))
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as exc:
            tried.append("{} ({}): {}".format(path, where, exc))
            continue
        problem = _version_problem(lib)
        if problem:
            tried.append("{} ({}): {}".format(path, where, problem))
            continue
        missing = [name for name in _SIGNATURES if not hasattr(lib, name)]
        if missing:
            tried.append("{} ({}): lacks {}".format(path, where, ", ".join(missing)))
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        return lib
    raise ImportError("brisklink: cannot load {}; tried:\n  {}".format(SONAME, "\n  ".join(tried)))


_lock = threading.Lock()
_lib = None


def lib():
    """The loaded library, loaded on first use so that importing the package
    never fails for want of it."""
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                _lib = _load()
    return _lib


def library_version():
    """The loaded library's version as (MAJOR, MINOR, PATCH)."""
    return split_version(lib().SshLibraryVersion())
