#!/bin/bash
# Whois against canned servers on port 43 of loopback addresses in a private
# network namespace, whose hosts file gives the root server's real name and
# the fixtures' names those addresses (whois_peer.py lists them).
source "$(dirname "$0")/frontlib.sh"
source "$(dirname "$0")/netnslib.sh"
netns_require

netns_create
{
  echo "127.0.0.1 whois.iana.org"
  echo "127.0.0.2 registry.test"
  echo "127.0.0.3 registrar.test"
  echo "127.0.0.5 silent.whois"
  echo "127.0.0.6 whois.denic.de"
  echo "127.0.0.7 trickle.whois"
  for i in $(seq 1 10); do echo "127.0.0.$((10 + i)) hop$i.test"; done
} > "/etc/netns/$NETNS/hosts"

LOG=$WORK/queries.log
: > "$LOG"
netns_spawn /usr/bin/python3 "$ZORVO_SOURCE_DIR/tests/e2e/whois_peer.py" "$LOG" "$WORK/ready"
wait_file "$WORK/ready" || { echo "the whois servers did not start" >&2; exit 1; }

run() {  # run SCRIPT-TEXT: the script's output, inside the namespace
  printf '%s\n' "$1" > "$WORK/s.js"
  : > "$LOG"
  netns_exec "$ZORVO" -script "$WORK/s.js" 2>>"$WORK/zorvo.err" || echo "exit $? for $1" >> "$WORK/exits"
}
queries() { cat "$LOG"; }
# A result's fields as "name=value" lines (dates as y-m-d), WhoisResponse left out.
fields='function show(r) {
  if (r === null) return "null";
  return Object.keys(r).filter(function (k) { return k !== "WhoisResponse"; }).map(function (k) {
    var v = r[k];
    if (v && typeof v.getFullYear === "function") v = v.getFullYear() + "-" + (v.getMonth() + 1) + "-" + v.getDate();
    return k + "=" + v;
  }).join(";");
}
function attempt(f) { try { return show(f()); } catch (e) { return e.message; } }
'

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("test"); }))')
check "top-level domain: OK and its whois server" [ "$out" = \
  "Domain=test;Status=OK;Created=1999-5-4;LastModified=2021-11-30;Registrant=TEST Registry Services;ContactName=TEST Administrator;WhoisServer=registry.test;NameServers=A.NIC.TEST,B.NIC.TEST" ]
check "top-level domain: the root is asked for it" [ "$(queries)" = "127.0.0.1 test" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois(".TEST"); }) + "|" + Whois("nothing"))')
check "a leading dot is a top-level query too; an unknown one gives null" [ "${out#Domain=test;Status=OK;}" != "$out" -a "${out##*|}" = null ]

out=$(run "$fields"'var r = Whois("example.test"); Response.Write(show(r) + "|" + /Alice Admin/.test(r.WhoisResponse))')
check "referral: the registrar's fields" [ "$out" = \
  "Domain=example.test;Registrar=Example Registrar, Inc.;Created=1995-8-14;LastModified=2023-8-14;Expires=2024-8-13;Registrant=Example Holdings;ContactName=Alice Admin;TechContactName=Terry Tech;Status=Registered|true" ]
check "referral: one query at the root, the registry and the registrar" [ "$(queries)" = \
  "$(printf '127.0.0.1 test\n127.0.0.2 example.test\n127.0.0.3 example.test')" ]

out=$(run "$fields"'var r = Whois("free.test"); Response.Write(show(r) + "|" + ("Domain" in r) + "|" + /No match/.test(r.WhoisResponse))')
check "unregistered name" [ "$out" = "Status=Unregistered|false|true" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("multi.test"); }))')
check "exact-match hint: the record of the second answer" [ "$out" = \
  "Domain=multi.test;Registrar=Exact Match Registrar;Created=2001-2-3;Status=Registered" ]
check "exact-match hint: one =name query" [ "$(grep -c '^127.0.0.2 =multi.test$' "$LOG")" = 1 -a "$(wc -l < "$LOG")" = 3 ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("multiloop.test"); }))')
check "a hint that repeats: = is sent once per server" [ "$out" = "Status=Indeterminate" -a "$(grep -c '=multiloop.test' "$LOG")" = 1 ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("www.example.co.uk"); }) + "|" + attempt(function () { return Whois("co.uk"); }))')
check "second-level suffix: three labels are asked" [ "$(sed -n 2p "$LOG")" = "127.0.0.2 example.co.uk" ]
check "second-level suffix: fields on the next line, two-digit years" [ "${out%%|*}" = \
  "Domain=example.co.uk;Registrar=Example Registrar Ltd [Tag = EXAMPLE];Created=1996-8-26;LastModified=2024-1-5;Expires=2030-8-26;Status=Registered" ]
check "second-level suffix alone" [ "${out#*|}" = 'Error second level country domain "co.uk" does not have whois records' ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("example.jp"); }) + "|" + attempt(function () { return Whois("dates.test"); }))')
check "bracket labels and other date forms" [ "$out" = \
  "Domain=example.jp;Created=2001-2-3;LastModified=2024-3-1;Expires=2030-2-28;Registrant=Example Corporation;Status=Registered|Domain=dates.test;Created=2001-2-3;LastModified=2002-5-4;Expires=2030-12-31;Registrant=31 Foo 2001;Status=Registered" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("self.test"); }))')
check "self-referral (other case) stops at once" [ "$out" = \
  "Domain=self.test;Registrar=Self Registrar;Created=1995-8-14;LastModified=2023-8-14;Expires=2024-8-13;Status=Registered" \
  -a "$(wc -l < "$LOG")" = 2 ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("loop.test"); }))')
check "two servers referring to each other: each asked once" [ "${out#*Registrar=}" != "$out" -a "$(wc -l < "$LOG")" = 3 ]
check "two servers referring to each other: the last answer is read" [ "${out/Loop Registrar/}" != "$out" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("x.chain"); }))')
check "a chain of referrals ends after 8 exchanges past the registry" [ "$(wc -l < "$LOG")" = 10 \
  -a "$(tail -1 "$LOG")" = "127.0.0.19 x.chain" -a "${out/Registrar=Hop 9/}" != "$out" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("x.bad"); }) + "|" + attempt(function () { return Whois("x.long"); }) + "|" + attempt(function () { return Whois("badref.test"); }) + "|" + attempt(function () { return Whois("x.nothing"); }))')
check "server names from answers must be host names that fit" [ "$out" = \
  "Error retrieving whois server for tld|Error retrieving whois server for tld|Error retrieving subordinate whois server|Error retrieving whois server for tld" ]

out=$(run 'Response.Write(Whois("latin.test").Registrant)')
check "an answer that is not UTF-8 reads as ISO-8859-1" [ "$out" = "Müller GmbH" ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("big.test"); }))')
check "an answer past 1 MiB fails the exchange" [ "$out" = "Error performing whois query on registrar.test" ]

out=$(run "$fields"'var t = Date.now(); var m = attempt(function () { return Whois("x.silent"); }); Response.Write(m + "|" + (Date.now() - t))')
elapsed=${out##*|}
check "a silent server fails the exchange" [ "${out%|*}" = "Error performing whois query on silent.whois" ]
check "a silent server fails within about 1.5 s (${elapsed} ms)" [ "$elapsed" -lt 1600 ]

out=$(run "$fields"'var t = Date.now(); var r = Whois("slow.test"); Response.Write(r.Domain + "|" + (Date.now() - t))')
check "an answer shaped against the readers is read in linear time (${out##*|} ms)" [ "${out%|*}" = slow.test -a "${out##*|}" -lt 3000 ]

# The script's time-out ends an exchange that a server keeps alive by
# trickling bytes, and no catch sees it.
printf '%s\n' 'try { Whois("x.trickle"); } catch (e) { Response.Write("caught " + e.message); }' > "$WORK/t.js"
start=$(date +%s)
out=$(netns_exec env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$WORK/t.js" ZORVO_TIMEOUT=2 "$ZORVO" 2>/dev/null)
elapsed=$(($(date +%s) - start))
check "the script time-out stops a trickling exchange (${elapsed} s)" [ "${out/Error script timeout/}" != "$out" -a "${out/caught/}" = "$out" -a "$elapsed" -le 5 ]

out=$(run "$fields"'Response.Write(attempt(function () { return Whois("beispiel.de"); }))')
check "a server of the query table gets its own line" [ "$(tail -1 "$LOG")" = "127.0.0.6 -T dn,ace -C US-ASCII beispiel.de" ]

out=$(run "$fields"'Response.Write([attempt(function () { return Whois("a.test\r\nx"); }), attempt(function () { return Whois("a b.test"); }),
  attempt(function () { return Whois("a.test\x7f"); }), attempt(function () { return Whois(); }), attempt(function () { return Whois(""); })].join("|"))')
check "names that would add lines are refused" [ "$out" = \
  "Error converting whois argument to string|Error converting whois argument to string|Error converting whois argument to string|Error no argument passed to whois|Error whois argument is empty string" ]
check "refused names never connect" [ ! -s "$LOG" ]

out=$(run 'Whois = 1; Response.Write(typeof Whois + " " + delete this.Whois)')
check "Whois is read-only and permanent" [ "$out" = "function false" ]

check "every run of zorvo exited with 0" [ ! -s "$WORK/exits" ]
[ -s "$WORK/exits" ] && cat "$WORK/exits" >&2
finish
