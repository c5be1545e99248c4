#!/usr/bin/python3
"""tests/peers/asyncssh_server.py with rigged SFTP listings, as a hostile
server would send them: every folder listed also holds the names
"../x", "a/b", "" and one with a terminal escape in it, each with the
attributes of a regular file. A client that took them as local names
would write outside its destination folder (the server serves "../x"
gladly: the home holds an "x")."""

import os
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'peers'))

from cryptography.utils import CryptographyDeprecationWarning  # noqa: E402
warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)

import asyncssh  # noqa: E402

import asyncssh_server  # noqa: E402

HOSTILE = (b'../x', b'a/b', b'', b'\x1b[31mred')


class RiggedSFTPServer(asyncssh.SFTPServer):
    def listdir(self, path):
        names = list(super().listdir(path))
        real = [n for n in names if n not in (b'.', b'..')]
        if not real:
            return names
        attrs = asyncssh.SFTPAttrs.from_local(os.lstat(os.path.join(self.map_path(path), real[0])))
        return names + [asyncssh.SFTPName(n, b'', attrs) for n in HOSTILE]


asyncssh.SFTPServer = RiggedSFTPServer

if __name__ == '__main__':
    asyncssh_server.main()
