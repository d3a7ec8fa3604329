#!/usr/bin/python3
"""SFtpClient against openssh's sshd on loopback, from a config, host key
and known-hosts file of the test's own, for a throw-away account: with a
password (sshd as root), and with a key (sshd run as that account)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerlib  # noqa: E402
from peerlib import check, cleanups, code, done, free_port, run, start, wait_port, work  # noqa: E402

if os.getuid() != 0:
    print("skip: the SFTP checks need root for a throw-away account")
    sys.exit(0)

ACCOUNT = f"zsftp{os.getpid() % 100000}"
PASSWORD = "Sftp-pw-42"
UHOME = os.path.join(work, "uhome")
subprocess.run(["useradd", "-M", "-d", UHOME, "-s", "/bin/sh", ACCOUNT], check=True)
cleanups.append(lambda: subprocess.run(["userdel", ACCOUNT], capture_output=True))
subprocess.run(["chpasswd"], input=f"{ACCOUNT}:{PASSWORD}\n".encode(), check=True)
os.makedirs(os.path.join(UHOME, ".ssh"))
os.makedirs(os.path.join(UHOME, "d"))
os.makedirs(os.path.join(UHOME, "d2"))
for name, text in (("d2/f", "f"), ('q"x', "quoted"), ("q", "decoy")):
    with open(os.path.join(UHOME, name), "w") as f:
        f.write(text)

# The client's side: a home with known_hosts and the key of the key login.
CHOME = os.path.join(work, "chome")
os.makedirs(os.path.join(CHOME, ".ssh"))
subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f",
                os.path.join(CHOME, ".ssh", "id_rsa")], check=True)
with open(os.path.join(UHOME, ".ssh", "authorized_keys"), "w") as f:
    f.write(open(os.path.join(CHOME, ".ssh", "id_rsa.pub")).read())
subprocess.run(["chown", "-R", f"{ACCOUNT}:", UHOME], check=True)
os.chmod(UHOME, 0o755)


def sshd(name, port, extra=""):
    key = os.path.join(work, f"{name}_host")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    conf = os.path.join(work, f"{name}.conf")
    with open(conf, "w") as f:
        f.write(f"""Port {port}
ListenAddress 127.0.0.1
HostKey {key}
PidFile none
Subsystem sftp internal-sftp
UsePAM no
StrictModes no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PubkeyAcceptedAlgorithms +ssh-rsa
AllowUsers {ACCOUNT}
{extra}""")
    return key, conf


def known_line(port, key):
    return f"[127.0.0.1]:{port} " + " ".join(open(key + ".pub").read().split()[:2]) + "\n"


ROOTPORT = free_port()
root_key, root_conf = sshd("root", ROOTPORT)
os.makedirs("/run/sshd", exist_ok=True)
root_log = open(os.path.join(work, "root.log"), "w")
start(["/usr/sbin/sshd", "-D", "-e", "-f", root_conf], stderr=root_log)

USERPORT = free_port()
user_key, user_conf = sshd("user", USERPORT)
subprocess.run(["chown", f"{ACCOUNT}:", user_key, user_key + ".pub", user_conf], check=True)
user_log = open(os.path.join(work, "user.log"), "w")
start(["setpriv", f"--reuid={ACCOUNT}", f"--regid={ACCOUNT}", "--clear-groups", "/usr/sbin/sshd", "-D", "-e", "-f",
       user_conf], stderr=user_log)

with open(os.path.join(CHOME, ".ssh", "known_hosts"), "w") as f:
    f.write(known_line(ROOTPORT, root_key) + known_line(USERPORT, user_key))
for port in (ROOTPORT, USERPORT):
    if not wait_port(port):
        print(f"FAIL sshd did not listen on {port}")
        print(open(os.path.join(work, "root.log")).read(), open(os.path.join(work, "user.log")).read())
        sys.exit(1)

ENV = {"HOME": CHOME}


def accepted(name):
    return open(os.path.join(work, f"{name}.log")).read().count("Accepted")


def mode(path):
    return subprocess.check_output(["stat", "-c", "%a", os.path.join(UHOME, path)]).decode().strip()


def main():
    host = f"127.0.0.1:{ROOTPORT}"
    v = run(f"""
var s = new SFtpClient('{host}', '{ACCOUNT}', '{PASSWORD}');
s.Put('~/plain.txt', 'abc');
s.Put('~/x', '1');
s.Permissions('~/x', 384);
s.Put('~/sub/new.txt', 'made');
out('get', s.Get('~/plain.txt').Read(10));
var names = s.Get('~/').map(function (e) {{ return e.Name; }});
out('listed', names.indexOf('plain.txt') >= 0 && names.indexOf('d') >= 0);
s.Delete('~/d/');
s.Delete('~/d2/f');
s.Delete('~/q"x');
s.Move('~/plain.txt', 'moved.txt');
out('home', s.HomeDirectory);
out('missing', err(function () {{ s.Delete('~/nothere'); }}));
out('after failure', s.Get('~/moved.txt').Read(10));
out('bad move', err(function () {{ s.Move('~/moved.txt', 'a\\nb'); }}));
""", env=ENV)
    check("Put without permissions gives 644", mode("plain.txt") == "644" if os.path.exists(
        os.path.join(UHOME, "plain.txt")) else mode("moved.txt") == "644", str(v))
    check("Permissions of ~/x to 600", mode("x") == "600", str(v))
    check("Put makes missing directories", open(os.path.join(UHOME, "sub", "new.txt")).read() == "made", str(v))
    check("Get reads the file", v.get("get") == "abc", str(v))
    check("a listing of the home directory", v.get("listed") == "true", str(v))
    check("Delete of d/ removes the empty directory", not os.path.exists(os.path.join(UHOME, "d")), str(v))
    check("Delete of d2/f removes the file", not os.path.exists(os.path.join(UHOME, "d2", "f")), str(v))
    check('Delete of q"x leaves the decoy q', not os.path.exists(os.path.join(UHOME, 'q"x')) and
          os.path.exists(os.path.join(UHOME, "q")), str(v))
    check("Move renames in the home directory", os.path.exists(os.path.join(UHOME, "moved.txt")), str(v))
    check("HomeDirectory", v.get("home") == UHOME, str(v))
    check("a failed delete names the URL", v.get("missing") == f"Error deleting sftp resource sftp://{host}/~/nothere",
          str(v))
    check("the object works after a failure", v.get("after failure") == "abc", str(v))
    check("a line break in a new name is refused", v.get("bad move", "").startswith("Error moving sftp resource"), str(v))

    before = accepted("root")
    run(f"""
var s = new SFtpClient('{host}', '{ACCOUNT}', '{PASSWORD}');
s.Put('~/one', '1');
s.Put('~/two', '2');
""", env=ENV)
    middle = accepted("root")
    run(f"""
var s = new SFtpClient('{host}', '{ACCOUNT}', '{PASSWORD}');
s.Put('~/one', '1');
s.Host = '{host}';
s.Put('~/two', '2');
""", env=ENV)
    after = accepted("root")
    check("two calls share one log-in", middle - before == 1, f"{before} {middle}")
    check("setting Host logs in again", after - middle == 2, f"{middle} {after}")

    v = run(f"""
var s = new SFtpClient('{host}', '{ACCOUNT}', 'wrong');
s.Put('~/w', '1');
""", env=ENV)
    check("a wrong password fails", v.get("code") == code(0x80060043), str(v))

    # The key login, and host keys that are not known.
    uhost = f"127.0.0.1:{USERPORT}"
    v = run(f"""
var s = new SFtpClient('{uhost}', '{ACCOUNT}');
s.Put('~/k.txt', 'key');
out('done', 1);
""", env=ENV)
    check("key login without a password", v.get("done") == "1" and
          open(os.path.join(UHOME, "k.txt")).read() == "key", str(v))
    other = os.path.join(work, "other_known")
    with open(other, "w") as f:
        f.write(known_line(USERPORT, root_key))
    count = accepted("user")
    script = f"""
var s = new SFtpClient('{uhost}', '{ACCOUNT}');
s.Put('~/never.txt', 'no');
"""
    v = run(script, env=dict(ENV, ZORVO_SSH_KNOWNHOSTS=other))
    check("a host key of another key is refused", v.get("code") == code(0x8006003C), str(v))
    v = run(script, env=dict(ENV, ZORVO_SSH_KNOWNHOSTS=os.path.join(work, "none")))
    check("a missing known_hosts file refuses the host", v.get("code") == code(0x8006003C), str(v))
    check("no log-in for unknown host keys", accepted("user") == count and
          not os.path.exists(os.path.join(UHOME, "never.txt")))


main()
done()
