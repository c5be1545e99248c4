"""Brisklink from Python: SSH commands and shells, SFTP, Telnet and plain TCP,
over the libbrisklink C library (loaded with ctypes; no compiled part).

    with brisklink.SFTP("host", user="me", identities=["~/.ssh/id_ed25519"]) as sftp:
        sftp.put("report.pdf", "inbox/report.pdf")
    result = brisklink.SSH("host", user="me", agent=True).run("uname -a")
"""

from ._build import version as __version__
from ._lib import library_version
from .errors import (AuthenticationError, BreakError, BrisklinkConnectionError, BrisklinkError,
                     BrisklinkTimeoutError, HostKeyError, IdentityError, SFTPError)
from .sftp import SFTP, SFTPAttributes, SFTPEntry
from .sftpfile import SFTPFile
from ._stream import Stream
from .ssh import SSH, CompletedCommand, Shell
from .tcp import Raw, Telnet

# brisklink.h's BRISKLINK_MODERN_* lists: current algorithms first, then the
# library's defaults, so one setting reaches new and old servers alike.
MODERN_METHODS = {
    "kex": "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
           "ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group18-sha512,"
           "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
           "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    "hostkey": "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
               "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss",
    "cipher": "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
              "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,aes192-cbc,aes128-cbc,"
              "rijndael-cbc@lysator.liu.se,3des-cbc,blowfish-cbc,cast128-cbc,arcfour",
    "mac": "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
           "hmac-sha1-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,"
           "hmac-md5,hmac-md5-96,hmac-ripemd160,hmac-ripemd160@openssh.com",
}

__all__ = ["SSH", "SFTP", "Shell", "Telnet", "Raw", "Stream", "CompletedCommand", "SFTPAttributes", "SFTPEntry", "SFTPFile",
           "BrisklinkError", "BrisklinkConnectionError", "AuthenticationError", "HostKeyError",
           "IdentityError", "SFTPError", "BrisklinkTimeoutError", "BreakError",
           "MODERN_METHODS", "library_version", "__version__"]
