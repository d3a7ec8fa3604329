#!/usr/bin/python3
"""An FTP server whose sessions start in /home/u under its root, as an
account with a home directory would: ftp_peer.py PORT ROOT."""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class HomeHandler(FTPHandler):
    def on_login(self, username):
        self.fs.cwd = "/home/u"


authorizer = DummyAuthorizer()
authorizer.add_user("u", "p", sys.argv[2], perm="elradfmwMT")
HomeHandler.authorizer = authorizer
FTPServer(("127.0.0.1", int(sys.argv[1])), HomeHandler).serve_forever()
