"""The FTP server of the FTP tests: pyftpdlib with one user rooted in a folder, on 127.0.0.1.

Takes pyftpdlib's own options (-i, -p, -D, -u, -P, -d, -w) and logs as `python3 -m pyftpdlib`
does, start line included. --rename picks how the server treats a rename:
  normal        pyftpdlib's own RNFR/RNTO
  unknown       RNFR is answered "502 Command not implemented." (a server without renames)
  no-overwrite  RNTO onto an existing file is answered 550 (a server that renames only onto a free
                name)
--read-limit N makes the server read an upload at about N bytes a second (0: as fast as it comes).
"""

import logging
import optparse

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer


class NoRenameHandler(FTPHandler):
    def ftp_RNFR(self, path):
        self.respond("502 Command not implemented.")


class NoOverwriteHandler(FTPHandler):
    def ftp_RNTO(self, path):
        if self._rnfr and self.fs.lexists(path):
            self._rnfr = None
            self.respond("550 Target file exists.")
            return
        return FTPHandler.ftp_RNTO(self, path)


HANDLERS = {"normal": FTPHandler, "unknown": NoRenameHandler, "no-overwrite": NoOverwriteHandler}


def main():
    parser = optparse.OptionParser()
    parser.add_option("-i", "--interface", default="127.0.0.1")
    parser.add_option("-p", "--port", type="int", default=0)
    parser.add_option("-w", "--write", action="store_true", default=False)
    parser.add_option("-d", "--directory")
    parser.add_option("-D", "--debug", action="store_true", default=False)
    parser.add_option("-u", "--username")
    parser.add_option("-P", "--password")
    parser.add_option("--rename", choices=sorted(HANDLERS), default="normal")
    parser.add_option("--read-limit", type="int", default=0)
    options, _ = parser.parse_args()
    config_logging(level=logging.DEBUG if options.debug else logging.INFO)

    authorizer = DummyAuthorizer()
    perm = "elradfmwMT" if options.write else "elr"
    authorizer.add_user(options.username, options.password, options.directory, perm=perm)
    handler = HANDLERS[options.rename]
    handler.authorizer = authorizer
    if options.read_limit > 0:
        ThrottledDTPHandler.read_limit = options.read_limit
        handler.dtp_handler = ThrottledDTPHandler
    server = FTPServer((options.interface, options.port), handler)
    try:
        server.serve_forever()
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
