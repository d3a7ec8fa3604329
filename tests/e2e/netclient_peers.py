#!/usr/bin/python3
"""Loopback peers for the network client checks, each run as its own process
and stopped by the test by pid:

  netclient_peers.py http PORT      an HTTP/1.1 server that echoes the raw
                                    request, redirects, and misbehaves on
                                    purpose (see ROUTES)
  netclient_peers.py fastcgi PORT LOG
                                    a FastCGI responder that logs each record
                                    it receives (type and content length) and
                                    answers by the REQUEST_URI it was given
"""
import socket
import struct
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def answer(conn, status, headers, body):
    lines = [b"HTTP/1.1 " + status] + headers + [b"Content-Length: %d" % len(body), b"Connection: close"]
    conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)


def http_connection(conn):
    try:
        head, body = read_request(conn)
        if head is None:
            return
        target = head.split(b" ")[1]
        path = target.split(b"?")[0]
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if path == b"/redirect":
            answer(conn, b"302 Found", [b"Location: /final", b"X-First: 1"], b"")
        elif path == b"/final":
            answer(conn, b"200 OK", [b"X-Final: 1", b"Content-Type: text/plain"], b"final")
        elif path == b"/toftp":
            answer(conn, b"302 Found", [b"Location: ftp://127.0.0.1:9/x"], b"")
        elif path == b"/bytes":
            answer(conn, b"200 OK", [b"Content-Type: application/octet-stream"], b"\x41\xe9")
        elif path == b"/jsonlatin":
            answer(conn, b"200 OK", [b"Content-Type: application/json; charset=ISO-8859-1"],
                   '{"a":"\u00e9"}'.encode("utf-8"))
        elif path == b"/msgpack":
            # {"a": 1}: a fixmap whose key is a tagged string raw (tag 2, UTF-16LE).
            answer(conn, b"200 OK", [b"Content-Type: application/x-msgpack"], b"\x81\xa6\x02\x00\x00\x00a\x00\x01")
        elif path == b"/msgpackecho":
            answer(conn, b"200 OK", [b"Content-Type: application/x-msgpack",
                                     b"X-Got-Type: " + headers.get(b"content-type", b"none")], body)
        elif path == b"/zorvodata":
            answer(conn, b"200 OK", [b"Content-Type: application/x-zorvo-data; charset=UTF-8"], b"({a:[1, 2]})")
        elif path == b"/zorvocall":
            answer(conn, b"200 OK", [b"Content-Type: application/x-zorvo-data"], b"(function () { return 1; })()")
        elif path == b"/xml":
            answer(conn, b"200 OK", [b"Content-Type: text/xml"],
                   b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<root><item n="1">caf\xe9</item></root>')
        elif path == b"/cookie":
            answer(conn, b"200 OK", [b"Set-Cookie: sid=SECRETCOOKIE; Path=/", b"Content-Type: text/plain"], b"c")
        elif path == b"/badstatus":
            conn.sendall(b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")
        elif path == b"/early":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")
        elif path == b"/silent":
            time.sleep(30)
        else:
            answer(conn, b"200 OK", [b"Content-Type: text/plain"], head + b"\r\n\r\n" + body)
    except OSError:
        pass
    finally:
        conn.close()


def serve(port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


# ---- FastCGI ---------------------------------------------------------------

def record(kind, content, request_id=1, version=1):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", version, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def stdout_records(data):
    out = b""
    for i in range(0, len(data), 65528):
        out += record(6, data[i:i + 65528])
    return out


def end_request():
    return record(3, struct.pack(">IB3x", 0, 0))


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def parse_pairs(content, params):
    i = 0
    while i < len(content):
        lengths = []
        for _ in range(2):
            b = content[i]
            if b < 128:
                lengths.append(b)
                i += 1
            else:
                lengths.append(struct.unpack(">I", content[i:i + 4])[0] & 0x7fffffff)
                i += 4
        name = content[i:i + lengths[0]]
        i += lengths[0]
        params[name] = content[i:i + lengths[1]]
        i += lengths[1]


def fastcgi_connection(conn, log):
    params = {}
    stdin = b""
    try:
        while True:
            version, kind, rid, length, padding, _ = struct.unpack(">BBHHBB", read_exact(conn, 8))
            content = read_exact(conn, length + padding)[:length]
            with open(log, "a") as f:
                f.write(f"{kind} {length} {padding}\n")
            if kind == 4:
                parse_pairs(content, params)
            if kind == 5:
                stdin += content
                if length == 0:
                    break
    except EOFError:
        conn.close()
        return
    uri = params.get(b"REQUEST_URI", b"")
    try:
        if uri == b"/crlf":
            conn.sendall(stdout_records(b"Status: 404 Not Found\r\n\r\nx") + end_request())
        elif uri == b"/lflf":
            conn.sendall(stdout_records(b"Status: 201 Made\nX-One: 1\n\nbody") + end_request())
        elif uri == b"/headless":
            conn.sendall(stdout_records(b"no head at all") + end_request())
        elif uri == b"/stderr":
            conn.sendall(record(7, b"first line\nsecond line") + stdout_records(b"Content-Type: text/plain\r\n\r\nok")
                         + end_request())
        elif uri == b"/split":
            # The separator arrives split over two records.
            conn.sendall(record(6, b"X-A: 1\r\n\r") + record(6, b"\nbody") + end_request())
        elif uri == b"/msgpack":
            conn.sendall(stdout_records(b"Content-Type: application/x-msgpack\r\n\r\n\x93\x01\x02\x03") + end_request())
        elif uri == b"/early":
            conn.sendall(stdout_records(b"Content-Type: text/plain\r\n\r\npartial"))
        elif uri == b"/badrecord":
            conn.sendall(record(6, b"Content-Type: text/plain\r\n\r\nx", version=9) + end_request())
        elif uri == b"/silent":
            time.sleep(30)
        else:
            lines = b"".join(k + b"=" + v + b"\n" for k, v in sorted(params.items()))
            conn.sendall(stdout_records(b"Content-Type: text/plain\r\n\r\n" + lines + b"STDIN=%d\n" % len(stdin))
                         + end_request())
    except OSError:
        pass
    conn.close()


if __name__ == "__main__":
    kind, port = sys.argv[1], int(sys.argv[2])
    if kind == "http":
        serve(port, http_connection)
    else:
        log = sys.argv[3]
        serve(port, lambda conn: fastcgi_connection(conn, log))
