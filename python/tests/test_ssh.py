"""Commands and shells against real servers."""

import os
import subprocess
import time

import pytest

import brisklink


@pytest.mark.parametrize("command, status, signal", [
    ("exit 0", 0, None),
    ("exit 3", 3, None),
    ("kill -KILL $$", None, "KILL"),
])
def test_run_exit(server, command, status, signal):
    result = brisklink.SSH(**server.args()).run(command)
    assert (result.exit_status, result.signal) == (status, signal)


def test_run_binary_input_larger_than_windows(server):
    # Several times the channel window both ways: written all before
    # reading, it would stall.
    data = bytes(range(256)) * 4096 * 3 + os.urandom(12345)
    result = brisklink.SSH(**server.args()).run("cat; echo done >&2", input=data)
    assert result.stdout == data
    assert (result.stderr, result.exit_status) == (b"done\n", 0)


def test_run_input_left_unread(server):
    result = brisklink.SSH(**server.args()).run("exit 4", input=b"x" * (4 << 20))
    assert (result.stdout, result.exit_status) == (b"", 4)


def test_run_stderr_apart(server):
    result = brisklink.SSH(**server.args()).run("printf 'o\\0ut'; printf err >&2; exit 5")
    assert (result.stdout, result.stderr, result.exit_status) == (b"o\0ut", b"err", 5)


def test_shell_on_bash_login(sshd):
    with brisklink.SSH(**sshd.args()) as ssh:
        shell = ssh.shell(columns=100, rows=30)
        shell.write("shopt -q login_shell && echo LOGIN-$((6*7))\n")
        shell.expect(rb"LOGIN-42\r?\n", timeout=15)
        shell.resize(132, 50)
        shell.write("stty size | sed 's/ /x/'\n")
        shell.expect(rb"50x132", timeout=15)
        shell.write("echo line-one; exit 3\n")
        assert shell.readline(timeout=15).endswith(b"\n")
        assert shell.wait(timeout=15) == 3
    assert shell.closed


@pytest.fixture
def agent(sshd, tmp_path):
    sock = str(tmp_path / "agent.sock")
    proc = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(sock) or proc.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(sock):
            pytest.fail("ssh-agent made no socket")
        subprocess.run(["ssh-add", "-q", sshd.identities[0]], check=True, capture_output=True,
                       env=dict(os.environ, SSH_AUTH_SOCK=sock))
        yield sock
    finally:
        proc.terminate()
        proc.wait()


@pytest.mark.parametrize("login", ["identity", "password", "agent"])
def test_login_methods(sshd, request, login):
    over = {"identity": {}, "password": dict(identities=(), password=sshd.password),
            "agent": dict(identities=())}[login]
    if login == "agent":
        over["agent"] = request.getfixturevalue("agent")
    assert brisklink.SSH(**sshd.args(**over)).run("echo $USER").stdout == b"briskpy\n"


class _CountingLib:
    """The library, counting the SshWait calls made through it."""

    def __init__(self, real):
        self.real = real
        self.waits = 0

    def __getattr__(self, name):
        if name == "SshWait":
            self.waits += 1
        return getattr(self.real, name)


@pytest.mark.parametrize("how", ["run", "shell"])
def test_the_end_of_a_command_is_waited_for_not_spun_on(sshd, monkeypatch, how):
    # A stopped session's SshWait returns at once: a waiter that took that
    # for a time-out's slice would call it in a loop until its deadline.
    from brisklink import _lib, ssh
    counting = _CountingLib(_lib.lib())
    monkeypatch.setattr(ssh, "lib", lambda: counting)
    client = brisklink.SSH(**sshd.args())
    if how == "run":
        assert client.run("sleep 0.3").exit_status == 0
    else:
        with client.shell(command="sleep 0.3; exit 2") as shell:
            assert shell.wait(timeout=20) == 2
    assert counting.waits < 20, counting.waits
