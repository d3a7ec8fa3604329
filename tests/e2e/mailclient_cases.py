#!/usr/bin/python3
"""Pop3Client and ImapClient against dovecot, run unprivileged from a
config, mail directory and log of the test's own on loopback ports."""
import base64
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peerlib import check, code, done, free_port, make_ca, run, start, wait_port, work  # noqa: E402

CA = make_ca()
POP3, IMAP, POP3S = free_port(), free_port(), free_port()
for d in ("run", "state", "home/u/Maildir/cur", "home/u/Maildir/new", "home/u/Maildir/tmp"):
    os.makedirs(os.path.join(work, d))
MESSAGES = [
    b"From: a@example.test\r\nTo: u@example.test\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
    b"Content-Type: text/plain; charset=UTF-8\r\n\r\nHallo Welt\r\n",
    b"From: b@example.test\r\nTo: u@example.test\r\nSubject: second\r\n\r\nThe second message\r\nof two lines\r\n",
]
sizes = []
for i, body in enumerate(MESSAGES, 1):
    path = os.path.join(work, "home/u/Maildir/cur", f"100000000{i}.M{i}P1.test:2,S")
    with open(path, "wb") as f:
        f.write(body)
    os.utime(path, (1000000000 + i, 1000000000 + i))
    sizes.append(int(subprocess.check_output(["stat", "-c", "%s", path])))
PASSWORD = "s3cret-Pw"
with open(os.path.join(work, "passwd"), "w") as f:
    # An account a client that sent String(undefined) for both would reach.
    f.write(f"u:{{PLAIN}}{PASSWORD}::::::\nundefined:{{PLAIN}}undefined::::::\n")
conf = os.path.join(work, "dovecot.conf")
with open(conf, "w") as f:
    f.write(f"""base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
protocols = pop3 imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{work}/server.pem
ssl_key = <{work}/server.key
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {work}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={work}/home/%u
}}
mail_location = maildir:{work}/home/%u/Maildir
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    port = {POP3}
  }}
  inet_listener pop3s {{
    port = {POP3S}
    ssl = yes
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {IMAP}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
""")
subprocess.run(["chown", "-R", "nobody:nogroup", work], check=True)
start(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "dovecot", "-F", "-c", conf])
for port in (POP3, IMAP, POP3S):
    if not wait_port(port):
        print(f"FAIL dovecot did not listen on {port}")
        print(open(os.path.join(work, "dovecot.log")).read() if os.path.exists(os.path.join(work, "dovecot.log")) else "")
        sys.exit(1)

TLS = {"SSL_CERT_FILE": CA}
# The forms a SASL PLAIN exchange carries the password in.
SECRETS = [PASSWORD] + [base64.b64encode(f"{a}\0u\0{PASSWORD}".encode()).decode()[:12] for a in ("", "u")]


def secret_free(log):
    return not any(s in log for s in SECRETS)


def main():
    v = run(f"""
var p = new Pop3Client('u', '{PASSWORD}');
p.Open('GET', 'pop3://127.0.0.1:{POP3}/');
p.Send();
out('listing', JSON.stringify(p.ResponseObject));
out('status', p.Status);
out('statustext', p.StatusText);
p.Open('GET', 'pop3://127.0.0.1:{POP3}/1');
p.Send();
var m = p.ResponseObject;
out('subject', m.Subject);
out('body', m.TextBody);
out('same object', p.ResponseObject === m);
out('send arg', err(function () {{ p.Send(1); }}));
p.Open('GET', 'pop3://127.0.0.1:{POP3}/9');
out('missing message', err(function () {{ p.Send(); }}));
p.Open('GET', 'pop3://127.0.0.1:{POP3}/2');
p.Send();
out('after failure', p.ResponseObject.Subject);
out('imap send arg', err(function () {{ var i = new ImapClient(); i.Open('GET', 'imap://127.0.0.1:{IMAP}/INBOX'); i.Send('x'); }}));
out('open one arg', err(function () {{ p.Open('GET'); }}));
out('open empty', err(function () {{ p.Open('GET', ''); }}));
out('wrong scheme', err(function () {{ p.Open('GET', 'imap://127.0.0.1/'); }}));
out('send unopened', err(function () {{ new Pop3Client().Send(); }}));
out('debug type', err(function () {{ new Pop3Client().Debug = 1; }}));
""")
    check("POP3 listing gives ids and sizes", v.get("listing") == json.dumps(
        [{"id": 1, "size": sizes[0]}, {"id": 2, "size": sizes[1]}], separators=(",", ":")), str(v))
    check("Status and StatusText", v.get("status") == "200" and v.get("statustext") == "200 OK", str(v))
    check("message 1 is parsed with its encoded subject", v.get("subject") == "Grüße", str(v))
    check("message body", v.get("body", "").startswith("Hallo Welt"), str(v))
    check("ResponseObject is cached", v.get("same object") == "true", str(v))
    check("Send with an argument is refused",
          v.get("send arg") == "Error POP3 protocol is read-only, it cannot send data", str(v))
    check("IMAP Send with an argument is refused",
          v.get("imap send arg") == "Error IMAP protocol is read-only, it cannot send data", str(v))
    check("a missing message fails", v.get("missing message") == "Error communicating with pop3 server", str(v))
    check("the object works after a failed fetch", v.get("after failure") == "second", str(v))
    check("Open needs two arguments",
          v.get("open one arg") == "Error not enough arguments - need at least method and pop3 endpoint", str(v))
    check("an empty endpoint is refused", v.get("open empty") == "Error pop3 end point argument is invalid", str(v))
    check("imap:// is no POP3 URL", v.get("wrong scheme") == "Error creating pop3 Client Stream", str(v))
    check("Send before Open", v.get("send unopened") == "Error request has not been opened", str(v))
    check("Debug takes booleans only", v.get("debug type") == "Error setting Debug to a non-boolean value", str(v))

    # TLS with the test's authority, and without it.
    v = run(f"""
var p = new Pop3Client('u', '{PASSWORD}');
p.Open('GET', 'POP3S://127.0.0.1:{POP3S}/2');
p.Send();
out('subject', p.ResponseObject.Subject);
""", env=TLS)
    check("POP3S with the test CA", v.get("subject") == "second", str(v))
    v = run(f"""
var p = new Pop3Client('u', '{PASSWORD}');
p.Open('GET', 'pop3s://127.0.0.1:{POP3S}/2');
p.Send();
""")
    check("POP3S without the CA fails with the peer verification code", v.get("code") == code(0x8006003C), str(v))
    v = run(f"""
var p = new Pop3Client('u', 'wrong');
p.Open('GET', 'pop3://127.0.0.1:{POP3}/');
p.Send();
""")
    check("a wrong password gives the log-in failure", v.get("code") == code(0x80060043), str(v))
    v = run(f"""
var p = new Pop3Client();
p.Open('GET', 'pop3://127.0.0.1:{POP3}/');
p.Send();
""")
    check("no credentials: none sent, so no log-in", "code" in v and (int(v["code"]) + 2 ** 32) >> 16 == 0x8006, str(v))

    # IMAP: one message by UID, a listing (kept: not JSON), debug output.
    v = run(f"""
var i = new ImapClient();
i.Username = 'u'; i.Password = '{PASSWORD}';
i.Open('GET', 'imap://127.0.0.1:{IMAP}/INBOX/;UID=1');
i.Debug = true;
i.Send();
out('subject', i.ResponseObject.Subject);
out('status', i.Status + ' ' + i.StatusText);
i.Open('GET', 'imap://127.0.0.1:{IMAP}/');
i.Send();
out('listing', err(function () {{ return i.ResponseObject; }}));
out('listing text', i.ResponseText.indexOf('INBOX') >= 0);
""")
    check("IMAP message by UID is parsed", v.get("subject") == "Grüße", str(v))
    check("IMAP Status", v.get("status") == "200 200 OK", str(v))
    check("an IMAP listing is no JSON", v.get("listing") == "Error deserializing object", str(v))
    check("the IMAP listing text", v.get("listing text") == "true", str(v))
    log = v["__stderr"]
    check("Debug logs CURL: lines", "CURL:" in log and "imapclientstream" in log, log[-2000:])
    check("the password is never logged", secret_free(log) and "***" in log, log[-3000:])
    v = run(f"""
var p = new Pop3Client('u', '{PASSWORD}');
p.Open('GET', 'pop3://127.0.0.1:{POP3}/');
p.Debug = true;
p.Send();
out('n', p.ResponseObject.length);
""")
    log = v["__stderr"]
    check("POP3 debug without the password", v.get("n") == "2" and "CURL:" in log and secret_free(log), log[-3000:])


main()
done()
