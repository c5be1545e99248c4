"""Handles against the interpreter's life: Ctrl-C ends a call that waits
(the connection is broken off and KeyboardInterrupt comes through, long
before the call's own time-out), connections left open at exit are closed
then, a forked child leaves its parent's alone, callbacks that call their
own session raise, callbacks outlive nothing, and the GIL is free while a
call waits."""

import contextlib
import gc
import io
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import brisklink
from conftest import ROOT

CHILD = r"""
import sys, brisklink
kind, port, user, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
login = dict(host="127.0.0.1", port=port, user=user, identities=[key],
             methods=brisklink.MODERN_METHODS, timeout=120)
print("calling", flush=True)
if kind == "left open":
    # Closed by nobody: a reference cycle and a global outlive the last
    # collection before shutdown.
    kept = brisklink.SFTP(**login)
    cycle = [brisklink.SFTP(**login)]
    cycle.append(cycle)
    shell = brisklink.SSH(**login).shell()
elif kind == "connect":
    brisklink.SFTP(**login)
elif kind == "raw read":
    brisklink.Raw("127.0.0.1", port, timeout=60).read()
else:
    brisklink.SSH(**login).run("exec sleep 119.25", timeout=120)
"""


def in_call(kind, silent):
    """Returns once the child is inside the call: its TCP connection came
    (the connection, then, which the child waits on for the server's version
    or any byte), or the remote command runs (its process id)."""
    if kind in ("connect", "raw read"):
        silent.settimeout(30)
        return silent.accept()[0]
    for _ in range(300):
        found = subprocess.run(["pgrep", "-fx", "sleep 119.25"], capture_output=True, text=True)
        if found.returncode == 0:
            return int(found.stdout.split()[0])
        time.sleep(0.1)
    pytest.fail("the remote sleep never started")


@pytest.mark.parametrize("kind", ["connect", "run", "raw read"])
def test_ctrl_c_ends_a_waiting_call(sshd, kind):
    with socket.socket() as silent:
        # Takes the TCP connection (the kernel's backlog) and never says a
        # word: Connect waits for the server's version.
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1] if kind != "run" else sshd.port
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, kind, str(port), "briskpy", sshd.identities[0]],
            cwd=os.path.join(ROOT, "python"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        remote = None
        try:
            assert child.stdout.readline() == "calling\n"
            remote = in_call(kind, silent)
            if kind == "raw read":
                time.sleep(0.5)  # from the connect, which the accept ends, into the read
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=60)
        finally:
            if isinstance(remote, socket.socket):
                remote.close()
            elif remote is not None:
                # sshd leaves a command without a terminal running when the
                # client goes.
                os.kill(remote, signal.SIGKILL)
            if child.poll() is None:
                child.kill()
                child.wait()
    assert child.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_connections_left_open_at_exit(sshd):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, "left open", str(sshd.port), "briskpy", sshd.identities[0]],
        cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "calling\n", "")


AT_EXIT = r"""
import sys, brisklink
port, user, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sftp = brisklink.SFTP(host="127.0.0.1", port=port, user=user, identities=[key],
                      methods=brisklink.MODERN_METHODS, timeout=60)
close = sftp._h._close
sftp._h._close = lambda ptr: (print("closed at exit", flush=True), close(ptr))
cycle = [sftp]
cycle.append(cycle)
left = sftp.open("left-open.txt", "w")
left.write("buffered, never closed")
"""


def test_open_connections_are_closed_at_exit_not_at_shutdown(sshd):
    out = subprocess.run(
        [sys.executable, "-c", AT_EXIT, str(sshd.port), "briskpy", sshd.identities[0]],
        cwd=os.path.join(ROOT, "python"), capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "closed at exit\n", "")
    path = os.path.join(sshd.home, "left-open.txt")
    with open(path) as f:  # the file was closed before the connection
        assert f.read() == "buffered, never closed"
    os.remove(path)


def test_a_forked_child_leaves_the_parents_sessions_alone(sshd):
    login = sshd.args()
    sftp = brisklink.SFTP(**login)
    shell = brisklink.SSH(**login).shell()
    pid = os.fork()
    if pid == 0:  # the child: whatever happens, it ends here
        code = 1
        try:
            signal.alarm(30)  # a call waiting for a worker the child does not have
            try:
                sftp.listdir()
            except ValueError:
                code = 0
            sftp.close()
            shell.close()
            del sftp, shell
            gc.collect()
            from brisklink import _common
            _common._close_at_exit()
        finally:
            os._exit(code)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child hung")
    try:
        assert os.waitstatus_to_exitcode(status) == 0  # it could not use them either
        assert isinstance(sftp.listdir(), list)
        shell.write("echo STILL-$((40+2))\n")
        shell.expect(rb"STILL-42", timeout=15)
    finally:
        sftp.close()
        shell.close()


def test_a_callback_that_calls_its_own_session_raises_at_once(sshd, tmp_path):
    with brisklink.SFTP(**sshd.args()) as sftp:
        sftp.putfo(io.BytesIO(b"a" * 100_000), "src.bin")
        started = time.monotonic()
        # The source reads the same session, whose one call at a time is
        # the upload waiting for that read.
        with pytest.raises(RuntimeError, match="called it again"):
            sftp.putfo(sftp.open("src.bin", "rb"), "dst.bin")
        with pytest.raises(RuntimeError, match="called it again"):
            sftp.getfo("src.bin", sftp.open("dst.bin", "wb", buffering=0))
        assert time.monotonic() - started < 20  # the operation time-out, were it waiting
        # Another session from inside the callback is fine.
        with brisklink.SFTP(**sshd.args()) as other:
            other.putfo(sftp.open("src.bin", "rb"), "copy.bin")
        assert sftp.open("copy.bin", "rb").read() == b"a" * 100_000
        # Listings are whole before the first entry comes: the loops' bodies
        # may use the session.
        sftp.mkdir("d")
        sftp.rename("copy.bin", "d/one")
        sftp.rename("dst.bin", "d/two")
        assert sorted(sftp.lstat("d/" + e.filename).st_size for e in sftp.scandir("d")) \
            == [0, 100_000]
        for top, _, files in sftp.walk("d"):
            for name in files:
                sftp.remove(top + "/" + name)
        sftp.rmdir("d")
        sftp.remove("src.bin")


def test_a_transfer_broken_off_returns_after_its_last_callback(sshd):
    # The callback objects must live until the library has let go of them:
    # the exception comes only once the transfer has returned.
    with open(os.path.join(sshd.home, "big.bin"), "wb") as f:
        f.write(b"\0" * (64 << 20))
    inside = []
    calls = []

    def sink(data):
        calls.append(1)
        inside.append(1)
        time.sleep(0.05)
        inside.pop()
        return len(data)

    class Sink:
        write = staticmethod(sink)

    def progress(done, total):
        if done:
            raise KeyError("enough")

    sftp = brisklink.SFTP(**sshd.args())
    try:
        with pytest.raises(KeyError):
            sftp.getfo("big.bin", Sink(), progress=progress)
        assert not inside
        seen = len(calls)
        gc.collect()
        time.sleep(0.3)
        assert len(calls) == seen
    finally:
        sftp.close()
        os.remove(os.path.join(sshd.home, "big.bin"))


def test_two_uploads_run_at_once_on_two_sessions(sshd):
    # Each source's first read waits until the other's has come: only
    # uploads that run at the same time, on worker threads that take the
    # GIL while their callers wait inside the library, get past it.
    meet = threading.Barrier(2, timeout=30)
    failures = []

    class Source(io.RawIOBase):
        def __init__(self):
            self.left = 4 << 20
            self.met = False

        def readable(self):
            return True

        def readinto(self, view):
            if not self.met:
                meet.wait()
                self.met = True
            n = min(len(view), self.left)
            view[:n] = b"p" * n
            self.left -= n
            return n

    def upload(sftp, name):
        try:
            sftp.putfo(Source(), name)
        except BaseException as exc:
            failures.append(exc)

    sessions = [brisklink.SFTP(**sshd.args()) for _ in range(2)]
    try:
        threads = [threading.Thread(target=upload, args=(s, "par{}.bin".format(i)))
                   for i, s in enumerate(sessions)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures
        for i in range(2):
            assert os.path.getsize(os.path.join(sshd.home, "par{}.bin".format(i))) == 4 << 20
    finally:
        for i, s in enumerate(sessions):
            s.close()
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(sshd.home, "par{}.bin".format(i)))
