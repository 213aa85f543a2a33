"""An HTTP(S) server on 127.0.0.1 that answers the way a hostile update server would:
slowly. It binds a port of its own and writes it to READY once it listens; every
request path goes to standard output as it comes.

Modes, for the paths ending in TRICKLE (every other path gets an empty 404):
  trickle-404  a 404 whose body never ends, one byte every 5 ms
  trickle-200  a 200 that announces 1 MB and sends one byte every 5 ms
  trickle-500  a 500 whose body never ends, one byte every 5 ms
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--mode", required=True, choices=["trickle-404", "trickle-200", "trickle-500"])
parser.add_argument("--trickle", required=True, help="paths ending in this trickle")
parser.add_argument("--ready", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print(self.path, flush=True)
        if not self.path.endswith(args.trickle):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response({"trickle-404": 404, "trickle-200": 200, "trickle-500": 500}[args.mode])
        if args.mode == "trickle-200":
            self.send_header("Content-Length", str(1 << 20))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.005)
        except OSError:
            pass  # the client gave up, as it should

    def log_message(self, *_):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if args.cert:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(args.ready + ".part", "w") as ready:
    ready.write(str(server.server_address[1]))
os.rename(args.ready + ".part", args.ready)
sys.stdout.flush()
server.serve_forever()
