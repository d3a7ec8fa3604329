#!/usr/bin/python3
"""SMTP peer of the mail tests.

aiosmtpd with scripted faults, or (mode "split-greeting") a raw server whose
greeting arrives in two writes. Every command it sees and every message it
takes is one JSON line in the log. The ready file is written once it listens.

  smtp_peer.py PORT LOG READY MODE [CERT KEY]

Modes: ok, mail451:N (the first N MAIL commands get 451), rcpt550:I (the
I-th RCPT of a transaction gets 550), auth (AUTH required), starttls-required,
starttls-offered, idle:S (sessions idle for S seconds are closed),
split-greeting.
"""
import asyncio
import json
import socket
import ssl
import sys
import threading
import time

port, log_path, ready_path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
log_lock = threading.Lock()


def log(**record):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self):
        self.mail_fail = int(mode.split(":")[1]) if mode.startswith("mail451:") else 0
        self.rcpt_fail = int(mode.split(":")[1]) if mode.startswith("rcpt550:") else 0
        self.rcpt_seen = 0

    async def handle_HELO(self, server, session, envelope, hostname):
        log(cmd="HELO", arg=hostname)
        session.host_name = hostname
        return "250 peer"

    async def handle_MAIL(self, server, session, envelope, address, options):
        log(cmd="MAIL", arg=address)
        self.rcpt_seen = 0
        if self.mail_fail > 0:
            self.mail_fail -= 1
            return "451 4.3.0 try again later"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        log(cmd="RCPT", arg=address)
        self.rcpt_seen += 1
        if self.rcpt_seen == self.rcpt_fail:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        log(cmd="DATA", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
            content=envelope.original_content.decode("utf-8", "replace"))
        return "250 OK queued"

    async def handle_QUIT(self, server, session, envelope):
        log(cmd="QUIT")
        return "221 Bye"


def serve_aiosmtpd():
    from aiosmtpd.controller import Controller
    kwargs = {}
    if mode in ("starttls-required", "starttls-offered"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[5], sys.argv[6])
        kwargs.update(tls_context=context, require_starttls=(mode == "starttls-required"))
    if mode == "auth":
        kwargs.update(auth_required=True, auth_require_tls=False,
                      authenticator=lambda *a: None)
    if mode.startswith("idle:"):
        kwargs.update(timeout=float(mode.split(":")[1]))
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    return controller


def serve_split_greeting():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(5)

    def session(conn):
        f = conn.makefile("rb")
        conn.sendall(b"220-peer greets\r\n")
        time.sleep(0.3)
        conn.sendall(b"220 peer ready\r\n")
        in_data = False
        lines = []
        for raw in f:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if in_data:
                if line == ".":
                    in_data = False
                    log(cmd="DATA", content="\r\n".join(lines))
                    conn.sendall(b"250 queued\r\n")
                else:
                    lines.append(line)
                continue
            verb = line.split(" ")[0].upper()
            if verb != "DATA":
                log(cmd=verb, arg=line)
            if verb == "DATA":
                in_data, lines = True, []
                conn.sendall(b"354 go ahead\r\n")
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            else:
                conn.sendall(b"250-fine\r\n250 ok\r\n")
        conn.close()

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=session, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


if mode == "split-greeting":
    serve_split_greeting()
else:
    serve_aiosmtpd()
open(ready_path, "w").write("ready\n")
while True:
    time.sleep(3600)
