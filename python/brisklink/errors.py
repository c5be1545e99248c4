"""Exceptions: every failure of a library call becomes one of these, with the
library's result code and its text."""

import ctypes


class BrisklinkError(Exception):
    """A library call failed. |code| is its result code (RAW_*, SSH_* or
    SFTP_*, as in brisklink.h), |family| "raw", "telnet", "ssh" or
    "sftp"."""

    def __init__(self, code, message, family):
        # One argument only: OSError subclasses would read two as errno
        # and strerror, and the code is no errno.
        super().__init__("{} (brisklink {} code {})".format(message, family, code))
        self.code = code
        self.family = family
        self.message = message


class BrisklinkConnectionError(BrisklinkError, ConnectionError):
    """The server could not be reached, or the connection ended."""


class AuthenticationError(BrisklinkError):
    """The server accepted none of the credentials."""


class HostKeyError(BrisklinkError):
    """The server's host key was refused (a pin that does not match, the
    host-key check's refusal), or no host-key algorithm was common."""


class IdentityError(BrisklinkError):
    """A private key file could not be used (unreadable, bad format, wrong
    passphrase, unsupported type)."""


class SFTPError(BrisklinkError):
    """An SFTP operation failed; |status| is its SFTP_* code (0-8 are the
    server's own statuses) and |path| the path it was given."""

    def __init__(self, code, message, family="sftp", path=None):
        if path is not None:
            message = "{}: {!r}".format(message, path)
        super().__init__(code, message, family)
        self.status = code
        self.path = path


class BrisklinkTimeoutError(BrisklinkError, TimeoutError):
    """No answer came in time."""


class BreakError(BrisklinkError):
    """The call was cancelled (a Break, or the handle closed meanwhile)."""


_SSH_CLASSES = {
    1: BrisklinkConnectionError, 2: BrisklinkConnectionError, 3: BrisklinkConnectionError,
    4: BrisklinkConnectionError, 5: AuthenticationError, 6: BrisklinkConnectionError,
    7: AuthenticationError, 8: AuthenticationError, 9: AuthenticationError,
    10: BrisklinkConnectionError, 11: HostKeyError, 13: BrisklinkConnectionError,
    14: BrisklinkConnectionError, 15: BrisklinkConnectionError, 16: BreakError,
    18: BrisklinkConnectionError, 19: BrisklinkConnectionError, 20: BrisklinkConnectionError,
    25: BrisklinkConnectionError, 26: IdentityError, 27: IdentityError, 28: IdentityError,
    29: IdentityError, 30: AuthenticationError, 31: AuthenticationError,
}

# The Sftp family has no text export.
_SFTP_TEXTS = {
    1: "end of file", 2: "no such file", 3: "permission denied", 4: "failure",
    5: "bad message", 6: "not connected", 7: "connection lost", 8: "operation unsupported",
    9: "timed out", 10: "cancelled", 11: "result does not fit the buffer",
    12: "cannot create the file", 13: "cannot open the file", 14: "write error",
    15: "library not loaded", 16: "wrong parameter", 17: "already open",
    18: "no resource", 19: "cannot connect", 20: "password refused",
    21: "host key refused", 22: "key file unreadable", 23: "key file in no known format",
    24: "wrong or missing passphrase", 25: "key type not supported",
    26: "no authentication method accepted", 27: "too many authentication failures",
}

_SFTP_CLASSES = {
    6: BrisklinkConnectionError, 7: BrisklinkConnectionError, 9: BrisklinkTimeoutError,
    10: BreakError, 19: BrisklinkConnectionError, 20: AuthenticationError, 21: HostKeyError,
    22: IdentityError, 23: IdentityError, 24: IdentityError, 25: IdentityError,
    26: AuthenticationError, 27: AuthenticationError,
}


_RAW_CLASSES = {
    1: BrisklinkConnectionError, 2: AuthenticationError, 3: AuthenticationError, 4: BreakError,
    9: BrisklinkConnectionError,
}


def raw_error(code, family="raw"):
    """A Raw or Telnet result code (|family| "raw" or "telnet")."""
    from ._lib import lib
    buf = ctypes.create_string_buffer(256)
    n = lib().RawErrorText(None, code, buf, len(buf))
    text = buf.raw[:n].decode("utf-8", "replace") or "error"
    return _RAW_CLASSES.get(code, BrisklinkError)(code, text, family)


def ssh_error(code):
    from ._lib import lib
    buf = ctypes.create_string_buffer(256)
    n = lib().SshErrorText(None, code, buf, len(buf))
    text = buf.raw[:n].decode("utf-8", "replace") or "error"
    return _SSH_CLASSES.get(code, BrisklinkError)(code, text, "ssh")


def sftp_error(code, path=None):
    text = _SFTP_TEXTS.get(code, "error")
    cls = _SFTP_CLASSES.get(code)
    if cls is None:
        return SFTPError(code, text, path=path)
    return cls(code, text, "sftp")


def check_ssh(code):
    if code != 0:
        raise ssh_error(code)


def check_sftp(code, path=None):
    if code != 0:
        raise sftp_error(code, path)
