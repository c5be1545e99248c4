"""One SFTP transfer through a Python client, timed around the transfer call
alone (the login and the subsystem's set-up are not in the figure), or a
series of `true` commands, for bench/python_bench.sh:

    python_bench.py CLIENT OP PORT USER REMOTE LOCAL
    python_bench.py CLIENT run PORT USER COUNT KEY

For a transfer, CLIENT is brisklink, paramiko or asyncssh; OP is down
(REMOTE to LOCAL) or up (LOCAL to REMOTE); the password comes from
$BRISK_PASSWORD. For run, COUNT commands `true` one after the other, each
waited for to its exit status, logging in with the private key KEY:
brisklink's SSH.run (a connection and login each, as a library handle
carries one session), paramiko's exec_command on one connection logged in
before the clock starts (paramiko), and paramiko with a new connection and
login per command (paramiko-new). The algorithms come from $BENCH_CIPHER,
$BENCH_MAC (empty under an AEAD cipher), $BENCH_KEX and $BENCH_HOSTKEY,
which every client is told alone. Prints "CLIENT OP BYTES SECONDS
CPU_SECONDS" (CPU: the process's, over what is timed; for run, BYTES is
COUNT)."""

import os
import resource
import sys
import time


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(call):
    c0, t0 = cpu(), time.monotonic()
    call()
    return time.monotonic() - t0, cpu() - c0


def algorithms():
    mac = os.environ.get("BENCH_MAC", "")
    return (os.environ["BENCH_CIPHER"], mac, os.environ["BENCH_KEX"],
            os.environ["BENCH_HOSTKEY"])


def brisklink_methods():
    cipher, mac, kex, hostkey = algorithms()
    methods = {"cipher": cipher, "kex": kex, "hostkey": hostkey}
    if mac:
        methods["mac"] = mac
    return methods


def run_brisklink(op, port, user, password, remote, local):
    import brisklink
    with brisklink.SFTP("127.0.0.1", port, user=user, password=password,
                        methods=brisklink_methods(), timeout=60) as sftp:
        sftp.lstat(".")  # one round trip first, as the others' set-up makes
        if op == "down":
            return timed(lambda: sftp.get(remote, local))
        return timed(lambda: sftp.put(local, remote))


def paramiko_transport(port):
    import paramiko
    cipher, mac, kex, hostkey = algorithms()
    transport = paramiko.Transport(("127.0.0.1", port))
    options = transport.get_security_options()
    options.ciphers = (cipher,)
    if mac:
        options.digests = (mac,)
    options.kex = (kex,)
    options.key_types = (hostkey,)
    return transport


def run_paramiko(op, port, user, password, remote, local):
    import paramiko
    transport = paramiko_transport(port)
    try:
        transport.connect(username=user, password=password)
        sftp = paramiko.SFTPClient.from_transport(transport)
        sftp.stat(".")
        if op == "down":
            return timed(lambda: sftp.get(remote, local))
        return timed(lambda: sftp.put(local, remote))
    finally:
        transport.close()


def run_asyncssh(op, port, user, password, remote, local):
    import asyncio
    import warnings
    warnings.simplefilter("ignore")  # the cryptography library's deprecations
    import asyncssh
    cipher, mac, kex, hostkey = algorithms()

    async def main():
        async with asyncssh.connect("127.0.0.1", port, username=user, password=password,
                                    known_hosts=None, encryption_algs=[cipher],
                                    mac_algs=[mac] if mac else (), kex_algs=[kex],
                                    server_host_key_algs=[hostkey]) as conn:
            async with conn.start_sftp_client() as sftp:
                await sftp.stat(".")
                c0, t0 = cpu(), time.monotonic()
                if op == "down":
                    await sftp.get(remote, local)
                else:
                    await sftp.put(local, remote)
                return time.monotonic() - t0, cpu() - c0

    return asyncio.run(main())


def runs_brisklink(port, user, count, key):
    import brisklink
    ssh = brisklink.SSH("127.0.0.1", port, user=user, identities=[key],
                        methods=brisklink_methods(), timeout=60)

    def loop():
        for _ in range(count):
            if ssh.run("true").exit_status != 0:
                raise SystemExit("brisklink: true failed")
    return timed(loop)


def paramiko_true(transport):
    channel = transport.open_session()
    try:
        channel.exec_command("true")
        if channel.recv_exit_status() != 0:
            raise SystemExit("paramiko: true failed")
    finally:
        channel.close()


def paramiko_login(port, user, key):
    transport = paramiko_transport(port)
    transport.connect(username=user, pkey=key)
    return transport


def runs_paramiko(port, user, count, key):
    import paramiko
    pkey = paramiko.Ed25519Key.from_private_key_file(key)
    transport = paramiko_login(port, user, pkey)
    try:
        return timed(lambda: [paramiko_true(transport) for _ in range(count)])
    finally:
        transport.close()


def runs_paramiko_new(port, user, count, key):
    import paramiko
    pkey = paramiko.Ed25519Key.from_private_key_file(key)

    def loop():
        for _ in range(count):
            transport = paramiko_login(port, user, pkey)
            try:
                paramiko_true(transport)
            finally:
                transport.close()
    return timed(loop)


CLIENTS = {"brisklink": run_brisklink, "paramiko": run_paramiko, "asyncssh": run_asyncssh}
RUN_CLIENTS = {"brisklink": runs_brisklink, "paramiko": runs_paramiko,
               "paramiko-new": runs_paramiko_new}


def main():
    client, op, port, user, remote, local = sys.argv[1:7]
    if op == "run" and client in RUN_CLIENTS:
        count = int(remote)
        seconds, cpu_s = RUN_CLIENTS[client](int(port), user, count, local)
        print("{} run {} {:.6f} {:.6f}".format(client, count, seconds, cpu_s))
        return
    if client not in CLIENTS or op not in ("down", "up"):
        raise SystemExit(__doc__)
    seconds, cpu_s = CLIENTS[client](op, int(port), user, os.environ["BRISK_PASSWORD"], remote,
                                     local)
    size = os.path.getsize(local)
    print("{} {} {} {:.6f} {:.6f}".format(client, op, size, seconds, cpu_s))


if __name__ == "__main__":
    main()
