"""Telnet and Raw streams against busybox telnetd, a TCP echo peer and small
scripted peers."""

import os
import re
import socket
import threading

import pytest

import brisklink
from conftest import free_port


def test_raw_echo_binary_beyond_what_write_queues(echo_server):
    # More than write() lets wait in the library's queue: it must wait for
    # room rather than fail, and reading must go on meanwhile (cat stops
    # reading once its output is not read). Not much more: the library's
    # worker pauses whenever 32 KiB wait unread, so bulk echo is slow.
    data = os.urandom(brisklink.tcp.QUEUE_HIGH + 3 * brisklink.tcp.WRITE_CHUNK + 7)
    got = bytearray()
    with brisklink.Raw("127.0.0.1", echo_server) as raw:
        writer = threading.Thread(target=raw.write, args=(data,))
        writer.start()
        while len(got) < len(data):
            chunk = raw.read(timeout=20)
            assert chunk, "the echo stopped after {} bytes".format(len(got))
            got += chunk
        writer.join()
        raw.write(b"one\ntwo\nprompt> ")
        assert raw.readline(timeout=10) == b"one\n"
        m = raw.expect(rb"(\w+)> ", timeout=10)
        assert (m.group(1), m.string) == (b"prompt", b"two\nprompt> ")
        assert raw.read(timeout=0.2) == b""  # nothing more came in time
        with pytest.raises(brisklink.BrisklinkTimeoutError):
            raw.expect("never", timeout=0.3)
    assert bytes(got) == data
    assert raw.closed
    raw.close()  # a second close is nothing
    with pytest.raises(ValueError):
        raw.write(b"x")


@pytest.fixture
def one_shot_peer():
    """A peer that takes one connection, answers its first line with
    |reply| and closes."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    replies = []

    def serve():
        conn, _ = server.accept()
        with conn:
            line = b""
            while not line.endswith(b"\n"):
                got = conn.recv(100)
                if not got:
                    return
                line += got
            conn.sendall(replies[0])

    thread = threading.Thread(target=serve, daemon=True)

    def start(reply):
        replies.append(reply)
        thread.start()
        return server.getsockname()[1]

    yield start
    server.close()
    thread.join(10)


def test_raw_end_of_stream(one_shot_peer):
    port = one_shot_peer(b"last words\nno newline")
    with brisklink.Raw("127.0.0.1", port, timeout=10) as raw:
        raw.write("hello\n")
        assert raw.readline(timeout=10) == b"last words\n"
        # The end: what is left without a line feed, then nothing.
        assert raw.readline(timeout=10) == b"no newline"
        assert raw.read(timeout=1) == b""
        with pytest.raises(brisklink.BrisklinkConnectionError):
            raw.expect("more", timeout=5)
        with pytest.raises(brisklink.BrisklinkConnectionError):
            raw.write(b"after the end")


@pytest.mark.parametrize("cls", [brisklink.Raw, brisklink.Telnet])
def test_nobody_listening(cls):
    with pytest.raises(brisklink.BrisklinkConnectionError) as info:
        cls("127.0.0.1", free_port(), timeout=10)
    assert (info.value.code, info.value.family) == (9, cls.family)


def test_telnet_login_and_shell(telnetd):
    with brisklink.Telnet("127.0.0.1", telnetd.port, user=telnetd.user,
                          password=telnetd.password, timeout=20) as tel:
        tel.expect(re.escape(telnetd.prompt), timeout=20)
        tel.write("echo RESULT-$((6*7)); tty >/dev/null && echo ON-A-TTY\n")
        assert tel.expect(rb"RESULT-(\d+)\r?\n", timeout=15).group(1) == b"42"
        tel.expect(rb"ON-A-TTY\r?\n", timeout=15)
        tel.write("exit 0\n")
        tel.wait_closed(timeout=15)
        assert tel.read() == b""


def test_telnet_wrong_password(telnetd):
    with brisklink.Telnet("127.0.0.1", telnetd.port, user=telnetd.user, password="wrong",
                          timeout=20) as tel:
        assert b"Login incorrect" in tel.wait_closed(timeout=20)
