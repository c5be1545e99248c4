"""SFTP.open's file objects, putfo and getfo, against real servers. The
servers' homes are local folders, so what a test wrote is read back from
the disk, not through the code under test."""

import io
import os

import pytest

import brisklink


def remote(server, name):
    return os.path.join(server.home, name)


@pytest.fixture
def sftp(server):
    with brisklink.SFTP(**server.args()) as s:
        yield s


DATA = os.urandom(700_001)


@pytest.mark.parametrize("buffering", [0, 4096, -1])
def test_random_reads_and_seeks(server, sftp, buffering):
    with open(remote(server, "r.bin"), "wb") as f:
        f.write(DATA)
    with sftp.open("r.bin", "rb", buffering=buffering) as f:
        # (whence, offset, size): across the buffer's blocks, backwards, to
        # and past the end.
        for whence, offset, size in [(0, 0, 10), (1, 5000, 300_000), (0, 123_456, 1),
                                     (2, -17, 100), (0, len(DATA) - 3, 3), (0, 10, 0),
                                     (1, -10, 50_000), (2, 0, 10), (2, 5, 10)]:
            pos = f.seek(offset, whence)
            base = {0: 0, 1: pos - offset, 2: len(DATA)}[whence]
            assert pos == base + offset
            assert f.read(size) == DATA[pos:pos + size]
            assert f.tell() == min(pos + size, max(pos, len(DATA)))
        f.seek(400_000)
        buf = bytearray(1000)
        assert f.readinto(buf) == 1000 and bytes(buf) == DATA[400_000:401_000]
        assert f.read() == DATA[401_000:]  # the rest, in one transfer
        assert f.read() == b""
    os.remove(remote(server, "r.bin"))


def test_writes_appends_and_updates(server, sftp):
    path = remote(server, "w.bin")
    with sftp.open("w.bin", "wb") as f:
        assert os.path.getsize(path) == 0  # made by open
        for i in range(0, len(DATA), 100_000):
            f.write(DATA[i:i + 100_000])
        f.seek(0)
        f.write(b"HEAD")  # from offset 0: the rest of the file stays
        f.seek(350_000)
        f.write(b"MIDDLE")
    want = bytearray(DATA)
    want[0:4] = b"HEAD"
    want[350_000:350_006] = b"MIDDLE"
    with open(path, "rb") as f:
        assert f.read() == want

    for _ in range(2):  # each open appends at the end, whatever seek says
        with sftp.open("w.bin", "ab") as f:
            f.seek(0)
            f.write(b"tail")
            want += b"tail"
    with sftp.open("w.bin", "r+b") as f:
        f.seek(10)
        f.write(b"update")
        f.seek(0)
        f.write(b"0")
        assert f.read(9) == bytes(want[1:10])  # reads see the writes
        assert f.read(6) == b"update"
        f.seek(len(want) + 4)  # past the end: the gap reads as zeros
        f.write(b"!")
        f.truncate(len(want) + 10)
    want[10:16] = b"update"
    want[0:1] = b"0"
    want += b"\0" * 4 + b"!" + b"\0" * 5
    with open(path, "rb") as f:
        assert f.read() == want

    with sftp.open("new.bin", "ab") as f:  # append makes a missing file
        f.write(b"first")
    with sftp.open("w.bin", "w+b") as f:  # w empties
        f.write(b"short")
        f.seek(0)
        assert f.read() == b"short"
    assert open(path, "rb").read() == b"short"
    assert open(remote(server, "new.bin"), "rb").read() == b"first"
    for name in ("w.bin", "new.bin"):
        sftp.remove(name)


def test_text_mode(server, sftp):
    lines = ["première ligne\n", "second\n", "\n", "last, no newline"]
    with sftp.open("t.txt", "w") as f:
        f.writelines(lines)
    assert open(remote(server, "t.txt"), "rb").read() == "".join(lines).encode("utf-8")
    with sftp.open("t.txt") as f:
        assert list(f) == lines
    with sftp.open("t.txt", "a", encoding="latin-1") as f:
        f.write("é")
    assert open(remote(server, "t.txt"), "rb").read().endswith(b"no newline\xe9")
    sftp.remove("t.txt")


def test_opens_that_fail(server, sftp):
    with pytest.raises(brisklink.SFTPError) as info:
        sftp.open("missing.bin", "rb")
    assert info.value.status == 2
    with pytest.raises(brisklink.SFTPError) as info:
        sftp.open("no/such/folder/x.bin", "wb")
    assert info.value.status in (2, 12)
    for mode in ("rw", "x", "rbt", "rr", "b", 3):
        with pytest.raises(ValueError):
            sftp.open("x", mode)
    with pytest.raises(ValueError):
        sftp.open("a\0b", "wb")
    assert not os.path.exists(remote(server, "a"))


def test_a_write_that_fails(sshd):
    # sshd runs the session as the test user, whom the mode binds.
    path = remote(sshd, "ro.bin")
    with brisklink.SFTP(**sshd.args()) as sftp:
        f = sftp.open("ro.bin", "wb", buffering=0)
        f.write(b"kept")
        sftp.chmod("ro.bin", 0o444)
        with pytest.raises(brisklink.SFTPError):
            f.write(b"refused")
        assert f.tell() == 4
        f.close()
        buffered = sftp.open("ro.bin", "rb")
        assert buffered.read() == b"kept"
        for mode in ("r+b", "ab"):
            f = sftp.open("ro.bin", mode)  # opening reads, or asks nothing
            f.write(b"x" * 10)  # buffered
            with pytest.raises(brisklink.SFTPError):
                f.flush()
            with pytest.raises(brisklink.SFTPError):
                f.close()  # the buffer is still there
            assert f.closed
    assert open(path, "rb").read() == b"kept"
    os.remove(path)


def test_putfo_getfo_round_trip_with_a_tqdm_bar(server, sftp):
    class Bar:  # what get/put use of tqdm's interface
        def __init__(self):
            self.total, self.n, self.refreshed = None, 0, 0

        def update(self, n):
            self.n += n

        def refresh(self):
            self.refreshed += 1

    data = os.urandom(3 * 1024 * 1024 + 5)
    sftp.putfo(io.BytesIO(data), "fo.bin")
    assert open(remote(server, "fo.bin"), "rb").read() == data
    out, bar = io.BytesIO(), Bar()
    attrs = sftp.getfo("fo.bin", out, progress=bar)
    assert out.getvalue() == data
    assert (attrs.st_size, bar.n, bar.total) == (len(data), len(data), len(data))
    assert bar.refreshed >= 1
    sftp.remove("fo.bin")


def test_an_upload_whose_source_raises_midway_fails(server, sftp):
    class Failing(io.RawIOBase):
        given = 0

        def readable(self):
            return True

        def readinto(self, view):
            if self.given >= 1024 * 1024:
                raise OSError("the disk went away")
            view[:len(view)] = b"x" * len(view)
            self.given += len(view)
            return len(view)

    source = Failing()
    with pytest.raises(OSError, match="the disk went away"):
        sftp.putfo(source, "half.bin")
    # Not taken as whole: the error came, and the file holds no more than
    # the source gave.
    assert os.path.getsize(remote(server, "half.bin")) <= source.given
    # The session is still good.
    sftp.remove("half.bin")
