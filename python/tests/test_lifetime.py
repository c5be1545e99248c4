"""Handles against the interpreter's life: Ctrl-C ends a call that waits
(the connection is broken off and KeyboardInterrupt comes through, long
before the call's own time-out), and connections left open at exit are
no trouble."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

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
else:
    brisklink.SSH(**login).run("exec sleep 119.25", timeout=120)
"""


def in_call(kind, silent):
    """Returns once the child is inside the call: its TCP connection came,
    or the remote command runs (its process id, then)."""
    if kind == "connect":
        silent.settimeout(30)
        silent.accept()[0].close()  # the child waits on, for the version
        return None
    for _ in range(300):
        found = subprocess.run(["pgrep", "-fx", "sleep 119.25"], capture_output=True, text=True)
        if found.returncode == 0:
            return int(found.stdout.split()[0])
        time.sleep(0.1)
    pytest.fail("the remote sleep never started")


@pytest.mark.parametrize("kind", ["connect", "run"])
def test_ctrl_c_ends_a_waiting_call(sshd, kind):
    with socket.socket() as silent:
        # Takes the TCP connection (the kernel's backlog) and never says a
        # word: Connect waits for the server's version.
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1] if kind == "connect" else sshd.port
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, kind, str(port), "briskpy", sshd.identities[0]],
            cwd=os.path.join(ROOT, "python"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        remote = None
        try:
            assert child.stdout.readline() == "calling\n"
            remote = in_call(kind, silent)
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=60)
        finally:
            if remote is not None:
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
