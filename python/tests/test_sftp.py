"""SFTP operations and transfers against real servers."""

import contextlib
import io
import os
import pathlib
import stat
import threading
import time

import pytest

import brisklink


def test_put_get_round_trip_with_progress(server, tmp_path):
    data = os.urandom(3 * 1024 * 1024 + 17)
    src, back = tmp_path / "src.bin", tmp_path / "back.bin"
    src.write_bytes(data)
    seen = []
    with brisklink.SFTP(**server.args()) as sftp:
        sftp.put(str(src), "round.bin", progress=lambda done, total: seen.append((done, total)))
        attrs = sftp.get("round.bin", back)
        sftp.remove("round.bin")
    assert back.read_bytes() == data
    assert attrs.st_size == len(data)
    assert seen[-1] == (len(data), len(data))
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_resume_continues_a_partial_download(server, tmp_path):
    data = os.urandom(200000)
    (tmp_path / "whole").write_bytes(data)
    part = tmp_path / "part"
    part.write_bytes(data[:77777])
    with brisklink.SFTP(**server.args()) as sftp:
        sftp.put(tmp_path / "whole", "resume.bin")
        sftp.get("resume.bin", part, resume=True)
        sftp.remove("resume.bin")
    assert part.read_bytes() == data


def test_tree_stat_listdir_walk(server, tmp_path):
    with brisklink.SFTP(**server.args()) as sftp:
        sftp.makedirs("tree/a/b")
        sftp.makedirs("tree/a", exist_ok=True)
        sftp.mkdir("tree/c", 0o750)
        local = tmp_path / "one"
        local.write_bytes(b"12345")
        sftp.put(local, "one")
        sftp.rename("one", "tree/a/one")
        sftp.symlink("a/one", "tree/link")
        sftp.chmod("tree/a/one", 0o604)

        st = sftp.lstat("tree/a/one")
        assert (stat.S_IMODE(st.st_mode), st.st_size) == (0o604, 5)
        assert stat.S_ISLNK(sftp.lstat("tree/link").st_mode)
        assert sftp.stat("tree/link").st_size == 5
        assert sftp.readlink("tree/link") == "a/one"
        assert sftp.realpath("tree/a/..") == sftp.realpath("tree")
        assert stat.S_IMODE(sftp.lstat("tree/c").st_mode) == 0o750
        assert sorted(sftp.listdir("tree")) == ["a", "c", "link"]
        assert sorted(sftp.listdir(b"tree")) == [b"a", b"c", b"link"]
        walked = {top: (sorted(dirs), sorted(files)) for top, dirs, files in sftp.walk("tree")}
        assert walked == {"tree": (["a", "c"], ["link"]), "tree/a": (["b"], ["one"]),
                          "tree/a/b": ([], []), "tree/c": ([], [])}
        assert [top for top, _, _ in sftp.walk(pathlib.PurePosixPath("tree/a"))] \
            == ["tree/a", "tree/a/b"]
        assert sorted(sftp.iterdir("tree/")) == ["tree/a", "tree/c", "tree/link"]
        assert sorted(e.filename for e in sftp.scandir(b"tree")) == [b"a", b"c", b"link"]

        for path in ("tree/link", "tree/a/one"):
            sftp.remove(path)
        for path in ("tree/a/b", "tree/a", "tree/c", "tree"):
            sftp.rmdir(path)
        assert not sftp.exists("tree")


def test_two_threads_transfer_at_once(sshd, tmp_path):
    # Each call holds the GIL only if ctypes kept it; then one thread's
    # transfer could only start once the other's had ended.
    size = 48 * 1024 * 1024
    for i in range(2):  # readable by the test user, written here at disk speed
        with open(os.path.join(sshd.home, "par{}.bin".format(i)), "wb") as f:
            f.write(os.urandom(1024 * 1024) * (size // (1024 * 1024)))
    sessions = [brisklink.SFTP(**sshd.args()) for _ in range(2)]
    barrier = threading.Barrier(2)
    stamps = [None, None]
    failures = []

    def download(i):
        try:
            barrier.wait()
            start = time.monotonic()
            sessions[i].get("par{}.bin".format(i), tmp_path / "got{}".format(i))
            stamps[i] = (start, time.monotonic())
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=download, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert not failures
        assert max(s for s, _ in stamps) < min(e for _, e in stamps), stamps
        for i in range(2):
            assert (tmp_path / "got{}".format(i)).stat().st_size == size
    finally:
        for i, sftp in enumerate(sessions):
            sftp.close()
            os.remove(os.path.join(sshd.home, "par{}.bin".format(i)))


def test_names_that_are_not_utf8(sshd, tmp_path):
    # Bytes in, bytes out; str in, str out with the byte kept as a
    # surrogate: either name reaches the same file again.
    name = b"caf\xe9"
    (tmp_path / "f").write_bytes(b"x")
    with brisklink.SFTP(**sshd.args()) as sftp:
        sftp.put(tmp_path / "f", name)
        try:
            as_str = [n for n in sftp.listdir() if os.fsencode(n) == name]
            as_bytes = [n for n in sftp.listdir(b".") if n == name]
            assert as_str == ["caf\udce9"] and as_bytes == [name]
            for listed in as_str + as_bytes:
                assert sftp.stat(listed).st_size == 1
                sftp.get(listed, tmp_path / "back")
                assert (tmp_path / "back").read_bytes() == b"x"
                real = sftp.realpath(listed)
                assert type(real) is type(listed) and real.endswith(listed)
            assert [n for _, _, files in sftp.walk(b".") for n in files if n == name] == [name]
            sftp.remove(as_str[0])
            assert not os.path.exists(os.path.join(os.fsencode(sshd.home), name))
        finally:
            with contextlib.suppress(brisklink.SFTPError):
                sftp.remove(name)


NUL_OPERATIONS = {
    "lstat": lambda s, bad, tmp: s.lstat(bad),
    "stat": lambda s, bad, tmp: s.stat(bad),
    "listdir": lambda s, bad, tmp: s.listdir(bad),
    "walk": lambda s, bad, tmp: list(s.walk(bad)),
    "realpath": lambda s, bad, tmp: s.realpath(bad),
    "readlink": lambda s, bad, tmp: s.readlink(bad),
    "remove": lambda s, bad, tmp: s.remove(bad),
    "rmdir": lambda s, bad, tmp: s.rmdir(bad),
    "mkdir": lambda s, bad, tmp: s.mkdir(bad),
    "makedirs": lambda s, bad, tmp: s.makedirs(bad),
    "chmod": lambda s, bad, tmp: s.chmod(bad, 0o600),
    "rename-old": lambda s, bad, tmp: s.rename(bad, "nul-target"),
    "rename-new": lambda s, bad, tmp: s.rename("nul-victim", bad),
    "symlink-target": lambda s, bad, tmp: s.symlink(bad, "nul-link"),
    "symlink-link": lambda s, bad, tmp: s.symlink("nul-victim", bad),
    "get-remote": lambda s, bad, tmp: s.get(bad, tmp / "got"),
    "get-local": lambda s, bad, tmp: s.get("nul-victim", os.path.join(os.fsencode(tmp), b"got\0x")),
    "put-remote": lambda s, bad, tmp: s.put(tmp / "f", bad),
    "put-local": lambda s, bad, tmp: s.put(os.path.join(os.fsencode(tmp), b"f\0x"), "nul-target"),
    "getfo": lambda s, bad, tmp: s.getfo(bad, io.BytesIO()),
    "putfo": lambda s, bad, tmp: s.putfo(io.BytesIO(b"y"), bad),
    "open-read": lambda s, bad, tmp: s.open(bad, "rb"),
    "open-write": lambda s, bad, tmp: s.open(bad, "wb"),
}


@pytest.mark.parametrize("operation", NUL_OPERATIONS.values(), ids=NUL_OPERATIONS.keys())
def test_a_nul_in_any_path_is_refused_and_nothing_is_touched(sshd, tmp_path, operation):
    # A C string ends at the NUL: "nul-victim\0.bak" would name "nul-victim".
    victim = os.path.join(sshd.home, "nul-victim")
    (tmp_path / "f").write_bytes(b"y")
    with open(victim, "wb") as f:
        f.write(b"keep")
    os.chmod(victim, 0o644)
    try:
        with brisklink.SFTP(**sshd.args()) as sftp:
            for bad in ("nul-victim\0.bak", b"nul-victim\0.bak"):
                with pytest.raises(ValueError):
                    operation(sftp, bad, tmp_path)
            assert sftp.lstat("nul-victim").st_size == 4  # the session goes on
        assert open(victim, "rb").read() == b"keep"
        assert os.stat(victim).st_mode & 0o777 == 0o644
        for made in ("nul-target", "nul-link"):
            assert not os.path.lexists(os.path.join(sshd.home, made))
        assert not (tmp_path / "got").exists()
    finally:
        os.remove(victim)


def test_an_exception_in_progress_comes_through(sshd, tmp_path):
    (tmp_path / "f").write_bytes(os.urandom(1 << 20))

    def progress(done, total):
        raise RuntimeError("stop")

    sftp = brisklink.SFTP(**sshd.args())
    with sftp, pytest.raises(RuntimeError, match="stop"):
        sftp.put(tmp_path / "f", "stopped.bin", progress=progress)
    assert sftp.closed
    with contextlib.suppress(FileNotFoundError):  # the break may come before the file is made
        os.remove(os.path.join(sshd.home, "stopped.bin"))
