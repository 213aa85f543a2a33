"""An SMTP server with implicit TLS and AUTH for the tests, on 127.0.0.1.

Every message it takes is written to OUT/N.json: the envelope, the raw bytes, and the
message as Python's email package reads it (headers in order, decoded subject and body).
Modes: accept (default), reject (refuses every message), silent (TLS, then never a word),
drop-quit (takes the message, then closes the connection at QUIT without an answer and
writes OUT/quit).
It listens on a port the kernel picks and writes that port into the --ready file.
With --print it also shows each message it takes on standard output (the demo's catcher).
The password comes from --password or, kept out of the process list, --password-file.
"""
import argparse
import asyncio
import base64
import email
import email.header
import email.policy
import json
import logging
import os
import socket
import ssl
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd knows TLS only as STARTTLS, so with implicit TLS it must be told not to require
# it, and then warns of plain-text logins that cannot happen here; its own use of a
# deprecated attribute warns on every login too.
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
logging.getLogger("mail.log").setLevel(logging.ERROR)

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--user", required=True)
password = parser.add_mutually_exclusive_group(required=True)
password.add_argument("--password")
password.add_argument("--password-file")
parser.add_argument("--out", required=True)
parser.add_argument("--ready", required=True)
parser.add_argument("--mode", default="accept", choices=["accept", "reject", "silent", "drop-quit"])
parser.add_argument("--print", action="store_true", help="show each message taken")
args = parser.parse_args()
if args.password_file:
    with open(args.password_file) as f:
        args.password = f.readline().rstrip("\r\n")  # its first line, as the program reads it

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(args.cert, args.key)


class Handler:
    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        if args.mode == "reject":
            return "554 5.6.0 message refused"
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        subject = str(email.header.make_header(email.header.decode_header(message["Subject"])))
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "raw": base64.b64encode(raw).decode(),
            "header_names": list(message.keys()),
            "content_type": message["Content-Type"],
            "subject": subject,
            "body": message.get_payload(decode=True).decode("utf-8"),
        }
        with self.lock:
            self.count += 1
            name = os.path.join(args.out, f"{self.count}.json")
        with open(name + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(name + ".tmp", name)
        if args.print:
            show(record, name)
        return "250 OK"


class QuitDroppingSMTP(SMTP):
    """Answers everything as usual but QUIT, at which it only closes the connection."""

    async def smtp_QUIT(self, arg):
        with open(os.path.join(args.out, "quit"), "a") as f:
            f.write("QUIT\n")
        self._handler_coroutine.cancel()
        self.transport.close()


def show(record, name):
    rule = "=" * 72
    print(f"{rule}\nMail received ({name})\nFrom: {record['mail_from']}\n"
          f"To: {', '.join(record['rcpt_tos'])}\nSubject: {record['subject']}\n\n"
          f"{record['body'].rstrip()}\n{rule}", flush=True)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == args.user
          and auth_data.password.decode() == args.password)
    return AuthResult(success=ok, handled=False)


def listen():
    """Binds port 0 here, so no other test can take the port between choice and use."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    return listener


def report_ready(listener):
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.ready + ".tmp", args.ready)


def serve_silently():
    listener = listen()
    report_ready(listener)
    kept = []
    while True:
        conn, _ = listener.accept()
        try:
            kept.append(context.wrap_socket(conn, server_side=True))
        except OSError:
            conn.close()


if args.mode == "silent":
    serve_silently()
else:
    listener = listen()
    loop = asyncio.new_event_loop()
    handler = Handler()
    loop.run_until_complete(loop.create_server(
        lambda: (QuitDroppingSMTP if args.mode == "drop-quit" else SMTP)(
            handler, hostname="127.0.0.1", auth_required=True, auth_require_tls=False,
            authenticator=authenticator, loop=loop),
        sock=listener, ssl=context))
    report_ready(listener)
    loop.run_forever()
