#!/usr/bin/env python3
"""End-to-end checks of the response writer and the Response object: zorvo
runs as a CGI program (and in console mode) on small scripts, and the bytes it
writes are compared exactly."""
import bz2
import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zlib

ZORVO = os.environ["ZORVO"]
failures = []


def check(name, cond, detail=""):
    if cond:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name} {detail}")
        failures.append(name)


def cgi(root, script_text, extra_env=None, name="s.js", args=None):
    path = os.path.join(root, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(script_text)
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SCRIPT_FILENAME": path,
           "ZORVO_APPROOT": root, "PATH": "/usr/bin:/bin"}
    env.update(extra_env or {})
    p = subprocess.run([ZORVO] + (args or []), env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return p.stdout


def loaded_files(root, script_text):
    """The shared objects the dynamic loader opened for one CGI run."""
    path = os.path.join(root, "loaded.js")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script_text)
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SCRIPT_FILENAME": path,
           "ZORVO_APPROOT": root, "PATH": "/usr/bin:/bin", "LD_DEBUG": "files"}
    p = subprocess.run([ZORVO], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return p.stdout, p.stderr


def split(out):
    head, _, body = out.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", body


def unchunk(body):
    out = b""
    while True:
        line, _, rest = body.partition(b"\r\n")
        n = int(line, 16)
        if n == 0:
            return out
        out += rest[:n]
        body = rest[n + 2:]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    root = os.path.realpath(tempfile.mkdtemp(prefix="zorvo-resp-"))
    os.chmod(root, 0o755)  # nginx's workers read the rewrite test's page as an unprivileged user
    try:
        run_cases(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


def run_cases(root):
    out = cgi(root, 'Response.Write("hello");')
    check("plain write", out == b"Content-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello", out)
    out, loaded = loaded_files(root, 'Response.Write("hello");')
    check("hello loads no libcurl", out.endswith(b"hello") and b"file=libmozjs" in loaded
          and b"libcurl" not in loaded, loaded[-2000:])

    out = cgi(root, 'Response.Status = "302 Found"; Response.Write("x");')
    check("302 has no length", out == b"Status: 302 Found\r\nContent-Type: text/html; charset=utf-8\r\n\r\nx", out)

    out = cgi(root, 'Response.Write("a");', {"ZORVO_SENDSTATUS": "1"})
    check("send status line", out.startswith(b"HTTP/1.1 200 OK\r\n"), out)

    out = cgi(root, 'Response.Write(1, "a", null); Response.Write(); Response.Write(/x+/g);')
    check("write values", split(out)[1] == b"1anull/x+/g", out)

    out = cgi(root, 'Response.ContentType = "text/plain"; Response.Charset = "ISO-8859-1"; Response.Write("caf\\u00e9");')
    check("type and charset", out == b"Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 4\r\n\r\ncaf\xe9", out)

    # ASCII text goes out as its own bytes only where the charset allows it.
    out = cgi(root, 'Response.Charset = "UTF-16LE"; Response.Write("ab", "\\u00e9");')
    check("ASCII in a wide charset", split(out)[1] == "ab\u00e9".encode("utf-16-le"), out)
    out = cgi(root, 'Response.Write("\\ud83d", "x", "caf\\u00e9", 7);')
    check("ASCII after a held surrogate", split(out)[1] == "xcaf\u00e97".encode(), out)

    out = cgi(root, 'Response.ContentType = "application/json"; Response.Write("{}");')
    check("non-text type has no charset", split(out)[0] == b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n", out)

    out = cgi(root, 'Response.BinaryWrite("\\u0141A"); Response.BinaryWrite(null, undefined);')
    check("binary write low bytes", split(out)[1] == b"AA", out)

    out = cgi(root, 'Response.Write("gone"); Response.Clear(); Response.Write("kept");')
    check("clear", split(out)[1] == b"kept" and b"charset=UTF-8" in out, out)

    out = cgi(root, 'Response.Write("a"); Response.End(); Response.Write("b");')
    check("end stops the script", split(out)[1] == b"a", out)

    out = cgi(root, 'Response.Expires = 60; Response.Write(Response.Expires + "|" + Response.Headers["Expires"]);')
    head, body = split(out)
    when, _, again = body.decode().partition("|")
    ok = when == again and when.endswith(" GMT") and f"Expires: {when}\r\n".encode() in head
    if ok:
        stamp = time.mktime(time.strptime(when, "%a, %d %b %Y %H:%M:%S GMT")) - time.timezone
        ok = 30 < stamp - time.time() < 90
    check("expires", ok, out)

    http11 = {"SERVER_PROTOCOL": "HTTP/1.1"}
    out = cgi(root, 'Response.Buffer = false; Response.Write("abc"); Response.Write("def");', http11)
    head, body = split(out)
    check("unbuffered is chunked", head.count(b"Transfer-Encoding: chunked") == 1 and unchunk(body) == b"abcdef", out)

    text = "compressible text " * 500
    for enc, decode in [("gzip", gzip.decompress), ("deflate", zlib.decompress), ("bzip2", bz2.decompress)]:
        env = {"SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "test/1", "HTTP_ACCEPT_ENCODING": enc}
        out = cgi(root, f'Response.Compress = true; Response.Write("{text}");', env)
        head, body = split(out)
        try:
            got = decode(body).decode()
        except Exception as e:  # noqa: BLE001
            got = repr(e)
        check(f"compressed {enc}", f"Content-Encoding: {enc}\r\n".encode() in head and got == text, head)
        # The system's own decoders agree.
        if enc in ("gzip", "bzip2"):
            tool = subprocess.run([enc, "-dc"], input=body, capture_output=True)
            check(f"{enc} -d decodes", tool.stdout.decode() == text)
    out = cgi(root, 'Response.Write("plain");', {"SERVER_PROTOCOL": "HTTP/1.1", "HTTP_ACCEPT_ENCODING": "gzip"})
    check("uncompressed until asked", b"Content-Encoding" not in out, out)
    out = cgi(root, 'Response.Compress = true; Response.Write("plain");',
              {"SERVER_PROTOCOL": "HTTP/1.1", "HTTP_ACCEPT_ENCODING": "gzip;q=0, deflate"})
    check("q=0 is refused", b"Content-Encoding: deflate" in out, out)

    with open(os.path.join(root, "a b.txt"), "wb") as f:
        f.write(b"file bytes\x00\xff")
    xs = {"ZORVO_XSENDFILE": "1"}
    out = cgi(root, 'Response.SendFile("a b.txt");', xs)
    check("x-sendfile", f"X-Sendfile: {root}/a b.txt\r\n".encode() in out and split(out)[1] == b"", out)
    out = cgi(root, 'try { Response.SendFile("../../etc/passwd"); } catch (e) { Response.Write("refused"); }', xs)
    check("x-sendfile outside the root", split(out)[1] == b"refused" and b"X-Sendfile" not in out, out)
    out = cgi(root, 'Response.SendFile("/a b.txt");', dict(xs, SERVER_SOFTWARE="nginx/1.22.1"))
    check("x-accel-redirect", b"X-Accel-Redirect: /internal_redirect/a%20b.txt\r\n" in out, out)
    out = cgi(root, 'try { Response.SendFile("../outside.txt"); } catch (e) { Response.Write("refused"); }',
              dict(xs, SERVER_SOFTWARE="nginx/1.22.1"))
    check("x-accel-redirect outside the root", b"X-Accel-Redirect" not in out, out)
    out = cgi(root, 'Response.SendFile("a b.txt");')
    head, body = split(out)
    check("send file itself", body == b"file bytes\x00\xff" and b"Cache-Control: private\r\n" in head and b"ETag: \"" in head, out)
    etag = [l for l in head.split(b"\r\n") if l.startswith(b"ETag: ")]
    if etag:
        out = cgi(root, 'Response.SendFile("a b.txt");', {"HTTP_IF_NONE_MATCH": etag[0][6:].decode()})
        check("if-none-match gives 304", out.startswith(b"Status: 304 Not Modified\r\n") and split(out)[1] == b"", out)
    out = cgi(root, 'try { Response.SendFile("/etc/passwd"); } catch (e) { Response.Write("refused"); }')
    check("send file outside the root", split(out)[1] == b"refused", out)

    out = cgi(root, 'try { Response.Rewrite("file:///etc/passwd"); } catch (e) { Response.Write(e.message); }')
    check("rewrite file url refused", b"Error processing URL" in out and b"root:" not in out, out)
    out = cgi(root, 'Response.Rewrite("http://h");', {"ZORVO_XREWRITE": "1"})
    check("x-rewrite", b"X-Rewrite-Host: h\r\nX-Rewrite-URI: \r\n" in out, out)
    out = cgi(root, 'try { Response.Rewrite("ftp://h/x"); } catch (e) { Response.Write(e.message); }', {"ZORVO_XREWRITE": "1"})
    check("x-rewrite needs http", b"Error invalid URL argument passed to Rewrite ftp://h/x" in out, out)
    rewrite_from_nginx(root)

    for env in ({"LANG": "C.UTF-8"}, {}):
        path = os.path.join(root, "console.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write('Response.Write("h\\u00e9llo \\u20ac");')
        p = subprocess.run([ZORVO, path], env=dict(env, PATH="/usr/bin:/bin"), capture_output=True, timeout=30)
        check(f"console text {env}", p.stdout == "héllo €".encode(), p.stdout + p.stderr)
    path = os.path.join(root, "console2.js")
    with open(path, "w") as f:
        f.write('Response.Buffer = true; Response.Write("x"); Response.Clear(); Response.Write("y");'
                'Response.Buffer = false; try { Response.Clear(); } catch (e) { Response.Write("|" + e.message); }')
    p = subprocess.run([ZORVO, path], env={"PATH": "/usr/bin:/bin"}, capture_output=True, timeout=30)
    check("console buffer", p.stdout == b"y|Error clearing response state - data already sent to the client", p.stdout)


def rewrite_from_nginx(root):
    port = free_port()
    site = os.path.join(root, "site")
    os.makedirs(os.path.join(site, "tmp"))
    with open(os.path.join(site, "page.html"), "w") as f:
        f.write("<p>from nginx</p>")
    conf = os.path.join(site, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; error_log {site}/error.log; pid {site}/nginx.pid;
events {{ worker_connections 16; }}
http {{ access_log off; client_body_temp_path {site}/tmp; proxy_temp_path {site}/tmp;
  fastcgi_temp_path {site}/tmp; uwsgi_temp_path {site}/tmp; scgi_temp_path {site}/tmp;
  server {{ listen 127.0.0.1:{port}; root {site};
    location = /teapot {{ add_header X-Test yes always; return 418 "short and stout"; }} }} }}
""")
    nginx = subprocess.Popen(["nginx", "-p", site, "-c", conf])
    try:
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        out = cgi(root, f'Response.Rewrite("http://127.0.0.1:{port}/page.html");')
        head, body = split(out)
        check("rewrite copies the page", b"Status: 200 OK\r\n" in head and body == b"<p>from nginx</p>"
              and b"\r\nServer:" not in head and b"\r\nDate:" not in head, out)
        out, loaded = loaded_files(root, f'Response.Rewrite("http://127.0.0.1:{port}/page.html");')
        check("rewrite loads libcurl on first use", out.endswith(b"<p>from nginx</p>")
              and b"file=libcurl.so.4" in loaded, loaded[-2000:])
        out = cgi(root, f'Response.Rewrite("http://127.0.0.1:{port}/teapot");')
        head, body = split(out)
        check("rewrite copies status and headers", head.startswith(b"Status: 418") and b"X-Test: yes\r\n" in head
              and body == b"short and stout", out)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
