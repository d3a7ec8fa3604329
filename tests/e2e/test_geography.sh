#!/bin/bash
# Geography against Debian's Country database and a City database made by
# geoip-generator from the test's own blocks and locations.
source "$(dirname "$0")/frontlib.sh"

COUNTRY_DB=/usr/share/GeoIP/GeoIP.dat
GENERATOR=/usr/lib/geoip/geoip-generator

run() {  # run SCRIPT-TEXT [VAR=value...]: output to stdout, log lines to $WORK/err
  local script=$1
  shift
  printf '%s\n' "$script" > "$WORK/s.js"
  env -u ZORVO_GEOIPDB "$@" "$ZORVO" -script "$WORK/s.js" 2>"$WORK/err" || echo "exit $? for $script" >> "$WORK/exits"
}

all_members='var out = [];
function tryIt(f) { try { out.push(String(f())); } catch (e) { out.push(e.message); } }
tryIt(function () { return Geography.CountryFromIP("8.8.8.8"); });
tryIt(function () { return Geography.ResolveFromIP("8.8.8.8"); });
tryIt(function () { return Geography.RangeFromIP("8.8.8.8"); });
Response.Write(out.join("|"));'
none="Error unable to find GeoIP Database"

out=$(run "$all_members")
check "without ZORVO_GEOIPDB every member raises" [ "$out" = "$none|$none|$none" ]
out=$(run "$all_members" ZORVO_GEOIPDB="$WORK/missing.dat")
check "a missing database file: the same error" [ "$out" = "$none|$none|$none" ]
check "a missing database file is logged" grep -q "Could not open the GeoIP database $WORK/missing.dat" "$WORK/err"

if [ -r "$COUNTRY_DB" ]; then
  expected=$(geoiplookup -f "$COUNTRY_DB" 8.8.8.8 | sed -n 's/^GeoIP Country Edition: \([A-Z0-9][A-Z0-9]\),.*/\1/p')
  out=$(run 'var r = Geography.RangeFromIP("8.8.8.8");
function n(t) { return t.split(".").reduce(function (a, b) { return a * 256 + Number(b); }, 0); }
var me = n("8.8.8.8");
Response.Write([Geography.CountryFromIP("8.8.8.8"), n(r.Start) <= me && me <= n(r.End),
  Geography.ResolveFromIP("8.8.8.8"), Geography.CountryFromIP("not-an-ip"), Geography.ResolveFromIP("not-an-ip"),
  Geography.RangeFromIP("not-an-ip"), Geography.CountryFromIP("10.1.2.3")].join("|"));' ZORVO_GEOIPDB="$COUNTRY_DB")
  check "Country edition: country of 8.8.8.8 as geoiplookup ($expected), enclosing range, null elsewhere" \
    [ "$out" = "$expected|true|||||" ]
  check "Country edition: standard error holds only the one start-up line" \
    [ "$(wc -l < "$WORK/err")" = 1 -a "$(grep -c 'is a Country edition' "$WORK/err")" = 1 ]
else
  echo "skipped: $COUNTRY_DB is not installed"
fi

if [ -x "$GENERATOR" ]; then
  # The generator never finds the location that comes first, so a dummy
  # location with a block of its own leads.
  cat > "$WORK/locations.csv" <<'CSV'
Copyright (c) zorvo tests
locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode
1,US,CA,Dummy,00000,1,1,,
2,FR,A8,Paris,75001,48.8667,2.3333,,
3,DE,16,Berlin,10115,52.5167,13.4,,
CSV
  cat > "$WORK/blocks.csv" <<'CSV'
Copyright (c) zorvo tests
startIpNum,endIpNum,locId
"33554432","33554687","1"
"16777216","16777471","2"
"3221225984","3221226239","3"
CSV
  "$GENERATOR" -t GEOIP_CITY_EDITION_REV1 -l "$WORK/locations.csv" -o "$WORK/city.dat" "$WORK/blocks.csv"
  out=$(run 'var r = Geography.ResolveFromIP("192.0.2.9");
var keys = Object.keys(r);
Response.Write(keys.join(",") + "|" + keys.slice(0, 6).map(function (k) { return r[k]; }).join(",") + "|" +
  Math.round(r.Longitude * 100) + "," + Math.round(r.Latitude * 100) + "|" + Geography.CountryFromIP("1.0.0.7") + "|" +
  Geography.ResolveFromIP("10.0.0.1") + "|" + Geography.CountryFromIP("10.0.0.1") + "|" + JSON.stringify(Geography.RangeFromIP("192.0.2.9")));' \
    ZORVO_GEOIPDB="$WORK/city.dat")
  check "City edition: the record's fields, null for a private address" [ "$out" = \
    "CountryCode,CountryCode3,Region,City,ContinentCode,PostalCode,Longitude,Latitude|DE,DEU,16,Berlin,EU,10115|1340,5252|FR|null|null|{\"Start\":\"192.0.2.0\",\"End\":\"192.0.2.255\"}" ]
  check "City edition: nothing on standard error" [ ! -s "$WORK/err" ]
else
  echo "skipped: geoip-generator (geoip-bin) is not installed"
fi

db=${COUNTRY_DB}
[ -r "$db" ] || db="$WORK/city.dat"
out=$(run 'var out = [];
function tryIt(f) { try { out.push(String(f())); } catch (e) { out.push(e.message); } }
tryIt(function () { return Geography.CountryFromIP(); });
tryIt(function () { return Geography.CountryFromIP(""); });
tryIt(function () { return Geography.RangeFromIP("\u0661.2.3.4"); });
tryIt(function () { return Geography.ResolveFromIP({toString: function () { throw 1; }}); });
Response.Write(out.join("|"));' ZORVO_GEOIPDB="$db")
check "argument errors" [ "$out" = "Error must supply IP Address argument|Error invalid IP Address argument in CountryCode lookup|Error invalid IP Address argument in CountryCode lookup|Error converting IP Address argument to string value" ]

check "every run of zorvo exited with 0" [ ! -s "$WORK/exits" ]
[ -s "$WORK/exits" ] && cat "$WORK/exits" >&2
finish
