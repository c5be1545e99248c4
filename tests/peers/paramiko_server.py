#!/usr/bin/python3
"""An SSH server on paramiko for tests: one account, the algorithm lists a
test forces (hmac-ripemd160 included), and a shell. Started by
peers::ParamikoServer."""

import hashlib
import os
import socket
import sys
import threading

import paramiko

import ssh_session

BUFSIZE = 65536
# How long a client may take from connecting to opening its session.
SESSION_TIMEOUT = 60


def ripemd160(data=b''):
    return hashlib.new('ripemd160', data)


# paramiko has no RIPEMD-160 MAC; OpenSSH once called it by both names.
for _name in ('hmac-ripemd160', 'hmac-ripemd160@openssh.com'):
    paramiko.Transport._mac_info[_name] = {'class': ripemd160, 'size': 20}


def key_from_file(path):
    for cls in (paramiko.RSAKey, paramiko.DSSKey, paramiko.ECDSAKey, paramiko.Ed25519Key):
        try:
            return cls.from_private_key_file(path)
        except (paramiko.SSHException, ValueError):
            continue
    raise SystemExit('cannot load host key ' + path)


def configure(transport, args, keys):
    for key in keys:
        transport.add_server_key(key)
    # A name paramiko lacks raises ValueError here.
    options = transport.get_security_options()
    for attr, names in (('key_types', args.host_key_algs), ('kex', args.kex_algs),
                        ('ciphers', args.encryption_algs), ('digests', args.mac_algs)):
        if names:
            setattr(options, attr, names)


class Server(paramiko.ServerInterface):
    def __init__(self, args, password):
        self.args = args
        self.password = password
        self.ready = threading.Event()
        self.command = None
        self.term = None
        self.size = (0, 0)
        self.master = None

    def get_allowed_auths(self, username):
        return 'password'

    def check_auth_none(self, username):
        ssh_session.log_auth('none', username)
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        ssh_session.log_auth('password', username)
        ok = username == self.args.user and password == self.password
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def get_banner(self):
        return (self.args.banner, 'en-US') if self.args.banner else (None, None)

    def check_channel_request(self, kind, chanid):
        if kind == 'session':
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth,
                                  pixelheight, modes):
        self.term = term.decode('ascii', 'replace') if isinstance(term, bytes) else term
        self.size = (width, height)
        return True

    def check_channel_window_change_request(self, channel, width, height, pixelwidth,
                                            pixelheight):
        if self.master is not None:
            try:
                ssh_session.set_window(self.master, width, height)
            except OSError:
                pass
        return True

    def check_channel_shell_request(self, channel):
        self.ready.set()
        return True

    def check_channel_exec_request(self, channel, command):
        self.command = command.decode('utf-8', 'replace')
        self.ready.set()
        return True


def copy_out(read, send):
    while True:
        try:
            data = read(BUFSIZE)
        except OSError:  # EIO: the pty's last user has gone
            return
        if not data:
            return
        try:
            send(data)
        except (OSError, EOFError, paramiko.SSHException):
            return


def copy_in(channel, fd, close):
    while True:
        data = channel.recv(BUFSIZE)
        if not data:
            break
        try:
            while data:
                data = data[os.write(fd, data):]
        except OSError:  # the shell has gone and takes no more input
            return
    if close:
        close()


def start_thread(target, *args):
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


def serve(conn, args, password, keys):
    transport = paramiko.Transport(conn)
    try:
        configure(transport, args, keys)
        server = Server(args, password)
        transport.start_server(server=server)
        channel = transport.accept(SESSION_TIMEOUT)
        if channel is None or not server.ready.wait(SESSION_TIMEOUT):
            return
        proc, master = ssh_session.spawn(args, server.command, server.term, *server.size)
        server.master = master
        try:
            if master is None:
                outputs = [start_thread(copy_out, proc.stdout.raw.read, channel.sendall),
                           start_thread(copy_out, proc.stderr.raw.read, channel.sendall_stderr)]
                start_thread(copy_in, channel, proc.stdin.fileno(), proc.stdin.close)
            else:
                outputs = [start_thread(copy_out, lambda n: os.read(master, n), channel.sendall)]
                start_thread(copy_in, channel, master, None)
            for t in outputs:
                t.join()
            proc.wait()
            channel.send_exit_status(ssh_session.exit_code(proc))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if master is not None:
                os.close(master)
        channel.close()
        # The client ends the connection once the channel is closed; closing
        # it first would reset it under the client's last packets.
        transport.join(SESSION_TIMEOUT)
    except (OSError, EOFError, paramiko.SSHException) as exc:
        ssh_session.log('session ended: {}'.format(exc))
    finally:
        transport.close()


def main():
    args = ssh_session.parse_args(__doc__)
    password = ssh_session.read_secret(args.password_file)
    keys = [key_from_file(path) for path in args.host_key]
    # Wrong names fail here, at start-up, and not in each connection's
    # thread, where the client would only see a hang.
    probe, other = socket.socketpair()
    try:
        configure(paramiko.Transport(probe), args, keys)
    except ValueError as exc:
        ssh_session.log('unknown algorithm name: {}'.format(exc))
        sys.exit(3)
    finally:
        probe.close()
        other.close()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(('127.0.0.1', args.port))
        listener.listen(100)
    except OSError as exc:
        ssh_session.log('cannot listen on port {}: {}'.format(args.port, exc))
        sys.exit(2)
    ssh_session.announce(args.port)
    while True:
        conn, _ = listener.accept()
        start_thread(serve, conn, args, password, keys)


if __name__ == '__main__':
    main()
