"""A monitoring service on 127.0.0.1 for the pings: every request goes to standard output
as one line, "METHOD PATH BODY" with the body as a JSON string, as it comes. It answers
every request with STATUS and an empty body. It binds a port of its own and writes it to
READY once it listens.
"""
import argparse
import http.server
import json
import os
import socketserver

parser = argparse.ArgumentParser()
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--ready", required=True)
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        print(self.command, self.path, json.dumps(body), flush=True)
        self.send_response(args.status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = answer
    do_POST = answer
    do_HEAD = answer

    def log_message(self, *_):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(args.ready + ".part", "w") as ready:
    ready.write(str(server.server_address[1]))
os.rename(args.ready + ".part", args.ready)
server.serve_forever()
