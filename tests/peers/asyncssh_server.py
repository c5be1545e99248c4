#!/usr/bin/python3
"""An SSH server on asyncssh for tests: one account, the algorithm lists a
test forces, a shell and asyncssh's SFTP server. Started by
peers::AsyncsshServer."""

import asyncio
import logging
import os
import sys
import warnings

# Blowfish, CAST5 and RC4 still work, with a warning on every import.
from cryptography.utils import CryptographyDeprecationWarning
warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)

import asyncssh  # noqa: E402
import asyncssh.connection  # noqa: E402

import ssh_session  # noqa: E402

BUFSIZE = 65536


def main():
    def extra(p):
        p.add_argument('--new-password-file', default='')
        p.add_argument('--run-as', default='', help='UID:GID to switch to once listening')
        p.add_argument('--rekey-during-auth', action='store_true',
                       help='start a key exchange before answering "none" and the password')
        p.add_argument('--first-channel', type=int, default=None,
                       help="the server's number for the first channel of each connection")
        p.add_argument('--write-ahead', action='store_true',
                       help="queue the shell's output in the channel as fast as the shell "
                            "writes it, without waiting for the client's window")
        p.add_argument('--log-events', action='store_true',
                       help="log asyncssh's own events (\"[conn=0, chan=5] Received channel close\")")
        # Keyboard-interactive is off unless asked for, so that the other
        # tests see the password method alone, as they were written for.
        p.add_argument('--kbdint', choices=('none', 'password', 'one', 'two'), default='none',
                       help='keyboard-interactive: none; password (asyncssh\'s own, a '
                            '"Password:" round checked as a password); one (a round of one '
                            'echo-off "Password: "); two (one round of "Password: " and '
                            'the echoed "Code: ", which must be --kbdint-code)')
        p.add_argument('--kbdint-code', default='424242')
        p.add_argument('--kbdint-refuse', action='store_true',
                       help='refuse every keyboard-interactive answer')
        p.add_argument('--no-password', action='store_true',
                       help='offer no password method')

    args = ssh_session.parse_args(__doc__, extra)
    password = ssh_session.read_secret(args.password_file)
    new_password = (ssh_session.read_secret(args.new_password_file)
                    if args.new_password_file else '')
    changed = False

    # Every authentication request, whatever its method, passes here.
    lookup = asyncssh.connection.lookup_server_auth

    def logged_lookup(conn, username, method, packet):
        ssh_session.log_auth(method.decode('ascii', 'replace'), username)
        return lookup(conn, username, method, packet)

    asyncssh.connection.lookup_server_auth = logged_lookup

    async def rekey(conn):
        # asyncssh 2.10 has no public call for this; it is what its own
        # byte and time limits do. Its answers to authentication requests
        # are not held back meanwhile, so the answer waits for the end of
        # the exchange here.
        conn._send_kexinit()
        conn._kexinit_sent = True
        while not conn._kex_complete:
            await asyncio.sleep(0.01)
        ssh_session.log('key exchange during auth done')

    if args.log_events:
        # Info level holds no secrets; only debug level 3 would.
        logging.basicConfig(stream=sys.stderr, format='%(message)s')
        logging.getLogger('asyncssh').setLevel(logging.INFO)

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self._conn = conn
            if args.first_channel is not None:
                # asyncssh numbers a connection's channels from this
                # attribute on; its API has no other way to choose them.
                conn._next_recv_chan = args.first_channel

        async def begin_auth(self, username):
            if args.banner:
                self._conn.send_auth_banner(args.banner)
            if args.rekey_during_auth:
                await rekey(self._conn)
            return True

        def password_auth_supported(self):
            return not args.no_password

        def kbdint_auth_supported(self):
            if args.kbdint == 'password':
                return NotImplemented  # asyncssh's own, through validate_password
            return args.kbdint != 'none'

        def get_kbdint_challenge(self, username, lang, submethods):
            prompts = [('Password: ', False)]
            if args.kbdint == 'two':
                prompts.append(('Code: ', True))
            ssh_session.log('kbdint round prompts={}'.format(len(prompts)))
            return ('Brisk check', 'Answer each prompt.', '', prompts)

        def validate_kbdint_response(self, username, responses):
            # Where the password came, never the password itself.
            at = [str(i) for i, r in enumerate(responses) if r == password]
            ssh_session.log('kbdint answers={} password-at={}'.format(
                len(responses), ','.join(at) or '-'))
            expected = [password] + ([args.kbdint_code] if args.kbdint == 'two' else [])
            return (not args.kbdint_refuse and username == args.user
                    and list(responses) == expected)

        async def validate_password(self, username, pw):
            if args.rekey_during_auth:
                await rekey(self._conn)
            if username != args.user:
                return False
            if new_password and not changed:
                if pw == password:
                    raise asyncssh.PasswordChangeRequired('Password change required')
                return False
            return pw == (new_password or password)

        def change_password(self, username, old, new):
            nonlocal changed
            ok = (username == args.user and not changed and old == password
                  and new == new_password)
            changed = changed or ok
            ssh_session.log('password change user={} {}'.format(
                username, 'accepted' if ok else 'refused'))
            return ok

    keys = asyncssh.load_keypairs(args.host_key)
    if args.host_key_algs:
        # asyncssh has no host-key algorithm option: each key offers only
        # the wanted algorithms it has, and a key left with none is dropped.
        wanted = [a.encode() for a in args.host_key_algs]
        for key in keys:
            key.host_key_algorithms = [a for a in key.host_key_algorithms if a in wanted]
        keys = [k for k in keys if k.host_key_algorithms]

    options = {}
    for name in ('kex_algs', 'encryption_algs', 'mac_algs'):
        if getattr(args, name):
            options[name] = getattr(args, name)

    # As with sshd's subsystem, relative SFTP paths start in the home and
    # files get the modes the client asks for.
    os.chdir(args.home)
    os.umask(0)

    loop = asyncio.new_event_loop()
    try:
        server = loop.run_until_complete(asyncssh.create_server(
            Server, '127.0.0.1', args.port, server_host_keys=keys,
            process_factory=lambda process: session(args, process),
            sftp_factory=asyncssh.SFTPServer,
            encoding=None, line_editor=False, **options))
    except OSError as exc:
        ssh_session.log('cannot listen on port {}: {}'.format(args.port, exc))
        sys.exit(2)
    if args.run_as:
        uid, gid = (int(n) for n in args.run_as.split(':'))
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
    ssh_session.announce(args.port)
    try:
        loop.run_forever()
    finally:
        server.close()


async def open_reader(file):
    reader = asyncio.StreamReader(limit=BUFSIZE)
    await asyncio.get_running_loop().connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), file)
    return reader


async def open_writer(file):
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, file)
    return asyncio.StreamWriter(transport, protocol, None, loop)


async def copy_out(reader, channel_writer, write_ahead):
    while True:
        try:
            data = await reader.read(BUFSIZE)
        except OSError:  # EIO: the pty's last user has gone
            return
        if not data:
            return
        channel_writer.write(data)
        # Ahead of the client, the shell ends (and its status goes out)
        # while most of its output still waits for the client's window.
        if not write_ahead:
            await channel_writer.drain()


async def copy_in(process, writer, master):
    try:
        while True:
            try:
                data = await process.stdin.read(BUFSIZE)
            except asyncssh.TerminalSizeChanged as exc:
                if master is not None:
                    ssh_session.set_window(master, exc.width, exc.height)
                continue
            except (asyncssh.BreakReceived, asyncssh.SignalReceived):
                continue
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except OSError:  # the shell has gone and takes no more input
        return
    if master is None:
        writer.close()  # end of input reaches the shell


async def session(args, process):
    term = process.get_terminal_type()
    cols, rows, _, _ = process.get_terminal_size()
    proc, master = ssh_session.spawn(args, process.command, term, cols, rows)
    writer = None
    try:
        if master is None:
            writer = await open_writer(proc.stdin)
            outputs = [copy_out(await open_reader(proc.stdout), process.stdout, args.write_ahead),
                       copy_out(await open_reader(proc.stderr), process.stderr, args.write_ahead)]
        else:
            writer = await open_writer(os.fdopen(os.dup(master), 'wb', 0))
            outputs = [copy_out(await open_reader(os.fdopen(master, 'rb', 0)), process.stdout,
                                args.write_ahead)]
        feeder = asyncio.ensure_future(copy_in(process, writer, master))
        await asyncio.gather(*outputs)
        await asyncio.get_running_loop().run_in_executor(None, proc.wait)
        feeder.cancel()
        # A shell killed by a signal is reported as sshd reports it.
        signal_name = ssh_session.exit_signal(proc)
        if signal_name is None:
            process.exit(ssh_session.exit_code(proc))
        else:
            process.exit_with_signal(signal_name, False, '')
    finally:
        if writer is not None:
            writer.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == '__main__':
    main()
