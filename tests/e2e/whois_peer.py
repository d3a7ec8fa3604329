"""Whois servers on port 43 of several loopback addresses, answering canned
texts, for the whois end-to-end test (run inside its network namespace).

usage: whois_peer.py LOG READY

Every query line is appended to LOG as "ADDRESS QUERY" (the line without
its CR LF, non-ASCII bytes escaped); READY is made once every address
listens. Addresses and the names the test's hosts file gives them:

  127.0.0.1  whois.iana.org   the root
  127.0.0.2  registry.test    the registry of .test, .uk and .jp names
  127.0.0.3  registrar.test   a registrar
  127.0.0.5  silent.whois     accepts, reads, never answers
  127.0.0.6  whois.denic.de   a server of the query table
  127.0.0.7  trickle.whois    sends a byte every 0.3 s for 30 s
  127.0.0.11 .. 127.0.0.20    hop1.test .. hop10.test: each refers to the next
"""
import socketserver
import sys
import threading
import time

LOG, READY = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def iana(domain, whois, extra=""):
    return f"""% IANA WHOIS server
% for more information on IANA, visit http://www.iana.org
% This query returned 1 object

domain:       {domain}

organisation: {domain} Registry Services
address:      1 Example Street

contact:      administrative
name:         {domain} Administrator
organisation: {domain} Admin Organisation

nserver:      A.NIC.{domain} 192.0.2.53
nserver:      B.NIC.{domain} 192.0.2.54
{extra}whois:        {whois}

status:       ACTIVE

created:      1999-05-04
changed:      2021-11-30
source:       IANA
"""


NO_OBJECT = "% IANA WHOIS server\n% This query returned 0 objects.\n"

ROOT = {
    "test": iana("TEST", "registry.test"),
    "uk": iana("UK", "registry.test"),
    "jp": iana("JP", "registry.test"),
    "de": iana("DE", "whois.denic.de"),
    "silent": iana("SILENT", "silent.whois"),
    "bad": iana("BAD", "bad_host!name"),
    "long": iana("LONG", "a" * 300 + ".test"),
    "chain": iana("CHAIN", "hop1.test"),
    "trickle": iana("TRICKLE", "trickle.whois"),
}


def referral(name, server, registrar="Registry View Registrar"):
    return f"""   Domain Name: {name.upper()}
   Registry Domain ID: 2336799_DOMAIN_TEST-VRSN
   Registrar WHOIS Server: {server}
   Registrar URL: http://www.example.test
   Updated Date: 2023-08-14T07:01:38Z
   Creation Date: 1995-08-14T04:00:00Z
   Registry Expiry Date: 2024-08-13T04:00:00Z
   Registrar: {registrar}

>>> Last update of whois database: 2024-01-01T00:00:00Z <<<
"""


HINT = """Whois Server Version 2.0

   Server Name: MULTI.TEST.EXAMPLE.NET
   Registrar: Somebody Else
   Whois Server: registrar.test

To single out one record, look it up with "xxx", where xxx is one of the
records displayed above. If the records are the same, look them up
with "=xxx" to receive a full display for each record.
"""

REGISTRY = {
    "example.test": referral("example.test", "registrar.test"),
    "free.test": 'No match for "FREE.TEST".\r\n>>> Last update of whois database: 2024-01-01 <<<\r\n',
    "multi.test": HINT,
    "=multi.test": """   Domain Name: MULTI.TEST
   Registrar: Exact Match Registrar
   Creation Date: 2001-02-03T00:00:00Z
""",
    "multiloop.test": HINT,
    "=multiloop.test": HINT,
    "self.test": referral("self.test", "REGISTRY.TEST", "Self Registrar"),
    "loop.test": referral("loop.test", "registrar.test"),
    "badref.test": referral("badref.test", "bad_host!"),
    "latin.test": referral("latin.test", "registrar.test"),
    "big.test": referral("big.test", "registrar.test"),
    # Just under 1 MiB of the shapes that make backtracking readers slow:
    # long runs of blanks, colons and brackets, a date field of digits.
    "slow.test": "Domain Name: SLOW.TEST\n\n" + " " * 300000 + "x\n" + "a:" * 100000 + "\n" +
                 "\n " * 100000 + "\nCreation Date: " + "1" * 100000 + "\n" + "[" * 100000 + "\n",
    "example.jp": """[ JPRS database provides information on network administration. ]

Domain Information:
a. [Domain Name]                EXAMPLE.JP
g. [Organization]               Example Corporation
[Created on]                    2001/02/03
[Expires on]                    2030/02/28
[Status]                        Active
[Last Updated]                  2024/03/01 01:05:04 (JST)
""",
    "dates.test": """Domain Name: dates.test
Creation Date: Feb 3 2001
Updated Date: 04.05.2002
Expiration Date: 31 December 30
Registrant: 31 Foo 2001
""",
    "example.co.uk": """
    Domain name:
        example.co.uk

    Registrar:
        Example Registrar Ltd [Tag = EXAMPLE]

    Relevant dates:
        Registered on: 26-Aug-1996
        Expiry date:  26-Aug-2030
        Last updated:  05-Jan-24
""",
}

REGISTRAR = {
    "example.test": """Domain Name: example.test
Registrar: Example Registrar, Inc.
Creation Date: 14-aug-1995
Updated Date: 2023-08-14T07:01:38Z
Registrar Registration Expiration Date: 2024-08-13T04:00:00Z
Registrant Organization: Example Holdings
Admin Name: Alice Admin
Tech Name: Terry Tech
""",
    "loop.test": referral("loop.test", "registry.test", "Loop Registrar"),
    "latin.test": b"Domain Name: latin.test\r\nRegistrant Organization: M\xfcller GmbH\r\n",
    "big.test": "Domain Name: big.test\r\n" + ("x" * 99 + "\n") * 15000,
}

DENIC = {"-T dn,ace -C US-ASCII beispiel.de": "Domain: beispiel.de\nStatus: connect\nChanged: 2020-01-02T03:04:05+01:00\n"}


def hop(n):
    return lambda q: referral(q, f"hop{n + 1}.test", f"Hop {n}")


def answer(address, query):
    tables = {"127.0.0.1": ROOT, "127.0.0.2": REGISTRY, "127.0.0.3": REGISTRAR, "127.0.0.6": DENIC}
    if address in tables:
        default = NO_OBJECT if address == "127.0.0.1" else "No match for \"%s\".\n" % query.upper()
        return tables[address].get(query.lower() if address == "127.0.0.1" else query, default)
    last = int(address.rsplit(".", 1)[1])
    if 11 <= last <= 20:
        return hop(last - 10)(query)
    return None


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        address = self.server.server_address[0]
        line = self.rfile.readline(4096)
        query = line.rstrip(b"\r\n").decode("ascii", "backslashreplace")
        with log_lock, open(LOG, "a") as log:
            log.write(f"{address} {query}\n")
        if address == "127.0.0.5":
            time.sleep(10)
            return
        if address == "127.0.0.7":
            for _ in range(100):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.3)
            return
        text = answer(address, query)
        if text is None:
            return
        self.wfile.write(text if isinstance(text, bytes) else text.encode("utf-8"))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


addresses = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.7"] + [
    f"127.0.0.{i}" for i in range(11, 21)]
servers = [Server((a, 43), Handler) for a in addresses]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
open(READY, "w").close()
threading.Event().wait()
