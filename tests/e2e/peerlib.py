"""Shared pieces of the Python end-to-end drivers: console runs of zorvo,
peers started and stopped by process id, a throw-away certificate authority
and a small check tally."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ZORVO = os.environ["ZORVO"]
PY = "/usr/bin/python3"
failures = []
procs = []
work = os.path.realpath(tempfile.mkdtemp(prefix="zorvo-peer-"))
os.chmod(work, 0o755)

PRELUDE = r"""
function out(k, v) { Response.Write(k + '=' + String(v).replace(/\r?\n/g, '|') + '\n'); }
function err(f) { try { f(); return 'no error'; } catch (e) { return e.message; } }
Application.ExceptionHandler = function (info) { out('code', info.ErrorNumber); out('message', info.Message); };
"""


def code(value):
    return str(value - 2 ** 32)


def check(name, cond, detail=""):
    if cond:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name} {detail}")
        failures.append(name)


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start(args, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def stop_all():
    for p in procs:
        stop(p)


cleanups = []


def finish():
    stop_all()
    for f in cleanups:
        try:
            f()
        except Exception as e:  # a clean-up step must not hide the others
            print(f"clean-up: {e}")
    shutil.rmtree(work, ignore_errors=True)


atexit.register(finish)


def run(script, name="t.js", env=None, timeout=60, cwd=None):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(PRELUDE + script)
    full = dict(os.environ)
    full.pop("SSL_CERT_FILE", None)
    full.pop("SSL_CERT_DIR", None)
    full.update(env or {})
    started = time.time()
    p = subprocess.run([ZORVO, "-script", path, "-approot", work], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, cwd=cwd or work, env=full)
    values = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        k, sep, v = line.partition("=")
        if sep:
            values[k] = v
    values["__elapsed"] = time.time() - started
    values["__stderr"] = p.stderr.decode("utf-8", "replace")
    return values


def tool(*args):
    subprocess.run(list(args), check=True, capture_output=True, cwd=work)


def make_ca():
    """ca.pem and server.pem/server.key for 127.0.0.1 in work."""
    tool("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "2", "-subj", "/CN=zorvo test CA")
    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    tool("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
         "/CN=127.0.0.1")
    tool("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    for name in ("server.key", "server.pem", "ca.pem"):
        os.chmod(os.path.join(work, name), 0o644)
    return os.path.join(work, "ca.pem")


def done():
    if failures:
        print(f"{len(failures)} check(s) failed: {', '.join(failures)}")
        sys.exit(1)
    print("all checks passed")
