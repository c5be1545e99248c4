#!/usr/bin/python3
"""asyncssh_server.py with one change: right after its first KEXINIT the
server sends an IGNORE message, inside the first key exchange, where strict
key exchange allows none. Started by peers::AsyncsshIgnoreInKex."""

import os
import runpy
import sys
import warnings

from cryptography.utils import CryptographyDeprecationWarning
warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)

import asyncssh.connection  # noqa: E402
from asyncssh.constants import MSG_IGNORE  # noqa: E402
from asyncssh.packet import String  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

send_kexinit = asyncssh.connection.SSHConnection._send_kexinit


def send_kexinit_then_ignore(self):
    send_kexinit(self)
    if not getattr(self, '_brisk_ignore_sent', False):
        self._brisk_ignore_sent = True
        self.send_packet(MSG_IGNORE, String(b'inside the first key exchange'))


asyncssh.connection.SSHConnection._send_kexinit = send_kexinit_then_ignore

sys.path.insert(0, HERE)
runpy.run_path(os.path.join(HERE, 'asyncssh_server.py'), run_name='__main__')
