#!/usr/bin/python3
"""Writes the second-level suffix list of the whois lookup.

Reads the ICANN section of Debian's public suffix list (package publicsuffix)
and keeps the entries of the form label.cc, cc a two-letter country-code
domain: registration levels of their own ("co.uk"), under which names are
registered, rather than registrable names. Entries with non-ASCII labels are
left out: a name the lookup compares is the query text as bytes. The result
is sorted and lower-case, one name a line.

usage: whois-suffixes.py [public_suffix_list.dat] > src/library/whoissuffixes.txt
"""
import sys

source = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/publicsuffix/public_suffix_list.dat"
names = set()
in_icann = False
with open(source, encoding="utf-8") as f:
    for line in f:
        line = line.strip()
        if line.startswith("// ===BEGIN ICANN DOMAINS==="):
            in_icann = True
        elif line.startswith("// ===END ICANN DOMAINS==="):
            in_icann = False
        if not in_icann or not line or line.startswith("//"):
            continue
        entry = line.split()[0]
        if entry.startswith("*") or entry.startswith("!"):
            continue
        labels = entry.split(".")
        if len(labels) != 2:
            continue
        tld = labels[1]
        if len(tld) != 2 or not tld.isascii() or not tld.isalpha():
            continue
        if not entry.isascii():
            continue
        names.add(entry.lower())

tlds = {n.split(".")[1] for n in names}
for n in sorted(names):
    print(n)
print(f"{len(names)} names under {len(tlds)} domains", file=sys.stderr)
