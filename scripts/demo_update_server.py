"""The demo's update server: serves a TUF repository directory over HTTPS on 127.0.0.1
under /merrowfen/, where the program looks for metadata/ and targets/, and prints every
request with its status so the update check can be watched. Files only: no directory
listings, nothing outside the repository. It binds a port the kernel picks and writes
that port into the --ready file once it listens.
"""
import argparse
import http.server
import os
import re
import ssl
import sys

PREFIX = "/merrowfen/"

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True, help="the repository: metadata/ and targets/")
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--ready", required=True)
args = parser.parse_args()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=args.root, **kw)

    def send_head(self):
        if not self.path.startswith(PREFIX):
            self.send_error(404)
            return None
        return super().send_head()

    def translate_path(self, path):
        # The base class drops "..", so the result stays inside the repository.
        return super().translate_path("/" + path[len(PREFIX):])

    def list_directory(self, path):
        self.send_error(404)
        return None

    def log_message(self, format, *fields):
        pass

    def log_request(self, code="-", size="-"):
        note = ""
        # Every check asks for the root after the one it trusts; a 404 is the usual answer.
        if str(code) == "404" and re.search(r"/metadata/[0-9]+\.root\.json$", self.path):
            note = " (no newer root)"
        print(f"[update server] {self.command} {self.path} {code}{note}", flush=True)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
with open(args.ready + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(args.ready + ".tmp", args.ready)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
