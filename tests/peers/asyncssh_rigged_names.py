#!/usr/bin/python3
"""asyncssh_server.py with one change: every folder's listing also holds
names that are not single path components, as a hostile server could send
them ("../NAME", "sub/NAME", "/NAME" and the empty name), each with the
attributes of a regular file. A client that used them would reach outside
the folder. Started by the tool's tests (tests/tool/brisk_sftp_test.cpp)."""

import os
import runpy
import sys
import warnings

from cryptography.utils import CryptographyDeprecationWarning
warnings.filterwarnings('ignore', category=CryptographyDeprecationWarning)

import asyncssh  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RIGGED = [b'../victim.txt', b'sub/victim.txt', b'/victim.txt', b'']

listdir = asyncssh.SFTPServer.listdir


def rigged_listdir(self, path):
    names = listdir(self, path)
    attrs = asyncssh.SFTPAttrs(type=asyncssh.FILEXFER_TYPE_REGULAR, size=7,
                               permissions=0o100644, mtime=0, atime=0)
    return list(names) + [asyncssh.SFTPName(n, attrs=attrs) for n in RIGGED]


asyncssh.SFTPServer.listdir = rigged_listdir

sys.path.insert(0, HERE)
runpy.run_path(os.path.join(HERE, 'asyncssh_server.py'), run_name='__main__')
