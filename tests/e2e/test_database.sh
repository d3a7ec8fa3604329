# Databases from scripts: SQLite through DbConnection and DbCommand, read
# back with the sqlite3 command line; the pool of a worker under -listen;
# the jail, the authorizer and the time-out.
. "$(dirname "$0")/frontlib.sh"

A="$WORK/app"
mkdir -p "$A"
Z=("$ZORVO" -approot "$A")

# run NAME SCRIPT: writes the script as $A/NAME.js and runs it in console mode.
run() {
  printf '%s\n' "$2" > "$A/$1.js"
  TZ=America/New_York "${Z[@]}" -script "$A/$1.js" 2>> "$WORK/console.log"
}
expect() {  # expect WHAT WANTED GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: wanted [$2] got [$3]"; fi
}

# --- the main path ------------------------------------------------------------
got=$(run main 'var c = new DbConnection("sqlite:t.db"); c.Execute("CREATE TABLE t(a INTEGER, d DATETIME, s VARCHAR(20), b BLOB);\nINSERT INTO t(a, d, s) VALUES(?, ?, ?);\n-- end", 5, new Date(2024, 0, 5, 3, 4, 5), true); var k = new DbCommand(); k.Connection = c; k.CommandText = "UPDATE t SET b = ?"; k.Parameters = [{Value: "x\u00ff", Type: "VarBinary"}]; k.Execute(); var r = c.Execute("SELECT a, s FROM t; SELECT count(*) AS n FROM t"); Response.Write(JSON.stringify(r) + JSON.stringify(r.NextRecordset) + " " + r.Columns[0].Type + r.Columns[1].Type + " " + c.ExecuteScalar("SELECT d FROM t").getHours() + " " + c.ExecuteStream("SELECT b FROM t").Size + " " + c.RowsAffected + " " + c.Identity);')
expect "results, types, dates, streams and counts" '[{"a":5,"s":"-1"}][{"n":1}] IntWVarChar 3 2 1 1' "$got"
expect "the file holds what was bound" "integer|2024-01-05 03:04:05|-1|78FF" "$(sqlite3 "$A/t.db" "SELECT typeof(a), d, s, hex(b) FROM t")"

# --- connection strings -------------------------------------------------------
for text in '"sqlite:"' '"odbc:"' '"oledb:"' '"sqlite"' 'null' '""'; do
  got=$(run cs "try { new DbConnection($text); Response.Write('made'); } catch (e) { Response.Write(e.message); }")
  expect "connection string $text" "Error connection string argument not valid" "$got"
done
got=$(run cs 'var c = new DbConnection("SQLITE::MEMORY:"); Response.Write(c.ExecuteScalar("SELECT 1+1"));')
expect "the prefix in capitals selects SQLite" "2" "$got"

# --- bound values as the file stores them -------------------------------------
while IFS='|' read -r value type wanted; do
  rm -f "$A/v.db"
  bind="$value"
  [ -n "$type" ] && bind="[{Value: $value, Type: \"$type\"}]"
  run bind "var c = new DbConnection(\"sqlite:v.db\"); c.Execute(\"CREATE TABLE t(c)\"); var k = new DbCommand(); k.Connection = c; k.CommandText = \"INSERT INTO t VALUES(?)\"; k.Parameters = $bind; k.Execute();" > /dev/null
  expect "binding $value $type" "$wanted" "$(sqlite3 "$A/v.db" "SELECT typeof(c) || '|' || quote(c) FROM t")"
done <<'CASES'
10/2||integer|5
5.5||real|5.5
false||integer|0
true||integer|-1
""|VarBinary|blob|X''
"x"|VarBinary|blob|X'78'
"é"||text|'é'
null||null|NULL
CASES
got=$(run fn 'var c = new DbConnection(); try { c.Execute("SELECT ?", function () {}); } catch (e) { Response.Write(e.message); }')
expect "a function is refused" "Error cannot bind function object parameter" "$got"

# --- declared types, duplicate names, writes after a scalar -------------------
got=$(run types 'var c = new DbConnection(); c.Execute("CREATE TABLE t(a INT, b Integer, c REAL, d MONEY, e BIT, f GUID, g DATE, h BLOB, i VARCHAR(20), j TEXT, k)"); var r = c.Execute("SELECT * FROM t"); var o = []; for (var i = 0; i < r.Columns.length; i++) o.push(r.Columns[i].Type); Response.Write(o.join(",") + " " + r.Columns[0] + " " + r.length);')
expect "declared types give Type" "Int,Int,Double,Currency,Boolean,GUID,Date,VarBinary,WVarChar,WVarChar,WVarChar a 0" "$got"
got=$(run dup 'var c = new DbConnection(); Response.Write(JSON.stringify(c.Execute("SELECT 1 AS a, 2 AS a")));')
expect "of two columns with one name the last wins" '[{"a":2}]' "$got"
rm -f "$A/s.db"
run scalar 'var c = new DbConnection("sqlite:s.db"); c.Execute("CREATE TABLE t(a)"); Response.Write(c.ExecuteScalar("SELECT 1; INSERT INTO t(a) VALUES(9) RETURNING a") + " " + c.ExecuteStream("SELECT x\u0027ab\u0027; INSERT INTO t(a) VALUES(10) RETURNING a").Size);' > "$WORK/scalar.out"
expect "ExecuteScalar and ExecuteStream give the first value" "1 1" "$(cat "$WORK/scalar.out")"
expect "a later INSERT ... RETURNING still runs" "9,10" "$(sqlite3 "$A/s.db" "SELECT group_concat(a) FROM t")"

# --- big bound text survives a collection during the step ----------------------
got=$(run big 'var s = ""; for (var i = 0; i < 100000; i++) s += String.fromCharCode(0x100 + i % 700); var c = new DbConnection(); var r = c.Execute("SELECT ?1 AS v, eval(\u0027var a=[];for(var i=0;i<200000;i++)a.push({x:i});0\u0027) AS e", s); Response.Write(r[0].v === s);')
expect "a 100,000-character text comes back whole" "true" "$got"

# --- closing and changing inside callbacks; finalizers in any order -----------
got=$(run inside 'var c = new DbConnection(); c.Execute("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2); INSERT INTO t VALUES(3)");
var n = 0; c.ExecuteCallback("SELECT a FROM t", function (row) { n++; c.Close(); });
var out = [n];
try { c.Execute("SELECT 1"); } catch (e) { out.push(e.message); }
var d = new DbConnection(); d.Execute("CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
var k = new DbCommand(); k.Connection = d; k.CommandText = "SELECT a FROM t"; var seen = 0;
k.ExecuteCallback(function (row) { seen++; k.CommandText = "SELECT 5 AS a"; });
out.push(seen, k.ExecuteScalar());
k.ExecuteCallback(function (row) { k.Connection = null; });
out.push(String(k.Connection));
var e = new DbConnection(); e.Execute("SELECT eval(\u0027k.Connection = d; k.CommandText = \"SELECT 7\"; 1\u0027)");
out.push(k.ExecuteScalar());
Response.Write(out.join(" "));')
expect "Close, CommandText and Connection inside callbacks wait for the call" "1 Error database connection is closed 2 5 null 7" "$got"
got=$(run many 'var c = new DbConnection(); c.Execute("CREATE TABLE t(b); INSERT INTO t VALUES(x\u0027010203\u0027)");
for (var i = 0; i < 1000; i++) { var k = new DbCommand(); k.Connection = c; k.CommandText = "SELECT b FROM t"; if (i % 2) k.ExecuteStream(); else c.ExecuteStream("SELECT b FROM t"); if (i % 3 == 0) k.Connection = null; }
var junk = []; for (var j = 0; j < 300000; j++) junk.push({j: j}); junk = null;
Response.Write("done");')
expect "1000 unreferenced commands and streams" "done" "$got"

# --- probes ---------------------------------------------------------------------
probe() {  # probe WHAT SQL WANTED
  got=$(run probe "var c = new DbConnection(\"sqlite:p.db\"); try { Response.Write(JSON.stringify(c.Execute(\"$2\"))); } catch (e) { Response.Write(e.message); }")
  expect "$1" "$3" "$got"
}
run view 'var c = new DbConnection("sqlite:p.db"); c.Execute("CREATE VIEW v AS SELECT eval(\u00271\u0027) AS e");' > /dev/null
probe "eval cannot run from a view" "SELECT * FROM v" "Error executing sql: unsafe use of eval()"
probe "no FTS3 tokenizer" "SELECT fts3_tokenizer('simple')" "Error executing sql: not authorized to use function: fts3_tokenizer"
probe "no extension loading" "SELECT load_extension('/nonexistent')" "Error executing sql: not authorized"
probe "regexp in a CHECK constraint" "CREATE TABLE rx(a CHECK (a REGEXP 'x')); INSERT INTO rx VALUES('x'); SELECT count(*) AS n FROM rx" '[{"n":1}]'
got=$(run ro 'var c = new DbConnection("sqlite:p.db"); c.Execute("CREATE TABLE IF NOT EXISTS t(a)"); c.ReadOnly = true; var out = [c.ReadOnly]; try { c.Execute("INSERT INTO t VALUES(1)"); } catch (e) { out.push(e.message); } out.push(c.ExecuteScalar("WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < 3) SELECT sum(i) FROM q"), c.Tables.t.length, c.Tables.t[0].name); Response.Write(out.join("|"));')
expect "read-only refuses writes and allows recursion and Tables" "true|Error executing sql: not authorized|6|1|a" "$got"

OUT="$WORK/outside"
mkdir -p "$OUT"
ln -s / "$A/up"
mkdir -p "$A/sub"
for text in "sqlite:file:$OUT/x.db?vfs=unix" "sqlite:../../x.db" "sqlite:up$OUT/evil.db" "sqlite:/..$OUT/y.db"; do
  run jail "try { new DbConnection(\"$text\").Execute(\"CREATE TABLE z(a)\"); Response.Write(\"opened\"); } catch (e) { Response.Write(e.message); }" > "$WORK/jail.out"
  check "$text is refused" grep -q "^Error opening" "$WORK/jail.out"
done
run attach "var c = new DbConnection(\"sqlite:p.db\"); try { c.Execute(\"ATTACH '$OUT/x.db' AS x; CREATE TABLE x.z(a)\"); } catch (e) {}" > /dev/null
check "nothing was made outside the root" test -z "$(ls -A "$OUT")"
check "no database file above the root" test ! -e "$WORK/x.db"

# --- the time-out stops a statement, uncatchably ----------------------------------
printf '%s\n' 'try { new DbConnection().Execute("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c) SELECT count(*) FROM c") } catch (e) { Response.Write("caught") }' > "$A/slow.js"
start=$(date +%s%N)
env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_TIMEOUT=2 SCRIPT_FILENAME="$A/slow.js" \
  ZORVO_APPROOT="$A" timeout 10 "$ZORVO" > "$WORK/slow.out" 2>/dev/null
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
check "the time-out answers 500" grep -q "^Status: 500 Server Error" "$WORK/slow.out"
expect "the time-out body" "Error script timeout" "$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[d.find(b"\r\n\r\n")+4:].decode())' "$WORK/slow.out")"
check "the time-out comes within 3 seconds ($elapsed ms)" test "$elapsed" -lt 3000

# --- the pool of one worker -------------------------------------------------------
# start_worker [VAR=VALUE...]: a supervisor with one worker; sets SUP and W.
start_worker() {
  PORT=$(free_port)
  env "$@" "$ZORVO" -approot "$A" -listen 127.0.0.1 "$PORT" -children 1 2>> "$WORK/worker.log" &
  SUP=$!
  remember "$SUP"
  wait_port "$PORT"
  W=""
  for _ in $(seq 50); do W=$(children_of "$SUP" | head -1); [ -n "$W" ] && break; sleep 0.1; done
}
stop_worker() { kill -TERM "$SUP"; for _ in $(seq 50); do kill -0 "$SUP" 2>/dev/null || break; sleep 0.1; done; }
request() {  # request NAME SCRIPT
  printf '%s\n' "$2" > "$A/$1.js"
  fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$A/$1.js"
}
open_files() { ls -l "/proc/$W/fd" 2>/dev/null | grep -c "/$1\$"; }

rm -f "$A/p.db"
sqlite3 "$A/p.db" "CREATE TABLE t(a)"
start_worker
request open 'var c = new DbConnection("sqlite:p.db"); c.Execute("SELECT * FROM t"); Application.kept = c; Response.Write("ok");'
expect "a request that opened p.db leaves one descriptor" "1" "$(open_files p.db)"
request nothing 'Response.Write("nothing");'
expect "also after a request that opens nothing" "1" "$(open_files p.db)"
request kept 'try { Application.kept.Execute("SELECT 1"); Response.Write("open"); } catch (e) { Response.Write(e.message); }'
expect "a connection kept on Application is closed in the next request" "Error database connection is closed" "$(cat "$WORK/out")"
sqlite3 "$A/new.db" "CREATE TABLE fresh(a)"
mv "$A/new.db" "$A/p.db"
request tables 'var c = new DbConnection("sqlite:p.db"); var t = c.Tables; var o = []; for (var i = 0; i < t.length; i++) o.push(t[i].TABLE_NAME); Response.Write(o.join(","));'
expect "a replaced file is opened afresh" "fresh" "$(cat "$WORK/out")"
sqlite3 "$A/p.db" "CREATE TABLE t(a)"
request trans 'var c = new DbConnection("sqlite:p.db"); var k = new DbCommand(); k.Connection = c; k.CommandText = "INSERT INTO t VALUES(?)"; k.Parameters = 7; Application.command = k; c.BeginTrans(); k.Execute(); Response.Write("left open");'
start=$(date +%s%N)
timeout 5 sqlite3 "$A/p.db" "INSERT INTO t VALUES(1)"; status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
check "a transaction left open holds no lock after the request ($elapsed ms)" test "$status" = 0 -a "$elapsed" -lt 1000
expect "and was rolled back" "1" "$(sqlite3 "$A/p.db" "SELECT group_concat(a) FROM t")"
request reuse 'try { Application.command.Execute(); Response.Write("ran"); } catch (e) { Response.Write(e.message); }'
expect "its command raises closed in the next request" "Error database connection is closed" "$(cat "$WORK/out")"
stop_worker

start_worker ZORVO_DBPOOLTIMEOUT=2
request open 'new DbConnection("sqlite:p.db").Execute("SELECT 1"); Response.Write("ok");'
expect "with a pool time-out the entry stays at first" "1" "$(open_files p.db)"
sleep 3
request nothing 'Response.Write("nothing");'
expect "and is closed after 3 idle seconds and one request" "0" "$(open_files p.db)"
stop_worker

start_worker ZORVO_DBPOOLMAXCOUNT=2
request three 'new DbConnection("sqlite:a.db"); new DbConnection("sqlite:b.db"); new DbConnection("sqlite:c.db"); Response.Write("ok");'
expect "with a maximum of 2 the oldest goes" "0 1 1" "$(open_files a.db) $(open_files b.db) $(open_files c.db)"
stop_worker

finish
