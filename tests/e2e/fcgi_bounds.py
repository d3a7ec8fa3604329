"""Peers on the FastCGI socket are bounded, and answers that failed do not
look complete: raw records against zorvo workers.

- a peer that trickles its records is closed once the read time-out has
  passed since its first byte (the worker serves others meanwhile);
- request variables past their cap are refused without the worker growing;
- over UDP, a peer that sends half a request does not keep another peer's
  request from being answered;
- a script path holding a NUL byte is refused, not cut;
- a script that fails after part of its answer went out ends it cut short.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcgi_records import (END, PARAMS, STDOUT, Worker, answered, begin, check, end_status, pair,  # noqa: E402
                          params, parse, record, request, stdin)
import fcgi_records  # noqa: E402

READ_TIMEOUT = 30  # seconds, the default read time-out of a connection


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def trickle(port, results):
    """BEGIN_REQUEST at once, then a PARAMS record one byte every 2 s."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(READ_TIMEOUT + 20)
    head = begin(1)
    data = record(PARAMS, 1, pair(b"A", b"x" * 200))
    start = time.monotonic()
    got = b""
    closed_at = None
    try:
        s.sendall(head)
        for i in range(0, len(data)):
            # Stop sending once the worker has answered: bytes sent after its
            # close make the kernel reset the connection, which can discard
            # the answer before it is read.
            readable, _, _ = select.select([s], [], [], 2)
            if readable:
                break
            s.sendall(data[i:i + 1])
    except OSError:
        pass
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    closed_at = time.monotonic() - start
    s.close()
    results["elapsed"] = closed_at
    results["records"] = got


def main():
    zorvo = os.environ["ZORVO"]
    workdir = tempfile.mkdtemp(prefix="zorvo-bounds.")
    script = os.path.join(workdir, "hello.js")
    with open(script, "w") as f:
        f.write('Response.Write("hello from fastcgi");\n')
    late = os.path.join(workdir, "late.js")
    with open(late, "w") as f:
        f.write('Response.Buffer = false; Response.Write("part"); Response.Flush(); throw new Error("late");\n')

    worker = Worker(zorvo, workdir, count=2)
    try:
        trickled = {}
        thread = threading.Thread(target=trickle, args=(worker.port, trickled))
        thread.start()
        time.sleep(0.5)

        # While one worker is held by the trickling peer, the other serves.
        records, closed = worker.exchange(request(script))
        check("a request is answered while a peer trickles", answered(records) and closed)

        pids = [p.pid for p in worker.processes]
        before = {pid: rss_kb(pid) for pid in pids}
        big = [(b"SCRIPT_FILENAME", script.encode())] + [(b"X_%d" % i, b"v" * 65000) for i in range(32)]
        data = begin(1) + b"".join(record(PARAMS, 1, pair(n, v)) for n, v in big) + record(PARAMS, 1) + stdin(1)
        records, closed = worker.exchange(data, timeout=20)
        ends = [end_status(c) for t, i, c in records if t == END]
        check("2 MiB of request variables is refused with the out-of-memory status",
              ends == [(0x80010002, 0)] and closed, records[-3:])
        grown = max(rss_kb(pid) - before[pid] for pid in pids)
        check("... and no worker grows for it (%d KB)" % grown, grown < 8 * 1024)
        records, closed = worker.exchange(request(script))
        check("  ... and the next request is answered", answered(records) and closed)

        path = script.encode() + b"\0.txt"
        records, closed = worker.exchange(begin(1) + params(1, [(b"SCRIPT_FILENAME", path)]) + stdin(1))
        out = b"".join(c for t, i, c in records if t == STDOUT)
        check("a NUL in SCRIPT_FILENAME gets the 500 document",
              out.startswith(b"Status: 500 Server Error") and b"hello from fastcgi" not in out, out)
        records, closed = worker.exchange(begin(1) + params(1, [(b"PATH_TRANSLATED", path)]) + stdin(1))
        out = b"".join(c for t, i, c in records if t == STDOUT)
        check("... and so does one in PATH_TRANSLATED", out.startswith(b"Status: 500 Server Error"), out)

        records, closed = worker.exchange(request(late))
        out = b"".join(c for t, i, c in records if t == STDOUT)
        ends = [end_status(c) for t, i, c in records if t == END]
        check("a script failing after its first chunk sends that chunk", b"4\r\npart\r\n" in out, out)
        check("... but no last chunk", not out.endswith(b"0\r\n\r\n"), out)
        check("... no closing STDOUT record", (STDOUT, 1, b"") not in records, records)
        check("... and END_REQUEST carries a failure status",
              len(ends) == 1 and ends[0][0] != 0 and closed, ends)

        thread.join()
        elapsed = trickled.get("elapsed", 0)
        check("a trickling peer is closed once the read time-out has passed since its first byte (%.1f s)"
              % elapsed, READ_TIMEOUT - 1 <= elapsed <= READ_TIMEOUT + 8)
        ends = [end_status(c) for t, i, c in parse(trickled.get("records", b"")) if t == END]
        check("... with END_REQUEST carrying the time-out", ends == [(0x8001000e, 0)], ends)
        records, closed = worker.exchange(request(script))
        check("  ... and its worker serves again", answered(records) and closed and
              all(p.poll() is None for p in worker.processes))
    finally:
        worker.stop()

    udp(zorvo, workdir, script)
    if fcgi_records.failures:
        print("%d check(s) failed" % fcgi_records.failures)
        sys.exit(1)
    print("all checks passed")


def udp(zorvo, workdir, script):
    """One worker on a datagram socket: a peer that sends only BEGIN_REQUEST
    holds it about a second; another peer's request is answered after."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    address = server.getsockname()
    log = open(os.path.join(workdir, "udp.log"), "ab")
    process = subprocess.Popen([zorvo], stdin=server.fileno(), stdout=subprocess.DEVNULL, stderr=log,
                               env={"PATH": os.environ.get("PATH", "")})
    try:
        time.sleep(0.5)
        stuck = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stuck.sendto(begin(1), address)
        time.sleep(0.1)
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.settimeout(5)
        start = time.monotonic()
        other.sendto(request(script), address)
        got = b""
        records = []
        try:
            while True:
                data, _ = other.recvfrom(70000)
                got += data
                try:
                    records = parse(got)
                except AssertionError:
                    continue
                if records and records[-1][0] == END:
                    break
        except socket.timeout:
            pass
        elapsed = time.monotonic() - start
        check("over UDP a half request of one peer does not keep another's from its answer (%.1f s)" % elapsed,
              answered(records) and elapsed < 2.0, records)
        stuck.close()
        other.close()
    finally:
        process.terminate()
        process.wait(5)
        server.close()
        log.close()


if __name__ == "__main__":
    main()
