"""One SFTP transfer through a Python client, timed around the transfer call
alone (the login and the subsystem's set-up are not in the figure), for
bench/python_bench.sh:

    python_bench.py CLIENT OP PORT USER REMOTE LOCAL

CLIENT is brisklink, paramiko or asyncssh; OP is down (REMOTE to LOCAL) or
up (LOCAL to REMOTE). The password comes from $BRISK_PASSWORD; the
algorithms from $BENCH_CIPHER, $BENCH_MAC (empty under an AEAD cipher),
$BENCH_KEX and $BENCH_HOSTKEY, which every client is told alone. Prints
"CLIENT OP BYTES SECONDS CPU_SECONDS" (CPU: the process's, over the
transfer)."""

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


def run_brisklink(op, port, user, password, remote, local):
    import brisklink
    cipher, mac, kex, hostkey = algorithms()
    methods = {"cipher": cipher, "kex": kex, "hostkey": hostkey}
    if mac:
        methods["mac"] = mac
    with brisklink.SFTP("127.0.0.1", port, user=user, password=password, methods=methods,
                        timeout=60) as sftp:
        sftp.lstat(".")  # one round trip first, as the others' set-up makes
        if op == "down":
            return timed(lambda: sftp.get(remote, local))
        return timed(lambda: sftp.put(local, remote))


def run_paramiko(op, port, user, password, remote, local):
    import paramiko
    cipher, mac, kex, hostkey = algorithms()
    transport = paramiko.Transport(("127.0.0.1", port))
    try:
        options = transport.get_security_options()
        options.ciphers = (cipher,)
        if mac:
            options.digests = (mac,)
        options.kex = (kex,)
        options.key_types = (hostkey,)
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


CLIENTS = {"brisklink": run_brisklink, "paramiko": run_paramiko, "asyncssh": run_asyncssh}


def main():
    client, op, port, user, remote, local = sys.argv[1:7]
    if client not in CLIENTS or op not in ("down", "up"):
        raise SystemExit(__doc__)
    seconds, cpu_s = CLIENTS[client](op, int(port), user, os.environ["BRISK_PASSWORD"], remote,
                                     local)
    size = os.path.getsize(local)
    print("{} {} {} {:.6f} {:.6f}".format(client, op, size, seconds, cpu_s))


if __name__ == "__main__":
    main()
