#!/usr/bin/python3
"""FtpClient against pyftpdlib on loopback: one server as the package runs
it, one whose sessions start in a login directory below the root."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peerlib import PY, check, code, done, free_port, run, start, wait_port, work  # noqa: E402

ROOT = os.path.join(work, "root")
os.makedirs(os.path.join(ROOT, "up"))
with open(os.path.join(ROOT, "up", ".h"), "w") as f:
    f.write("hidden")
with open(os.path.join(ROOT, "a b.txt"), "wb") as f:
    f.write(b"blank in the name\r\n")
PLAIN = free_port()
start([PY, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(PLAIN), "-u", "u", "-P", "p", "-d", ROOT, "-w"],
      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
HOMEROOT = os.path.join(work, "homeroot")
os.makedirs(os.path.join(HOMEROOT, "home", "u"))
with open(os.path.join(HOMEROOT, "b.txt"), "w") as f:
    f.write("decoy")
with open(os.path.join(HOMEROOT, "home", "u", "x"), "w") as f:
    f.write("keep")
HOME = free_port()
start([PY, os.path.join(HERE, "ftp_peer.py"), str(HOME), HOMEROOT], stdout=subprocess.DEVNULL,
      stderr=subprocess.DEVNULL)
for port in (PLAIN, HOME):
    if not wait_port(port):
        print(f"FAIL pyftpdlib did not listen on {port}")
        sys.exit(1)


def stat(path, fmt):
    return subprocess.check_output(["stat", "-c", fmt, path]).decode().strip()


def main():
    v = run(f"""
var f = new FtpClient('127.0.0.1:{PLAIN}', 'u', 'p');
f.Put('up/x.bin', '0123456789', 493);
f.Put('e.txt', '');
f.Put('o.json', {{a: 1}});
var list = f.Get('up/');
var names = list.map(function (e) {{ return e.Name; }}).sort();
out('names', names.join(','));
list.forEach(function (e) {{ if (e.Name == 'x.bin') out('size', e.Size + ' ' + e.File + ' ' + e.Directory + ' ' + e.HardLinks); }});
var root = f.Get('/');
root.forEach(function (e) {{ if (e.Name == 'up') out('dir', e.Directory + ' ' + e.File); }});
out('x.bin', f.Get('up/x.bin').ReadBytes ? 'stream' : typeof f.Get('up/x.bin'));
var s = f.Get('/a b.txt');
out('blank', s.Read(100));
out('missing', err(function () {{ f.Get('nothere.txt'); }}));
out('missing dir', err(function () {{ f.Get('nodir/x.txt'); }}));
out('after failure', f.Get('up/x.bin').Read(100));
out('no path', err(function () {{ f.Get(); }}));
out('put one arg', err(function () {{ f.Put('z'); }}));
out('put none', err(function () {{ f.Put(); }}));
out('bad mode', err(function () {{ f.Put('z', 'x', Symbol()); }}));
out('move none', err(function () {{ f.Move('a'); }}));
out('perm none', err(function () {{ f.Permissions('a'); }}));
f.Permissions('o.json', 384);
f.Put('x.xml', new XML('<a>Grüße</a>'));
f.Put('copy.bin', f.Get('up/x.bin'));
f.Put('null.txt', null);
f.Close();
out('home', f.HomeDirectory);
""")
    check("Put with permissions 493", stat(os.path.join(ROOT, "up", "x.bin"), "%s %a") == "10 755", str(v))
    check("Put of an empty string makes an empty file", stat(os.path.join(ROOT, "e.txt"), "%s") == "0", str(v))
    check("Put of an object sends its JSON", open(os.path.join(ROOT, "o.json")).read() == '{"a":1}', str(v))
    check("a listing shows hidden entries", v.get("names") == ".h,x.bin", str(v))
    check("listing fields", v.get("size") == "10 true false 1", str(v))
    check("a directory entry", v.get("dir") == "true false", str(v))
    check("Get of a file is a stream", v.get("x.bin") in ("stream", "object"), str(v))
    check("Get of a name with a blank", v.get("blank") == "blank in the name|", str(v))
    check("a missing file fails with the URL", v.get("missing", "").startswith(
        f"Error retrieving ftp resource ftp://127.0.0.1:{PLAIN}/nothere.txt - "), str(v))
    check("a download from a missing directory makes none", v.get("missing dir", "").startswith(
        "Error retrieving ftp resource") and not os.path.exists(os.path.join(ROOT, "nodir")), str(v))
    check("the object works after a failure", v.get("after failure") == "0123456789", str(v))
    check("Get needs a path", v.get("no path") == "Error no path argument supplied", str(v))
    check("Put needs data", v.get("put one arg") == "Error stream argument not supplied", str(v))
    check("Put needs a path", v.get("put none") == "Error ftp path argument not supplied", str(v))
    check("Put refuses a mode that is no number",
          v.get("bad mode") == "Error permission argument could not be converted to number", str(v))
    check("Move needs a destination", v.get("move none") == "Error ftp destination argument not supplied", str(v))
    check("Permissions needs a mode", v.get("perm none") == "Error permission argument not supplied", str(v))
    check("Permissions sets the mode", stat(os.path.join(ROOT, "o.json"), "%a") == "600", str(v))
    check("Put of an XML object sends its UTF-8 text",
          open(os.path.join(ROOT, "x.xml"), "rb").read() == "<a>Grüße</a>".encode(), str(v))
    check("Put of a stream copies it", open(os.path.join(ROOT, "copy.bin")).read() == "0123456789", str(v))
    check("Put of null makes an empty file", stat(os.path.join(ROOT, "null.txt"), "%s") == "0", str(v))
    check("HomeDirectory of the plain server", v.get("home") == "/", str(v))

    # The login directory is /home/u: commands act there, as transfers do.
    v = run(f"""
var f = new FtpClient('127.0.0.1:{HOME}', 'u', 'p');
out('home', f.HomeDirectory);
f.Put('a.txt', 'x');
f.Put('sub/deep.txt', 'd');
f.Move('a.txt', 'b.txt');
out('b', f.Get('b.txt').Read(10));
f.Delete('b.txt');
f.Delete('sub/deep.txt');
out('injected', err(function () {{ f.Delete('x\\r\\nDELE b.txt'); }}));
""")
    u = os.path.join(HOMEROOT, "home", "u")
    check("HomeDirectory is the login directory", v.get("home") == "/home/u", str(v))
    check("Put, Move and Delete raise nothing", "code" not in v and v.get("b") == "x", str(v))
    check("they act in the login directory", not os.path.exists(os.path.join(u, "a.txt")) and
          not os.path.exists(os.path.join(u, "b.txt")) and not os.path.exists(os.path.join(u, "sub", "deep.txt")), str(v))
    check("the decoy at the root survives", os.path.exists(os.path.join(HOMEROOT, "b.txt")), str(v))
    v = run(f"""
var f = new FtpClient('127.0.0.1:{HOME}', 'u', 'p');
f.Delete('x\\r\\nDELE x');
""")
    check("CR LF in a path is refused", v.get("code") == code(0x80010004), str(v))
    check("and nothing is deleted", os.path.exists(os.path.join(u, "x")), str(v))
    v = run(f"""
var f = new FtpClient('127.0.0.1:{HOME}', 'u', 'wrong');
f.Get('x');
""")
    check("a wrong password fails the transfer", v.get("code") == code(0x80060043), str(v))


main()
done()
