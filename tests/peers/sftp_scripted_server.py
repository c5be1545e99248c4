#!/usr/bin/python3
"""An SSH server on asyncssh whose "sftp" subsystem speaks SFTP version 3
byte by byte, with the faults of one scenario that real servers will not
produce. Files live below the account's home. Every channel data message,
request and reply is logged to --log. Started by peers::SftpScriptedServer.

Scenarios (--scenario NAME[:ARGUMENT]):
  plain          a well-behaved server
  short:P,Q,...  a READ whose range holds one of the offsets P, Q, ... past
                 its start is answered with the data up to that offset only
  foreign:N      the first REMOVE gets a STATUS 3 with its id plus N
                 (N may be negative) before its real answer
  oversize:N     REALPATH is answered with a NAME whose length word is N
                 (sent whole up to 300,000 bytes, else only its start)
  silent         nothing is answered after the VERSION
  refuse         the subsystem request is refused
  status:N       REMOVE is answered with status N
  pair           replies are held back and written two at a time
  split3         each reply is written in three pieces, 5 ms apart
  handle:N       handles are N bytes long
  refusewrite:N  a WRITE whose data reaches past offset N is refused
                 with status 4 (the WRITEs before it are written)
  stall:N        after the first N READs have been answered, nothing is
                 answered any more
  lateversion:N  the VERSION is sent N ms after the INIT
"""

import asyncio
import errno
import os
import struct
import sys
import warnings

# Blowfish, CAST5 and RC4 still work, with a warning on every import.
from cryptography.utils import CryptographyDeprecationWarning
warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)

import asyncssh  # noqa: E402

import ssh_session  # noqa: E402

# Message types.
INIT, VERSION = 1, 2
OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT = 11, 12, 13, 14, 15, 16, 17
RENAME, READLINK, SYMLINK = 18, 19, 20
STATUS_REPLY, HANDLE_REPLY, DATA_REPLY, NAME_REPLY, ATTRS_REPLY = 101, 102, 103, 104, 105

OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE, BAD_MESSAGE = 0, 1, 2, 3, 4, 5
OP_UNSUPPORTED = 8

# Open flags.
PF_READ, PF_WRITE, PF_APPEND, PF_CREAT, PF_TRUNC, PF_EXCL = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20

# Attribute flags.
A_SIZE, A_UIDGID, A_PERMISSIONS, A_TIMES, A_EXTENDED = 0x1, 0x2, 0x4, 0x8, 0x80000000

# An "oversize" message longer than this is sent as its first bytes only:
# the client must stop at the length word.
WHOLE_OVERSIZE_LIMIT = 300000
# Long enough for a slow client (under a sanitizer) to send its next
# request meanwhile; a lone reply waits that long.
PAIR_HOLD_SECONDS = 0.1
SPLIT_PAUSE_SECONDS = 0.005


class Malformed(Exception):
    pass


class Reader:
    """Bounded reads of one request; a short field raises Malformed."""

    def __init__(self, data):
        self._data = data
        self._pos = 0

    def take(self, n):
        if n > len(self._data) - self._pos:
            raise Malformed()
        out = self._data[self._pos:self._pos + n]
        self._pos += n
        return out

    def u32(self):
        return struct.unpack('>I', self.take(4))[0]

    def u64(self):
        return struct.unpack('>Q', self.take(8))[0]

    def string(self):
        return self.take(self.u32())

    def attrs(self):
        flags = self.u32()
        out = {'flags': flags}
        if flags & A_SIZE:
            out['size'] = self.u64()
        if flags & A_UIDGID:
            out['uid'], out['gid'] = self.u32(), self.u32()
        if flags & A_PERMISSIONS:
            out['permissions'] = self.u32()
        if flags & A_TIMES:
            out['atime'], out['mtime'] = self.u32(), self.u32()
        if flags & A_EXTENDED:
            for _ in range(self.u32()):
                self.string()
                self.string()
        return out


def string(b):
    return struct.pack('>I', len(b)) + b


def message(kind, body):
    body = bytes([kind]) + body
    return struct.pack('>I', len(body)) + body


def reply(kind, rid, body=b''):
    return message(kind, struct.pack('>I', rid & 0xFFFFFFFF) + body)


def status(rid, code, text=''):
    return reply(STATUS_REPLY, rid, struct.pack('>I', code & 0xFFFFFFFF)
                 + string(text.encode()) + string(b'en'))


def encode_attrs(st):
    return struct.pack('>IQIIIII', A_SIZE | A_UIDGID | A_PERMISSIONS | A_TIMES, st.st_size,
                       st.st_uid, st.st_gid, st.st_mode, int(st.st_atime) & 0xFFFFFFFF,
                       int(st.st_mtime) & 0xFFFFFFFF)


def status_of(exc):
    if exc.errno == errno.ENOENT:
        return NO_SUCH_FILE
    if exc.errno in (errno.EACCES, errno.EPERM):
        return PERMISSION_DENIED
    return FAILURE


class Scenario:
    def __init__(self, text):
        self.name, _, argument = text.partition(':')
        self.argument = argument
        known = ('plain', 'short', 'foreign', 'oversize', 'silent', 'refuse', 'status',
                 'pair', 'split3', 'handle', 'refusewrite', 'stall', 'lateversion')
        if self.name not in known:
            raise SystemExit('unknown scenario ' + text)

    def number(self):
        return int(self.argument, 0)

    def cuts(self):
        return sorted(int(p) for p in self.argument.split(',') if p)


class Log:
    def __init__(self, path):
        self._file = open(path, 'w', encoding='ascii', buffering=1)

    def write(self, text):
        self._file.write(text + '\n')


class SftpScript(asyncssh.SSHServerSession):
    """One subsystem channel: parses requests as they arrive (however the
    client cut them into channel data) and answers per the scenario."""

    def __init__(self, args, scenario, log):
        self._args = args
        self._scenario = scenario
        self._log = log
        self._chan = None
        self._input = bytearray()
        # (end offset in _input, channel data number) of every piece still
        # buffered, so each request can tell how many messages it spanned.
        self._arrivals = []
        self._chunks = 0
        self._handles = {}
        self._next_handle = 0
        self._foreign_sent = False
        self._held = []
        self._hold_timer = None
        self._pieces = None
        self._reads_answered = 0

    # ---- asyncssh session callbacks ----

    def connection_made(self, chan):
        self._chan = chan

    def subsystem_requested(self, subsystem):
        accepted = subsystem == 'sftp' and self._scenario.name != 'refuse'
        self._log.write('subsystem {} {}'.format(subsystem, 'accepted' if accepted else 'refused'))
        return accepted

    def session_started(self):
        if self._scenario.name == 'split3':
            self._pieces = asyncio.Queue()
            asyncio.ensure_future(self._write_pieces())

    def data_received(self, data, datatype):
        self._chunks += 1
        self._log.write('chunk {}'.format(len(data)))
        self._input += data
        self._arrivals.append((len(self._input), self._chunks))
        while len(self._input) >= 4:
            length = struct.unpack('>I', self._input[:4])[0]
            if len(self._input) < 4 + length:
                break
            spanned = self._take_arrivals(4 + length)
            body = bytes(self._input[4:4 + length])
            del self._input[:4 + length]
            self._serve(body, spanned)

    def connection_lost(self, exc):
        for fd in self._handles.values():
            if fd is not None:
                os.close(fd)
        self._handles.clear()

    # ---- framing ----

    def _take_arrivals(self, n):
        """Drops the first n buffered bytes from the arrival list and
        returns how many channel data messages they came in."""
        first = self._arrivals[0][1]
        last = next(number for end, number in self._arrivals if end >= n)
        self._arrivals = [(end - n, number) for end, number in self._arrivals if end > n]
        return last - first + 1

    def _write(self, data):
        # A held or queued reply may come due after the client has gone.
        if self._chan.is_closing():
            return
        self._log.write('sent {}'.format(len(data)))
        self._chan.write(data)

    def _send(self, data):
        kind = data[4] if len(data) > 4 else 0
        rid = struct.unpack('>I', data[5:9])[0] if len(data) >= 9 else 0
        self._log.write('reply {} {} {}'.format(kind, rid, len(data) - 4))
        mode = self._scenario.name
        if mode == 'pair':
            self._held.append(data)
            if len(self._held) == 2:
                self._flush_held()
            elif self._hold_timer is None:
                self._hold_timer = asyncio.get_event_loop().call_later(
                    PAIR_HOLD_SECONDS, self._flush_held)
        elif mode == 'split3' and len(data) >= 3:
            third = len(data) // 3
            for piece in (data[:third], data[third:2 * third], data[2 * third:]):
                self._pieces.put_nowait(piece)
        else:
            self._write(data)

    def _flush_held(self):
        if self._hold_timer is not None:
            self._hold_timer.cancel()
            self._hold_timer = None
        if self._held:
            self._write(b''.join(self._held))
            self._held = []

    async def _write_pieces(self):
        while True:
            piece = await self._pieces.get()
            self._write(piece)
            await asyncio.sleep(SPLIT_PAUSE_SECONDS)

    # ---- requests ----

    def _local(self, path):
        return os.path.join(self._args.home,
                            os.path.normpath('/' + path.decode('utf-8', 'surrogateescape'))[1:])

    def _new_handle(self, fd):
        self._next_handle += 1
        if self._scenario.name == 'handle':
            handle = '{:0{}d}'.format(self._next_handle, self._scenario.number()).encode()
        else:
            handle = 'h{}'.format(self._next_handle).encode()
        self._handles[handle] = fd
        return handle

    def _serve(self, body, spanned):
        kind = body[0] if body else 0
        if kind == INIT:
            version = struct.unpack('>I', body[1:5])[0] if len(body) >= 5 else -1
            self._log.write('init {} chunks={}'.format(version, spanned))
            # Whole in one channel data message, as every server sends it.
            version = message(VERSION, struct.pack('>I', self._args.sftp_version))
            if self._scenario.name == 'lateversion':
                asyncio.get_event_loop().call_later(self._scenario.number() / 1000.0,
                                                    self._write, version)
            else:
                self._write(version)
            return
        if len(body) < 5:
            self._log.write('short-request {}'.format(len(body)))
            return
        rid = struct.unpack('>I', body[1:5])[0]
        fields = []
        try:
            answer = self._answer(kind, rid, Reader(body[5:]), fields)
        except Malformed:
            fields.append('malformed')
            answer = status(rid, BAD_MESSAGE)
        self._log.write(' '.join(['request', str(kind), str(rid), str(len(body)),
                                  'chunks={}'.format(spanned)] + fields))
        if self._scenario.name == 'silent' or answer is None:
            return
        if self._scenario.name == 'stall':
            if self._reads_answered >= self._scenario.number():
                self._log.write('stalled')
                return
            if kind == READ:
                self._reads_answered += 1
        for data in answer if isinstance(answer, list) else [answer]:
            self._send(data)

    def _handle(self, r, fields):
        handle = r.string()
        fields.append('handle={}'.format(len(handle)))
        if handle not in self._handles:
            fields.append('bad-handle')
            return None
        return handle

    def _answer(self, kind, rid, r, fields):
        scenario = self._scenario
        if kind == OPEN:
            path = r.string()
            pflags = r.u32()
            attrs = r.attrs()
            fields.append('pflags={:#x}'.format(pflags))
            flags = {PF_READ: os.O_RDONLY, PF_WRITE: os.O_WRONLY,
                     PF_READ | PF_WRITE: os.O_RDWR}.get(pflags & (PF_READ | PF_WRITE), os.O_RDONLY)
            for bit, flag in ((PF_APPEND, os.O_APPEND), (PF_CREAT, os.O_CREAT),
                              (PF_TRUNC, os.O_TRUNC), (PF_EXCL, os.O_EXCL)):
                if pflags & bit:
                    flags |= flag
            try:
                fd = os.open(self._local(path), flags, attrs.get('permissions', 0o644) & 0o7777)
            except OSError as exc:
                return status(rid, status_of(exc))
            return reply(HANDLE_REPLY, rid, string(self._new_handle(fd)))
        if kind == CLOSE:
            handle = self._handle(r, fields)
            if handle is None:
                return status(rid, FAILURE, 'no such handle')
            os.close(self._handles.pop(handle))
            return status(rid, OK)
        if kind == READ:
            handle = self._handle(r, fields)
            offset, length = r.u64(), r.u32()
            fields += ['offset={}'.format(offset), 'length={}'.format(length)]
            if handle is None:
                return status(rid, FAILURE, 'no such handle')
            if scenario.name == 'short':
                cut = next((p for p in scenario.cuts() if offset < p < offset + length), None)
                if cut is not None:
                    length = cut - offset
                    fields.append('cut={}'.format(length))
            data = os.pread(self._handles[handle], length, offset)
            if not data:
                return status(rid, EOF, 'end of file')
            return reply(DATA_REPLY, rid, string(data))
        if kind == WRITE:
            handle = self._handle(r, fields)
            offset, data = r.u64(), r.string()
            fields += ['offset={}'.format(offset), 'length={}'.format(len(data))]
            if handle is None:
                return status(rid, FAILURE, 'no such handle')
            if scenario.name == 'refusewrite' and offset + len(data) > scenario.number():
                fields.append('refused')
                return status(rid, FAILURE, 'scripted refusal')
            os.pwrite(self._handles[handle], data, offset)
            return status(rid, OK)
        if kind in (LSTAT, STAT):
            path = r.string()
            try:
                st = (os.lstat if kind == LSTAT else os.stat)(self._local(path))
            except OSError as exc:
                return status(rid, status_of(exc))
            return reply(ATTRS_REPLY, rid, encode_attrs(st))
        if kind == FSTAT:
            handle = self._handle(r, fields)
            if handle is None:
                return status(rid, FAILURE, 'no such handle')
            return reply(ATTRS_REPLY, rid, encode_attrs(os.fstat(self._handles[handle])))
        if kind in (SETSTAT, FSETSTAT):
            if kind == SETSTAT:
                target = self._local(r.string())
            else:
                handle = self._handle(r, fields)
                if handle is None:
                    return status(rid, FAILURE, 'no such handle')
                target = self._handles[handle]
            attrs = r.attrs()
            fields.append('flags={:#x}'.format(attrs['flags']))
            try:
                if 'size' in attrs:
                    os.truncate(target, attrs['size'])
                if 'permissions' in attrs:
                    os.chmod(target, attrs['permissions'] & 0o7777)
                if 'mtime' in attrs:
                    os.utime(target, (attrs['atime'], attrs['mtime']))
            except OSError as exc:
                return status(rid, status_of(exc))
            return status(rid, OK)
        if kind == REMOVE:
            path = r.string()
            if scenario.name == 'status':
                return status(rid, scenario.number(), 'scripted status')
            answers = []
            if scenario.name == 'foreign' and not self._foreign_sent:
                self._foreign_sent = True
                answers.append(status(rid + scenario.number(), PERMISSION_DENIED, 'foreign'))
            try:
                os.unlink(self._local(path))
                answers.append(status(rid, OK))
            except OSError as exc:
                answers.append(status(rid, status_of(exc)))
            return answers
        if kind == REALPATH:
            path = r.string()
            if scenario.name == 'oversize':
                return self._oversize_name(rid, scenario.number())
            name = os.path.normpath('/' + path.decode('utf-8', 'surrogateescape')).encode()
            return reply(NAME_REPLY, rid, struct.pack('>I', 1) + string(name) + string(name)
                         + struct.pack('>I', 0))
        if kind == SYMLINK:
            target, link = r.string(), r.string()
            try:
                os.symlink(target, self._local(link))
            except OSError as exc:
                return status(rid, status_of(exc))
            return status(rid, OK)
        return status(rid, OP_UNSUPPORTED, 'not scripted')

    def _oversize_name(self, rid, length):
        # type, id, count, filename, empty longname, empty attributes
        fixed = 1 + 4 + 4 + 4 + 4 + 4
        name = b'n' * max(0, min(length, WHOLE_OVERSIZE_LIMIT) - fixed)
        body = (bytes([NAME_REPLY]) + struct.pack('>II', rid, 1) + string(name) + string(b'')
                + struct.pack('>I', 0))
        data = struct.pack('>I', length) + body
        if length > WHOLE_OVERSIZE_LIMIT:
            data = data[:64]
        return [data]


def main():
    def extra(p):
        p.add_argument('--scenario', default='plain')
        p.add_argument('--log', required=True)
        p.add_argument('--sftp-version', type=int, default=3)
        p.add_argument('--max-pktsize', type=int, default=32768)

    args = ssh_session.parse_args(__doc__, extra)
    password = ssh_session.read_secret(args.password_file)
    scenario = Scenario(args.scenario)
    log = Log(args.log)

    class Server(asyncssh.SSHServer):
        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return True

        def validate_password(self, username, pw):
            ssh_session.log_auth('password', username)
            return username == args.user and pw == password

        def session_requested(self):
            return SftpScript(args, scenario, log)

    options = {}
    for name in ('kex_algs', 'encryption_algs', 'mac_algs'):
        if getattr(args, name):
            options[name] = getattr(args, name)

    loop = asyncio.new_event_loop()
    try:
        server = loop.run_until_complete(asyncssh.create_server(
            Server, '127.0.0.1', args.port, server_host_keys=asyncssh.load_keypairs(args.host_key),
            encoding=None, max_pktsize=args.max_pktsize, **options))
    except OSError as exc:
        ssh_session.log('cannot listen on port {}: {}'.format(args.port, exc))
        sys.exit(2)
    ssh_session.announce(args.port)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == '__main__':
    main()
