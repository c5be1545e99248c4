"""Test servers on 127.0.0.1, started here: OpenSSH's sshd (as root, in a
mount namespace whose /etc copy holds a throwaway account with a bash login
shell) and the asyncssh server of tests/peers. A server that cannot start
fails the tests that need it."""

import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))

import brisklink  # noqa: E402

USER = "briskpy"
START_TIMEOUT = 20


@dataclass
class Server:
    name: str
    port: int
    home: str
    password: str
    fingerprint: str          # of the host key the modern lists pick
    identities: list = field(default_factory=list)

    def args(self, **over):
        """SSH/SFTP keyword arguments for a login as the test user."""
        kw = dict(host="127.0.0.1", port=self.port, user=USER, methods=brisklink.MODERN_METHODS,
                  timeout=20)
        if self.identities:
            kw["identities"] = self.identities
        else:
            kw["password"] = self.password
        kw.update(over)
        return kw


def run_tool(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path, kind):
    run_tool("ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f", path)
    return path


def fingerprint(pub):
    return run_tool("ssh-keygen", "-lf", pub, text=True).stdout.split()[1]


def start(argv, ready, log_path, env=None):
    """Starts |argv| and waits for |ready| in its output (a log file)."""
    log = open(log_path, "w+b")
    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        log.seek(0)
        text = log.read()
        if ready.encode() in text:
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    log.seek(0)
    pytest.fail("{} did not start:\n{}".format(argv[0], log.read().decode(errors="replace")))


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="session")
def workdir():
    d = tempfile.mkdtemp(prefix="brisklink-py-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def make_account(base, password):
    """A copy of /etc with the test user added; returns (etc, home, uid)."""
    etc, home = os.path.join(base, "etc"), os.path.join(base, "home")
    run_tool("cp", "-a", "-T", "/etc", etc)
    with open(os.path.join(etc, "passwd")) as f:
        taken = {int(line.split(":")[2]) for line in f if line.count(":") >= 6}
    with open(os.path.join(etc, "group")) as f:
        taken |= {int(line.split(":")[2]) for line in f if line.count(":") >= 3}
    uid = next(i for i in range(4300, 60000) if i not in taken)
    hashed = run_tool("openssl", "passwd", "-6", "-stdin", input=password.encode()).stdout
    today = int(time.time() // 86400)
    for name, line in (("passwd", "{u}:x:{i}:{i}:brisklink test:{h}:/bin/bash"),
                       ("shadow", "{u}:{p}:{d}:0:99999:7:::"), ("group", "{u}:x:{i}:")):
        with open(os.path.join(etc, name), "a") as f:
            f.write(line.format(u=USER, i=uid, h=home, p=hashed.decode().strip(), d=today) + "\n")
    os.mkdir(home)
    os.chown(home, uid, uid)
    return etc, home, uid


@pytest.fixture(scope="session")
def sshd(workdir):
    if os.geteuid() != 0:
        pytest.fail("sshd needs root here (a mount namespace with a throwaway account)")
    base = os.path.join(workdir, "sshd")
    os.mkdir(base)
    os.chmod(base, 0o755)
    password = "Py-" + secrets.token_hex(8)
    etc, home, uid = make_account(base, password)
    host_keys = [keygen(os.path.join(base, "host_" + k), k) for k in ("ed25519", "rsa")]
    client_key = keygen(os.path.join(base, "client_ed25519"), "ed25519")
    ssh_dir = os.path.join(home, ".ssh")
    os.mkdir(ssh_dir, 0o700)
    shutil.copy(client_key + ".pub", os.path.join(ssh_dir, "authorized_keys"))
    for p in (ssh_dir, os.path.join(ssh_dir, "authorized_keys")):
        os.chown(p, uid, uid)
    config = os.path.join(base, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin no\n"
                "AllowUsers {}\nUseDNS no\nPrintMotd no\nPrintLastLog no\nMaxStartups 100\n"
                "Subsystem sftp internal-sftp\n".format(USER))
        f.writelines("HostKey {}\n".format(k) for k in host_keys)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    port = free_port()
    proc = start(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  'mount --bind "$1" /etc && shift && exec "$@"', "sh", etc,
                  "/usr/sbin/sshd", "-D", "-e", "-f", config, "-p", str(port)],
                 "Server listening on 127.0.0.1 port {}".format(port),
                 os.path.join(base, "sshd.log"))
    yield Server("sshd", port, home, password, fingerprint(host_keys[0] + ".pub"), [client_key])
    stop(proc)


@pytest.fixture(scope="session")
def asyncssh_server(workdir):
    base = os.path.join(workdir, "asyncssh")
    home = os.path.join(base, "home")
    os.makedirs(home)
    password = "Py-" + secrets.token_hex(8)
    password_file = os.path.join(base, "password")
    with open(password_file, "w") as f:
        f.write(password)
    os.chmod(password_file, 0o600)
    key = keygen(os.path.join(base, "host_ed25519"), "ed25519")
    port = free_port()
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = start(["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "asyncssh_server.py"),
                  "--port", str(port), "--user", USER, "--password-file", password_file,
                  "--shell", "/bin/bash", "--home", home, "--host-key", key],
                 "listening on 127.0.0.1 port {}".format(port), os.path.join(base, "server.log"),
                 env)
    yield Server("asyncssh", port, home, password, fingerprint(key + ".pub"))
    stop(proc)


@pytest.fixture(params=["sshd", "asyncssh"])
def server(request):
    """Each server in turn."""
    return request.getfixturevalue("sshd" if request.param == "sshd" else "asyncssh_server")


def wait_listening(port, proc, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    stop(proc)
    pytest.fail("{} did not listen on 127.0.0.1:{}".format(what, port))


@pytest.fixture(scope="session")
def echo_server(workdir):
    """A TCP echo peer: systemd-socket-activate runs one cat per
    connection."""
    port = free_port()
    proc = start(["systemd-socket-activate", "-l", "127.0.0.1:{}".format(port), "--inetd", "-a",
                  "/bin/cat"], "Listening on", os.path.join(workdir, "echo.log"))
    yield port
    stop(proc)


BUSYBOX = os.path.join(os.environ.get("BRISKLINK_BUSYBOX_DIR") or "/var/cache/brisklink/busybox-static",
                       "bin", "busybox")
TELNET_USER, TELNET_PROMPT = "teluser", "tel$ "

# A stand-in for login(1) knowing one account (no system account is
# touched), which then runs bash as a user's login would.
LOGIN_SCRIPT = r"""#!/bin/sh
printf 'login: '
IFS= read -r user || exit 1
user=${user%"$(printf '\r')"}
stty -echo 2>/dev/null
printf 'Password: '
IFS= read -r pass; status=$?
stty echo 2>/dev/null
printf '\n'
[ $status -eq 0 ] || exit 1
pass=${pass%"$(printf '\r')"}
if [ "$user" = "$TEL_USER" ] && [ "$pass" = "$(cat "$TEL_PASSWORD_FILE")" ]; then
  cd "$TEL_HOME" || exit 1
  HOME=$TEL_HOME PS1=$TEL_PROMPT
  export HOME PS1
  unset ENV TEL_USER TEL_PASSWORD_FILE TEL_HOME TEL_PROMPT
  exec bash --norc --noprofile -i
fi
printf 'Login incorrect\n'
exit 1
"""


@dataclass
class TelnetPeer:
    port: int
    user: str
    password: str
    prompt: str


@pytest.fixture(scope="session")
def telnetd(workdir):
    """busybox telnetd (busybox-static, extracted by scripts/setup)."""
    if not os.access(BUSYBOX, os.X_OK):
        pytest.fail("no {}: scripts/setup extracts busybox-static there".format(BUSYBOX))
    base = os.path.join(workdir, "telnetd")
    os.makedirs(os.path.join(base, "home"))
    password = "Tel-" + secrets.token_hex(6)
    password_file = os.path.join(base, "password")
    with open(password_file, "w") as f:
        f.write(password)
    os.chmod(password_file, 0o600)
    login = os.path.join(base, "login.sh")
    with open(login, "w") as f:
        f.write(LOGIN_SCRIPT)
    os.chmod(login, 0o755)
    port = free_port()
    env = dict(os.environ, TERM="xterm", TEL_USER=TELNET_USER, TEL_PASSWORD_FILE=password_file,
               TEL_HOME=os.path.join(base, "home"), TEL_PROMPT=TELNET_PROMPT)
    log = open(os.path.join(base, "telnetd.log"), "wb")
    proc = subprocess.Popen([BUSYBOX, "telnetd", "-F", "-p", str(port), "-b", "127.0.0.1", "-l",
                             login, "-f", "/dev/null"], stdout=log, stderr=subprocess.STDOUT,
                            env=env)
    wait_listening(port, proc, "busybox telnetd")
    yield TelnetPeer(port, TELNET_USER, password, TELNET_PROMPT)
    stop(proc)
