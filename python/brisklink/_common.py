"""What the Ssh and Sftp wrappers share: texts and paths as the library takes
them, a handle that is closed once, calls that Ctrl-C can end, and the
connection settings."""

import atexit
import contextlib
import ctypes
import os
import sys
import threading
import weakref
from typing import Any

from ._lib import HostKeyCallback, PromptCallback, lib

# How often a waiting call looks up for Ctrl-C.
SLICE_S = 0.2

METHOD_KINDS = {"kex": 1, "hostkey": 2, "cipher": 3, "mac": 4}
PROMPT_KINDS = {1: "keyboard", 2: "password", 3: "passphrase"}


def encode(value, what="path"):
    """|value| (str, bytes or os.PathLike) as the NUL-terminated bytes a
    library call takes; a NUL inside would cut it silently, so it is
    refused."""
    data = os.fsencode(value)
    if b"\0" in data:
        raise ValueError("{} contains a NUL byte".format(what))
    return data


def encode_text(value, what):
    if value is None:
        return None
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in data:
        raise ValueError("{} contains a NUL byte".format(what))
    return data


def decode_like(data, like):
    """A name from the server in the type its caller used: bytes for bytes,
    else str with undecodable bytes kept as surrogates (os.fsdecode)."""
    if isinstance(like, bytes):
        return data
    return os.fsdecode(data)


def interruptible(call, on_interrupt, poll=None, poll_every=SLICE_S):
    """Runs call() and returns its result. On the main thread, where Ctrl-C
    arrives, or with |poll|, the call runs on a helper thread while this one
    waits in short slices, calling poll() after each; an exception there
    (KeyboardInterrupt, or one poll raised) calls on_interrupt() (the
    family's Break), waits for the call to give up, and goes on up.
    Otherwise the call runs directly."""
    if poll is None and threading.current_thread() is not threading.main_thread():
        return call()
    box = []

    def run():
        try:
            box.append((True, call()))
        except BaseException as exc:  # handed to the waiting thread
            box.append((False, exc))

    worker = threading.Thread(target=run, name="brisklink-call", daemon=True)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(poll_every)
            if poll is not None:
                poll()
    except BaseException:
        on_interrupt()
        # Break makes the call return soon; its arguments and callbacks stay
        # referenced by |call| until it has.
        while worker.is_alive():
            try:
                worker.join()
            except KeyboardInterrupt:
                pass
        raise
    ok, value = box[0]
    if not ok:
        raise value
    return value


# The handles whose library callback runs on this thread: a call on one of
# them from inside its own callback would wait for the worker that waits
# for the callback.
_calling_back = threading.local()

# Every handle still open, closed by the atexit hook below while the library
# is still there (__del__ at shutdown must not call it); and the file
# objects on them still open, closed first, so that what their buffers hold
# is written rather than lost (or tried at shutdown on a closed handle).
_open: "weakref.WeakSet[Handle]" = weakref.WeakSet()
open_files: "weakref.WeakSet[Any]" = weakref.WeakSet()


class Handle:
    """One library handle, closed once: a second close does nothing, and at
    interpreter shutdown the garbage collector makes no library call (the
    handles still open were closed at exit). A process forked from the one
    that made it neither uses nor closes it: Close shuts the socket the two
    share, which would end the parent's session."""

    def __init__(self, create, close, brk):
        ptr = create()
        if not ptr:
            raise MemoryError("brisklink: cannot create a handle")
        self._ptr = ptr
        self._pid = os.getpid()
        self._close = close
        self._break = brk
        self._lock = threading.Lock()
        # ctypes callback objects the library may call until Close.
        self.keep = []
        _open.add(self)

    @property
    def ptr(self):
        ptr = self._ptr
        if ptr is None:
            raise ValueError("brisklink: operation on a closed connection")
        if self._pid != os.getpid():
            raise ValueError("brisklink: the connection belongs to the process it was made in "
                             "(this is a child forked from it)")
        if self in getattr(_calling_back, "handles", ()):
            raise RuntimeError("brisklink: a callback of a call on this connection called it "
                               "again; the connection serves one call at a time, and that "
                               "call waits for the callback")
        return ptr

    @property
    def closed(self):
        return self._ptr is None

    @contextlib.contextmanager
    def calling_back(self):
        """Marks the running thread as inside one of this handle's library
        callbacks (they run on the handle's worker thread)."""
        handles = _calling_back.__dict__.setdefault("handles", [])
        handles.append(self)
        try:
            yield
        finally:
            handles.pop()

    def brk(self):
        with self._lock:
            if self._ptr is not None and self._pid == os.getpid():
                self._break(self._ptr)

    def close(self):
        with self._lock:
            ptr, self._ptr = self._ptr, None
        _open.discard(self)
        if ptr is not None and self._pid == os.getpid():
            self._close(ptr)
        # |keep| goes with this object, not here: a Connect running on
        # another thread meanwhile may still call what it holds.

    def __del__(self):
        if sys.is_finalizing():
            return
        try:
            self.close()
        except Exception:
            pass


@atexit.register
def _close_at_exit():
    for f in list(open_files):
        try:
            f.close()
        except Exception:
            pass
    for handle in list(_open):
        try:
            handle.close()
        except Exception:
            pass


class Settings:
    """The connection settings SSH and SFTP take alike."""

    def __init__(self, host, port, user, password, identities, agent, host_key,
                 host_key_check, methods, timeout, keepalive, prompter=None):
        self.host = encode_text(host, "host")
        if not isinstance(port, int) or not 0 < port < 65536:
            raise ValueError("port must be 1 to 65535")
        self.port = port
        self.user = encode_text(user, "user")
        self.password = encode_text(password, "password")
        self.identities = []
        for ident in identities:
            path, passphrase = ident if isinstance(ident, tuple) else (ident, None)
            self.identities.append((encode(os.path.expanduser(os.fspath(path))),
                                    encode_text(passphrase, "passphrase")))
        if agent is True:
            self.agent = None  # $SSH_AUTH_SOCK
        elif agent:
            self.agent = encode(agent, "agent socket")
        else:
            self.agent = False
        self.host_key = encode_text(host_key, "host key fingerprint")
        self.host_key_check = host_key_check
        self.prompter = prompter
        self.methods = []
        for kind, names in (methods or {}).items():
            if kind not in METHOD_KINDS:
                raise ValueError("unknown method kind {!r} (kex, hostkey, cipher, mac)".format(kind))
            text = names if isinstance(names, str) else ",".join(names)
            self.methods.append((METHOD_KINDS[kind], encode_text(text, "method list")))
        self.timeout_ms = max(1, int(timeout * 1000)) if timeout else 0
        self.keepalive = keepalive

    def apply(self, handle, family, check):
        """Sets everything on an Idle handle; |family| is "Ssh" or "Sftp"."""
        lb = lib()
        fn = lambda name: getattr(lb, family + name)  # noqa: E731
        for kind, text in self.methods:
            check(fn("SetMethods")(handle.ptr, kind, text))
        if self.host_key is not None:
            check(fn("ExpectHostKey")(handle.ptr, self.host_key))
        if self.host_key_check is not None:
            handle.check_error = None
            check(fn("SetHostKeyCheck")(handle.ptr, self._host_key_callback(handle), None))
        if self.prompter is not None:
            # Before the identities: an encrypted key added without its
            # passphrase is then asked for once the server takes it.
            handle.check_error = None
            check(fn("SetPrompter")(handle.ptr, self._prompt_callback(handle), None))
        for path, passphrase in self.identities:
            check(fn("AddIdentityFile")(handle.ptr, path, passphrase))
        if self.agent is not False:
            check(fn("UseAgent")(handle.ptr, self.agent))
        if self.keepalive:
            seconds, missed = self.keepalive
            check(fn("SetKeepAlive")(handle.ptr, seconds, missed))

    def _host_key_callback(self, handle):
        decide = self.host_key_check

        def call(_context, host, port, algorithm, key, key_length, fingerprint):
            try:
                ok = decide(ctypes.string_at(host).decode("utf-8", "replace"), port,
                            ctypes.string_at(algorithm).decode("ascii", "replace"),
                            ctypes.string_at(key, key_length),
                            ctypes.string_at(fingerprint).decode("ascii", "replace"))
                return 1 if ok else 0
            except BaseException as exc:  # raised again once Connect returns
                handle.check_error = exc
                return 0

        cb = HostKeyCallback(call)
        handle.keep.append(cb)
        return cb

    def _prompt_callback(self, handle):
        ask = self.prompter

        def call(_context, kind, name, instruction, count, prompts, echo, answers, answer_size):
            try:
                text = lambda p: ctypes.string_at(p).decode("utf-8", "replace") if p else ""  # noqa: E731
                got = ask(PROMPT_KINDS.get(kind, str(kind)), text(name), text(instruction),
                          [(text(prompts[i]), bool(echo[i])) for i in range(count)])
                if got is None:
                    return 0
                got = [encode_text(a, "answer") for a in got]
                if len(got) != count or any(len(a) >= answer_size for a in got):
                    raise ValueError("the prompter must give {} answers of at most {} bytes"
                                     .format(count, answer_size - 1))
                for i, a in enumerate(got):
                    ctypes.memmove(answers[i], a + b"\0", len(a) + 1)
                return 1
            except BaseException as exc:  # cancels; raised again once Connect returns
                handle.check_error = exc
                return 0

        cb = PromptCallback(call)
        handle.keep.append(cb)
        return cb

    def connect(self, handle, connect_fn, break_fn):
        rc = interruptible(
            lambda: connect_fn(handle.ptr, self.host, self.port, self.user, self.password,
                               self.timeout_ms),
            handle.brk)
        exc = getattr(handle, "check_error", None)
        if exc is not None:
            handle.check_error = None
            raise exc
        return rc
