"""Raw FastCGI records against a zorvo worker.

The worker gets a listening TCP socket on its standard input, as a web server
or spawner hands it over. Each case opens its own connection, sends records
as they are, and compares what comes back; after every case a plain request
on a new connection must still be answered by the same worker process.
"""
import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT, STDERR, DATA, GET_VALUES = 1, 2, 3, 4, 5, 6, 7, 8, 9
UNKNOWN_TYPE = 11


def record(rtype, rid, content=b"", padding=None):
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), padding, 0) + content + b"\0" * padding


def begin(rid, role=1, flags=0):
    return record(BEGIN, rid, struct.pack(">HB5x", role, flags))


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pair(name, value):
    return length(len(name)) + length(len(value)) + name + value


def params(rid, pairs):
    return record(PARAMS, rid, b"".join(pair(n, v) for n, v in pairs)) + record(PARAMS, rid)


def stdin(rid, body=b""):
    out = b""
    for i in range(0, len(body), 65528):
        out += record(STDIN, rid, body[i:i + 65528])
    return out + record(STDIN, rid)


def parse(data):
    records, at = [], 0
    while at + 8 <= len(data):
        _, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", data[at:at + 8])
        if at + 8 + clen + plen > len(data):
            raise AssertionError("a record was cut: %r" % data[at:])
        records.append((rtype, rid, data[at + 8:at + 8 + clen]))
        at += 8 + clen + plen
    if at != len(data):
        raise AssertionError("trailing bytes: %r" % data[at:])
    return records


def end_status(content):
    app, proto = struct.unpack(">IB3x", content)
    return app, proto


class Worker:
    def __init__(self, zorvo, workdir, count=1, blocking=True):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.setblocking(blocking)
        self.port = self.listener.getsockname()[1]
        self.log = open(os.path.join(workdir, "worker.log"), "ab")
        self.processes = [subprocess.Popen([zorvo], stdin=self.listener.fileno(), stdout=subprocess.DEVNULL,
                                           stderr=self.log, env={"PATH": os.environ.get("PATH", "")})
                          for _ in range(count)]
        self.process = self.processes[0]

    def exchange(self, data, half_close=True, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.settimeout(timeout)
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                got += chunk
        except socket.timeout:
            pass
        s.close()
        return parse(got), closed

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.listener.close()
        self.log.close()


failures = 0


def check(what, ok, detail=""):
    global failures
    if ok:
        print("ok: " + what)
    else:
        failures += 1
        print("FAIL: %s %s" % (what, detail))


def request(script, rid=1, body=b""):
    env = [(b"SCRIPT_FILENAME", script.encode()), (b"REQUEST_METHOD", b"POST" if body else b"GET"),
           (b"SERVER_PROTOCOL", b"HTTP/1.1"), (b"CONTENT_LENGTH", str(len(body)).encode())]
    return begin(rid) + params(rid, env) + stdin(rid, body)


def answered(records, rid=1, text=b"hello from fastcgi"):
    """A whole response: STDOUT with the text, the empty STDOUT, END_REQUEST 0."""
    out = b"".join(c for t, i, c in records if t == STDOUT and i == rid)
    tail = records[-2:]
    return (text in out and len(tail) == 2 and tail[0] == (STDOUT, rid, b"") and tail[1][0] == END
            and tail[1][1] == rid and end_status(tail[1][2]) == (0, 0))


def main():
    zorvo = os.environ["ZORVO"]
    workdir = tempfile.mkdtemp(prefix="zorvo-records.")
    script = os.path.join(workdir, "hello.js")
    with open(script, "w") as f:
        f.write('Response.Write("hello from fastcgi");\n')
    worker = Worker(zorvo, workdir)
    pid = worker.process.pid
    try:
        records, closed = worker.exchange(request(script))
        check("a plain request is answered and its connection closed", answered(records) and closed, records)

        unknown5 = b"".join(record(30 + i, 1, b"abc") for i in range(5))
        cases = [
            # (what, bytes, the answers expected before any response, a request follows)
            ("request id 0 is refused, the connection goes on",
             begin(0) + request(script), [(END, 0, (0x8001ffff, 0))], True),
            ("an unknown role is refused with protocol status 3",
             begin(1, role=2), [(END, 1, (0, 3))], False),
            ("an unknown role, then a request on the same connection",
             begin(1, role=3) + request(script, rid=2), [(END, 1, (0, 3))], True),
            ("unknown record types are answered with UNKNOWN_TYPE",
             record(42, 1, b"junk") + record(STDOUT, 1, b"x") + request(script),
             [(UNKNOWN_TYPE, 1, 42), (UNKNOWN_TYPE, 1, STDOUT)], True),
            ("the fifth unknown type ends the connection unanswered",
             unknown5 + request(script), [(UNKNOWN_TYPE, 1, 30 + i) for i in range(4)], False),
            ("GET_VALUES is skipped without an answer",
             record(GET_VALUES, 0, pair(b"FCGI_MAX_CONNS", b"")) + request(script), [], True),
            ("ABORT_REQUEST ends the begun request with 0x80010006",
             begin(1) + params(1, []) + record(ABORT, 1), [(END, 1, (0x80010006, 0))], False),
            ("ABORT_REQUEST before BEGIN_REQUEST ends the connection",
             record(ABORT, 1) + request(script), [], False),
            ("PARAMS before BEGIN_REQUEST ends the connection",
             params(1, [(b"A", b"b")]) + request(script), [], False),
            ("STDIN before BEGIN_REQUEST ends the connection",
             stdin(1, b"x") + request(script), [], False),
            ("mismatched ids count as the current request's",
             begin(5) + params(6, [(b"SCRIPT_FILENAME", script.encode())]) + stdin(7), [], True),
            ("a second BEGIN_REQUEST ends the pending request",
             begin(1) + begin(2), [(END, 1, (0x8001ffff, 0))], False),
            ("a BEGIN_REQUEST of 9 bytes ends the connection",
             record(BEGIN, 1, b"\0\1" + b"\0" * 7), [], False),
            ("a name length past its record is refused",
             begin(1) + record(PARAMS, 1, b"\x7f\x00AB"), [(END, 1, (0x8001ffff, 0))], False),
            ("a huge four-byte value length is refused",
             begin(1) + record(PARAMS, 1, b"\x01\xff\xff\xff\xffA"), [(END, 1, (0x8001ffff, 0))], False),
            ("the connection closing mid-request ends it",
             begin(1) + params(1, []), [(END, 1, (0x8001ffff, 0))], False),
            ("a header cut short ends the connection", b"\x01\x01\x00", [], False),
        ]
        for what, data, expected, served in cases:
            records, closed = worker.exchange(data)
            rid = 5 if "mismatched" in what else 2 if "then a request" in what else 1
            body = records[:len(expected)]
            got = []
            for t, i, c in body:
                got.append((t, i, end_status(c)) if t == END else (t, i, c[0]) if t == UNKNOWN_TYPE else (t, i, c))
            ok = got == expected and closed
            if served:
                ok = ok and answered(records[len(expected):], rid=rid)
            else:
                ok = ok and len(records) == len(expected)
            check(what, ok, "got %r" % records)
            records, closed = worker.exchange(request(script))
            check("  ... and the worker serves the next connection", answered(records) and closed)
        check("one worker process served every case", worker.process.poll() is None and worker.process.pid == pid)

        # Garbage and mangled requests (seeded, so a failure repeats) never
        # crash or hang the worker.
        import random
        rng = random.Random(7)
        base = request(script)
        for n in range(60):
            if n % 2:
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
            else:
                data = bytearray(base)
                for _ in range(rng.randrange(1, 6)):
                    data[rng.randrange(len(data))] = rng.randrange(256)
                data = bytes(data[:rng.randrange(8, len(data) + 1)])
            worker.exchange(data)
        records, closed = worker.exchange(request(script))
        check("60 garbage connections later the same worker still answers",
              answered(records) and closed and worker.process.poll() is None)

        # A body of 2 MB in full STDIN records, odd tail included, is taken whole.
        body = os.urandom(2 * 1024 * 1024 + 13)
        records, closed = worker.exchange(request(script, body=body))
        check("a 2 MB request body is accepted and the request answered", answered(records) and closed,
              hashlib.sha256(body).hexdigest())

        # Pairs with four-byte lengths and bytes that are not UTF-8 are kept.
        long_pairs = [(b"SCRIPT_FILENAME", script.encode()), (b"X_LONG", b"v" * 5000), (b"X_BYTES", b"\xff\xfe")]
        records, closed = worker.exchange(begin(1) + params(1, long_pairs) + stdin(1))
        check("long and non-UTF-8 parameters are accepted", answered(records) and closed)
    finally:
        worker.stop()

    # Workers sharing one non-blocking listening socket wait in poll and
    # take turns; none of them gives up on EAGAIN.
    shared = Worker(zorvo, workdir, count=3, blocking=False)
    try:
        results = [shared.exchange(request(script)) for _ in range(12)]
        check("workers sharing a non-blocking socket answer every request",
              all(answered(r) and c for r, c in results))
        check("... and all of them are still running", all(p.poll() is None for p in shared.processes))
    finally:
        shared.stop()
    connected_socket(zorvo, script)
    if failures:
        print("%d check(s) failed" % failures)
        sys.exit(1)
    print("all checks passed")


def read_records_until_end(s, count):
    """Reads until count END_REQUEST records have arrived (or the peer closes)."""
    got = b""
    while True:
        try:
            records = parse(got)
            if sum(1 for r in records if r[0] == END) >= count:
                return records
        except AssertionError:
            pass
        chunk = s.recv(65536)
        if not chunk:
            return parse(got)
        got += chunk


def connected_socket(zorvo, script):
    """A connected stream socket on fd 0 with fds 1 and 2 closed stands in for
    a web server's named pipe: requests are served on it one after another
    until the peer closes it, and then the worker ends."""
    ours, theirs = socket.socketpair()
    ours.settimeout(10)

    def close_output():
        os.close(1)
        os.close(2)

    process = subprocess.Popen([zorvo], stdin=theirs.fileno(), preexec_fn=close_output,
                               env={"PATH": os.environ.get("PATH", "")})
    theirs.close()
    try:
        ours.sendall(request(script, rid=1))
        first = read_records_until_end(ours, 1)
        check("connected socket: the first request is answered", answered(first, rid=1))
        ours.sendall(begin(0) + request(script, rid=2))
        second = read_records_until_end(ours, 2)
        check("connected socket: the connection stays open for the next request",
              second[0] == (END, 0, struct.pack(">IB3x", 0x8001ffff, 0)) and answered(second[1:], rid=2))
        ours.shutdown(socket.SHUT_WR)
        try:
            process.wait(5)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
        check("connected socket: the worker ends when the peer closes", ended)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        ours.close()


def client(family, address, script):
    """One request; prints the STDOUT content (for peers cgi-fcgi cannot reach)."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(address)
    s.sendall(request(script))
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    sys.stdout.buffer.write(b"".join(c for t, i, c in parse(got) if t == STDOUT))


def udp_client(address, script):
    """One request over UDP; prints the STDOUT content. Every datagram must
    hold whole records' worth of bytes no larger than one UDP payload."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.settimeout(10)
    s.sendto(request(script), address)
    got = b""
    while True:
        data, _ = s.recvfrom(70000)
        if len(data) > 65507:
            raise AssertionError("datagram of %d bytes" % len(data))
        got += data
        try:
            records = parse(got)
        except AssertionError:
            continue
        if records and records[-1][0] == END:
            break
    sys.stdout.buffer.write(b"".join(c for t, i, c in records if t == STDOUT))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "request6":
        client(socket.AF_INET6, (sys.argv[2], int(sys.argv[3])), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "requestudp":
        udp_client((sys.argv[2], int(sys.argv[3])), sys.argv[4])
    else:
        main()
