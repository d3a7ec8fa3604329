#!/bin/bash
# DNS members against dnsmasq serving the test's own records on 127.0.0.1:53
# of a private network namespace whose resolv.conf names it.
source "$(dirname "$0")/frontlib.sh"
source "$(dirname "$0")/netnslib.sh"
netns_require
command -v dnsmasq >/dev/null || { echo "skipped: dnsmasq is not installed"; exit 0; }

netns_create
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "/etc/netns/$NETNS/resolv.conf"

# NS records take their data in wire form: ns1.zorvo.test.
ns_rdata=$(python3 -c 'import sys; print("".join("%02x" % b for b in b"\x03ns1\x05zorvo\x04test\x00"))')
netns_spawn dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 \
  --bind-interfaces --port=53 --pid-file="$WORK/dnsmasq.pid" --local=/zorvo.test/ \
  --host-record=host.zorvo.test,192.0.2.10 --cname=alias.zorvo.test,host.zorvo.test \
  --mx-host=zorvo.test,mail1.zorvo.test,10 --mx-host=zorvo.test,mail2.zorvo.test,20 \
  --txt-record=txt.zorvo.test,"v=spf1 -all","second string" \
  --txt-record=latin.zorvo.test,$'caf\xe9' \
  --dns-rr=zorvo.test,2,"$ns_rdata" \
  --ptr-record=10.2.0.192.in-addr.arpa,host.zorvo.test 2>"$WORK/dnsmasq.err"
DNSMASQ=$SPAWNED

run() {  # run SCRIPT-TEXT: the script's output, inside the namespace
  printf '%s\n' "$1" > "$WORK/s.js"
  netns_exec "$ZORVO" -script "$WORK/s.js" 2>>"$WORK/zorvo.err" || echo "exit $? for $1" >> "$WORK/exits"
}

# The server may still be starting.
for _ in $(seq 50); do
  [ "$(run 'Response.Write(DNS.A("host.zorvo.test"))')" = 192.0.2.10 ] && break
  sleep 0.1
done

out=$(run 'Response.Write([DNS.A("host.zorvo.test"), DNS.A("alias.zorvo.test", DNS.BYPASSCACHE), DNS.A("missing.zorvo.test"), DNS.TXT("host.zorvo.test")].join("|"))')
check "A of a host, of an alias, null for a missing name and for no records" [ "$out" = "192.0.2.10|192.0.2.10||" ]

# dnsmasq answers the exchanger configured last first: the answer's order,
# not the preference's, is the array's.
out=$(run 'var m = DNS.MX("zorvo.test"); Response.Write(m.map(function (r) { return r.Exchanger + " " + r.Preference + " " + typeof r.Preference; }).join(","))')
check "MX in answer order with integer preferences" [ "$out" = "mail2.zorvo.test 20 number,mail1.zorvo.test 10 number" ]

out=$(run 'var t = DNS.TXT("txt.zorvo.test"); Response.Write(t.length + "|" + t.join("|"))')
check "TXT strings are elements of their own" [ "$out" = "2|v=spf1 -all|second string" ]

out=$(run 'Response.Write(DNS.TXT("latin.zorvo.test")[0] === "caf\uFFFD")')
check "TXT bytes that are not UTF-8 become U+FFFD" [ "$out" = "true" ]

out=$(run 'Response.Write(DNS.NS("zorvo.test").join(",") + "|" + DNS.PTR("10.2.0.192.in-addr.arpa").join(","))')
check "NS and PTR give their names" [ "$out" = "ns1.zorvo.test|host.zorvo.test" ]

errors='var out = [];
function tryIt(f) { try { f(); out.push("none"); } catch (e) { out.push(e.message); } }
tryIt(function () { DNS.A(""); });
tryIt(function () { DNS.MX(); });
tryIt(function () { DNS.TXT(null); });
tryIt(function () { DNS.NS(undefined); });
tryIt(function () { DNS.PTR("x", Symbol()); });
Response.Write(out.join("|"));'
out=$(run "$errors")
check "argument errors" [ "$out" = "Error DNS.A received zero length string|Error no argument passed to DNS.MX|Error null passed to DNS.TXT is invalid|Error undefined passed to DNS.NS is invalid|Error DNS.PTR could not convert second argument to integer" ]

out=$(run 'DNS = 1; DNS.BYPASSCACHE = 2; Response.Write(typeof DNS.A + " " + DNS.BYPASSCACHE + " " + delete DNS.BYPASSCACHE + " " + delete this.DNS)')
check "DNS and BYPASSCACHE are read-only and permanent" [ "$out" = "function 1 false false" ]

kill "$DNSMASQ"
wait "$DNSMASQ" 2>/dev/null
out=$(run 'try { DNS.A("host.zorvo.test"); Response.Write("none"); } catch (e) { Response.Write(e.message); }')
check "no server answers: resolving error names the host" [ "$out" = "Error resolving A record for host.zorvo.test" ]

check "every run of zorvo exited with 0" [ ! -s "$WORK/exits" ]
[ -s "$WORK/exits" ] && cat "$WORK/exits" >&2
finish
