"""Failures come as exceptions carrying the library's codes."""

import base64
import os
import subprocess
import sys

import pytest

import brisklink
from conftest import ROOT, free_port

WRONG_PIN = "SHA256:" + base64.b64encode(b"\x01" * 32).decode().rstrip("=")


@pytest.mark.parametrize("family", ["ssh", "sftp"])
@pytest.mark.parametrize("over, exc, code", [
    (dict(password="wrong", identities=()), brisklink.AuthenticationError, {"ssh": 8, "sftp": 20}),
    (dict(host_key=WRONG_PIN), brisklink.HostKeyError, {"ssh": 11, "sftp": 21}),
    (dict(host_key_check=lambda *key: False), brisklink.HostKeyError, {"ssh": 11, "sftp": 21}),
])
def test_login_refusals(sshd, family, over, exc, code):
    with pytest.raises(exc) as info:
        if family == "ssh":
            brisklink.SSH(**sshd.args(**over)).run("true")
        else:
            brisklink.SFTP(**sshd.args(**over))
    assert info.value.code == code[family]


def test_pin_and_check_see_the_real_key(sshd):
    seen = []

    def check(host, port, algorithm, blob, fingerprint):
        seen.append((host, port, algorithm, fingerprint))
        return True

    with brisklink.SFTP(**sshd.args(host_key=sshd.fingerprint, host_key_check=check)) as sftp:
        assert sftp.host_key_fingerprint() == sshd.fingerprint
    assert seen == [("127.0.0.1", sshd.port, "ssh-ed25519", sshd.fingerprint)]


def test_an_exception_in_the_check_refuses_and_comes_through(sshd):
    def check(*key):
        raise RuntimeError("no")

    with pytest.raises(RuntimeError, match="no"):
        brisklink.SFTP(**sshd.args(host_key_check=check))


@pytest.mark.parametrize("operation, status", [
    (lambda s, tmp: s.lstat("missing"), 2),
    (lambda s, tmp: s.remove("missing"), 2),
    (lambda s, tmp: s.listdir("missing"), 13),
    (lambda s, tmp: s.get("missing", tmp / "x"), 2),
])
def test_missing_remote_file(server, tmp_path, operation, status):
    with brisklink.SFTP(**server.args()) as sftp:
        with pytest.raises(brisklink.SFTPError) as info:
            operation(sftp, tmp_path)
    assert (info.value.status, info.value.path) == (status, "missing")
    assert not (tmp_path / "x").exists()


def test_nul_in_a_path_is_refused_before_the_library(sshd):
    with brisklink.SFTP(**sshd.args()) as sftp:
        for path in ("a\0b", b"a\0b"):
            with pytest.raises(ValueError):
                sftp.lstat(path)
        sftp.close()
        sftp.close()  # a second close is nothing
        with pytest.raises(ValueError):
            sftp.lstat("x")


def test_missing_library_names_the_paths_tried(tmp_path):
    env = dict(os.environ, BRISKLINK_LIBRARY=str(tmp_path / "nowhere.so"), LD_LIBRARY_PATH="")
    out = subprocess.run([sys.executable, "-c", "import brisklink._lib as l; l.lib()"],
                         cwd=os.path.join(ROOT, "python"), env=env, capture_output=True,
                         text=True)
    assert out.returncode != 0
    assert "nowhere.so (BRISKLINK_LIBRARY): no such file" in out.stderr


@pytest.mark.parametrize("answer, exc", [(True, None), (False, brisklink.AuthenticationError)])
def test_prompter_gives_the_password(sshd, answer, exc):
    asked = []

    def prompter(kind, name, instruction, prompts):
        asked.append((kind, name, prompts))
        return [sshd.password] if answer else None

    login = lambda: brisklink.SSH(**sshd.args(identities=(), prompter=prompter)).run("true")  # noqa: E731
    if exc is None:
        assert login().exit_status == 0
    else:
        with pytest.raises(exc):
            login()
    assert asked == [("password", "briskpy", [("briskpy@127.0.0.1's password: ", False)])]


@pytest.mark.parametrize("family, code", [("ssh", 25), ("sftp", 19)])
def test_nobody_listening(family, code):
    login = dict(host="127.0.0.1", port=free_port(), user="nobody", password="x", timeout=10)
    with pytest.raises(brisklink.BrisklinkConnectionError) as info:
        if family == "ssh":
            brisklink.SSH(**login).run("true")
        else:
            brisklink.SFTP(**login)
    assert info.value.code == code
    assert isinstance(info.value, ConnectionError)
