# Databases over ODBC: DbConnection and DbCommand against a throw-away
# PostgreSQL cluster (psqlODBC) and a SQLite file (SQLite ODBC), checked
# with psql and sqlite3; connect errors without passwords, transactions,
# the end of a request inside a transaction, and the time-out.
. "$(dirname "$0")/frontlib.sh"
. "$(dirname "$0")/pglib.sh"
A="$WORK/app"
mkdir -p "$A"
odbc_drivers
start_cluster pg-test-pw "-c log_connections=on"
q() { psql -X -h 127.0.0.1 -p "$PGPORT" -U postgres -d postgres -Atc "$1" 2>&1; }

PGDSN="odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PGPORT;Database=postgres;UID=postgres;PWD=pg-test-pw"
SQDSN="odbc:Driver={SQLite3};Database=$WORK/s.db"

# run NAME SCRIPT: writes the script as $A/NAME.js and runs it in console mode.
run() {
  printf '%s\n' "$2" > "$A/$1.js"
  # Without the password psql takes from the environment, which libpq would
  # take too.
  env -u PGPASSWORD TZ=America/New_York "$ZORVO" -approot "$A" -script "$A/$1.js" 2>> "$WORK/console.log"
}
expect() {  # expect WHAT WANTED GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: wanted [$2] got [$3]"; fi
}

# --- one table of types and values against both drivers ---------------------------
q "CREATE TABLE v(id int, s text, d timestamp, n bigint, b bytea)" > /dev/null
sqlite3 "$WORK/s.db" "CREATE TABLE v(id INTEGER, s TEXT, d DATETIME, n BIGINT, b BLOB)"
sqlite3 "$WORK/s.db" "INSERT INTO v VALUES(1, 'x', '2024-03-05 14:07:09', 5000000000, randomblob(1024))"
q "INSERT INTO v VALUES(1, 'x', timestamp '2024-03-05 14:07:09', 5000000000, decode(repeat('ab', 512), 'escape'))" > /dev/null
for dsn in "$PGDSN" "$SQDSN"; do
  name=${dsn%%\}*}; name=${name#*\{}
  got=$(run values "var c = new DbConnection(\"$dsn\");
var r = c.Execute(\"SELECT d, n, b FROM v WHERE id = 1\")[0];
c.Execute(\"INSERT INTO v(id, s, d) VALUES(?, ?, ?)\", 2, \"Grüße, ☃\", r.d);
var back = c.Execute(\"SELECT s, d FROM v WHERE id = 2 AND s = ?\", \"Grüße, ☃\");
var u = c.Execute(\"UPDATE v SET s = 'y' WHERE id = 99\");
Response.Write([r.d.getHours(), r.n, r.b.length, back.length, back[0].s, back[0].d.getTime() === r.d.getTime(), String(u), c.RowsAffected].join(\"|\"));")
  expect "$name: date hours, BIGINT, blob, text round trip, an UPDATE that changes nothing" \
    "14|5000000000|1024|1|Grüße, ☃|true|null|0" "$got"
done
expect "PostgreSQL stores the text and the date unchanged" "Grüße, ☃|2024-03-05 14:07:09" "$(q "SELECT s || '|' || d FROM v WHERE id = 2")"
# The SQLite driver writes the fraction of a second too.
expect "SQLite stores the text and the date unchanged" "Grüße, ☃|2024-03-05 14:07:09" \
  "$(sqlite3 "$WORK/s.db" "SELECT s || '|' || datetime(d) FROM v WHERE id = 2")"

# --- results: two result sets, long text, types, streams, callbacks --------------
got=$(run results "var c = new DbConnection(\"$PGDSN\");
var r = c.Execute(\"SELECT 1 AS a; SELECT repeat('x',20000) AS t, 2 AS b\");
var t = r.NextRecordset[0].t;
var s = c.ExecuteStream(\"SELECT decode(repeat('ab',150),'escape')\");
var out = [JSON.stringify(r), t.length, t.indexOf('\\\\0'), /^x*\$/.test(t), r.NextRecordset[0].b, s.Size, s.Position];
s.Close();
var x = c.Execute(\"SELECT 1::real AS r, 2::smallint AS i, 'a'::varchar(4) AS v, 1.5::numeric(10,2) AS m, 3\");
var types = []; for (var i = 0; i < x.Columns.length; i++) types.push(x.Columns[i].Name + ':' + x.Columns[i].Type);
out.push(types.join(','), JSON.stringify(x[0]));
out.push(c.ExecuteScalar(\"UPDATE v SET s = s WHERE false; SELECT 'first'\"), String(c.ExecuteScalar(\"SELECT NULL::int\")));
Response.Write(out.join(' '));")
expect "result sets, long text, stream, column types and scalars" \
  '[{"a":1}] 20000 -1 true 2 300 0 r:Double,i:SmallInt,v:WVarChar,m:Decimal,?column?:Int {"r":1,"i":2,"v":"a","m":1.5,"?column?":3} first null' "$got"

got=$(run callback "var c = new DbConnection(\"$PGDSN\"); var seen = [];
c.ExecuteCallback(\"SELECT 1 AS a UNION SELECT 2 ORDER BY 1; UPDATE v SET s = s WHERE false; SELECT 3 AS a UNION SELECT 4 ORDER BY 1\", function (row, i, n) { seen.push(row.a + '/' + i + '/' + n); });
var first = [];
c.ExecuteCallback(\"SELECT 1 AS a UNION SELECT 2 ORDER BY 1; SELECT 3 AS a UNION SELECT 4 ORDER BY 1\", function (row) { first.push(row.a); return false; });
var k = new DbCommand(); k.Connection = c; k.CommandText = \"SELECT ? AS a\"; k.Parameters = [5];
var ks = []; k.ExecuteCallback(function (row) { ks.push(row.a); });
Response.Write(seen.join(',') + ' ' + first.join(',') + ' ' + ks.join(','));")
expect "callbacks see every row, count every result, and stop a result on false" "1/0/0,2/1/0,3/0/2,4/1/2 1,3 5" "$got"

got=$(run openstream "var c = new DbConnection(\"$PGDSN\"); var k = new DbCommand(); k.Connection = c;
k.CommandText = \"SELECT decode('abc','escape')\"; var s = k.ExecuteStream(); var out = [s.Size];
try { k.Execute(); } catch (e) { out.push(e.message); }
s.Close(); out.push(s.Size, k.ExecuteScalar().length);
var s2 = k.ExecuteStream(); c.Close(); out.push(s2.Size);
try { k.Execute(); } catch (e) { out.push(e.message); }
var d = new DbConnection(\"$PGDSN\"); var ds = d.ExecuteStream(\"SELECT decode('ab','escape')\"); var dt = new DbConnection(\"$PGDSN\").ExecuteStream(\"SELECT decode('ab','escape')\");
out.push(ds.Size); d.Close(); out.push(ds.Size, ds.Position); ds.Close(); out.push(dt.Position);
Response.Write(out.join('|'));")
expect "a command's open stream, and streams after their connection closed" \
  "3|Error DbCommand has an open DbStream - close the stream before using the command again|-1|3|-1|Error database connection is closed|2|-1|-1|0" "$got"

got=$(run edges "var c = new DbConnection(\"$PGDSN\"); var o = [String(c.ExecuteStream(\"SELECT NULL::bytea\"))];
var r = c.Execute(\"SELECT 1 AS a, repeat('y', 9000) AS t, 5 AS n, NULL::text AS z, '' AS e\");
o.push(r[0].a, r[0].t.length, r[0].n, String(r[0].z), '[' + r[0].e + ']', String(c.ExecuteScalar(\"SELECT 1 WHERE false\")));
var k = new DbCommand(); k.Connection = c;
try { k.Execute(); } catch (e) { o.push(e.message); }
k.CommandText = \"SELEC 1\";
try { k.Execute(); } catch (e) { o.push(e.message.split(' at ')[0]); }
try { c.Execute(''); } catch (e) { o.push(e.message); }
Response.Write(o.join('|'));")
expect "a NULL stream, columns after a long one, an empty scalar, command errors" \
  "null|1|9000|5|null|[]|null|Error no command text specified|Error executing SQL: ERROR: syntax error|Error statement argument invalid" "$got"

# --- commands with typed parameters -----------------------------------------------
q "CREATE TABLE p(id int, f boolean, m numeric(20,4), n bigint, d timestamp, b bytea, g text)" > /dev/null
got=$(run typed "var c = new DbConnection(\"$PGDSN\"); var k = new DbCommand(); k.Connection = c;
k.CommandText = \"INSERT INTO p(id, f, m, n, d, b, g) VALUES(?, ?, ?, ?, ?, ?, ?)\";
k.Parameters = [1, {Value: true, Type: 'Boolean'}, {Value: 1.5, Type: 'Currency'}, {Value: 5000000000, Type: 'BigInt'},
  {Value: new Date(2024, 2, 5, 14, 7, 9), Type: 'Date'}, {Value: 'a\\u00ffb', Type: 'VarBinary'}, {Value: 42, Type: 'VarChar'}];
k.Execute(); var out = [c.RowsAffected];
k.Parameters = [{Value: 1, Type: 'Foo'}];
try { k.Execute(); } catch (e) { out.push(e.message); }
k.Parameters = [2, {Value: 'x', Type: 'Date'}];
try { k.Execute(); } catch (e) { out.push(e.message); }
try { c.Execute('SELECT ?', function () {}); } catch (e) { out.push(e.message); }
Response.Write(out.join('|'));")
expect "typed parameters: counts and refusals" \
  "1|Error binding parameter 0 invalid type Foo|Error converting parameter 1 to date|Error could not bind function object to parameter 1" "$got"
expect "psql sees Boolean, Currency, BigInt, Date, VarBinary and VarChar as bound" \
  "t|1.5000|5000000000|2024-03-05 14:07:09|\\x61ff62|42" "$(q "SELECT CASE WHEN f THEN 't' END || '|' || m || '|' || n || '|' || d || '|' || b || '|' || g FROM p WHERE id = 1")"

# --- connect errors leave every password out --------------------------------------
for pw in 'PWD=s3cr;' 'pwd = s3cr' 'PWD={s3;cr}' 'Password=s3cr'; do
  got=$(run pw "try { new DbConnection(\"odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PGPORT;UID=postgres;$pw\"); } catch (e) { Response.Write(e.message); }")
  case "$got" in
    *s3*) fail "connect error with $pw shows the password: $got" ;;
    "Error connecting to ODBC data source \""*"connection to server"*) pass "connect error with $pw: driver message, no password" ;;
    *) fail "connect error with $pw: $got" ;;
  esac
done
got=$(run nodriver 'try { new DbConnection("odbc:Driver={Nope};X=1"); } catch (e) { Response.Write(e.message.split(" (")[0]); }')
expect "an unknown driver" 'Error connecting to ODBC data source "Driver={Nope};X=1"' "$got"

# --- transactions, identity, the catalogue ---------------------------------------
q "CREATE TABLE dc(id int PRIMARY KEY, ref int REFERENCES dc(id) DEFERRABLE INITIALLY DEFERRED); CREATE TABLE a_b(x int); CREATE TABLE axb(y int, z int)" > /dev/null
got=$(run trans "var c = new DbConnection(\"$PGDSN\"); var out = [];
c.BeginTrans(); c.Execute('INSERT INTO dc VALUES(1, 99)');
try { c.CommitTrans(); out.push('committed'); } catch (e) { out.push(e.message.split(':')[0]); }
c.Execute('INSERT INTO dc VALUES(2, NULL)');
c.BeginTrans(); c.Execute('INSERT INTO dc VALUES(3, NULL)'); c.RollbackTrans();
try { c.Identity; } catch (e) { out.push(/^Error executing sql .*scope_identity/.test(e.message)); }
var cols = c.Tables.a_b; var names = []; for (var i = 0; i < cols.length; i++) names.push(cols[i].COLUMN_NAME);
out.push(names.join(','));
Response.Write(out.join('|'));")
expect "a failed commit raises, identity, Tables.a_b" "Error committing ODBC transaction|true|x" "$got"
expect "the row of the failed commit is absent, auto-commit is back" "2" "$(q "SELECT string_agg(id::text, ',') FROM dc")"

# --- the time-out cancels the statement --------------------------------------------
printf '%s\n' "var c = new DbConnection(\"$PGDSN\"); try { c.Execute(\"SELECT pg_sleep(30)\") } catch (e) { Response.Write(\"caught\") }" > "$A/slow.js"
start=$(date +%s%N)
env -i PATH="$PATH" ODBCSYSINI="$ODBCSYSINI" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_TIMEOUT=2 \
  SCRIPT_FILENAME="$A/slow.js" ZORVO_APPROOT="$A" timeout 20 "$ZORVO" > "$WORK/slow.out" 2>/dev/null
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
check "the time-out answers 500" grep -q "^Status: 500 Server Error" "$WORK/slow.out"
expect "the time-out body" "Error script timeout" "$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[d.find(b"\r\n\r\n")+4:].decode())' "$WORK/slow.out")"
check "the time-out comes within 4 seconds ($elapsed ms)" test "$elapsed" -lt 4000
expect "no pg_sleep is left running" "0" "$(q "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' AND pid <> pg_backend_pid()")"

# --- the template data provider against the cluster ------------------------------
probe="$(dirname "$ZORVO")/template_test_templatedataproviderodbc"
if [ -x "$probe" ]; then
  before=$(grep -c "connection authorized" "$PG/log")
  ZORVO_TEST_PGDSN="${PGDSN#odbc:}" "$probe" --gtest_filter='OdbcProviderPg.*' > "$WORK/provider.log" 2>&1
  if grep -q "^\[  PASSED  \] 1 test" "$WORK/provider.log"; then pass "the template provider reads PostgreSQL values"
  else fail "the template provider reads PostgreSQL values"; cat "$WORK/provider.log" >&2; fi
  expect "two frames open two connections; a third takes the first again" "2" \
    "$(( $(grep -c "connection authorized" "$PG/log") - before ))"
else
  fail "no template provider test binary beside $ZORVO"
fi

# --- TemplateEngine over an ODBC connection string ----------------------------------
# Every row is fetched whatever the loop asks, count() is empty, NUMERIC of
# scale 0 renders its value, and a timestamp keeps its clock time under a
# zone far from UTC.
sqlite3 "$WORK/tpl.db" "CREATE TABLE items(id INTEGER, n NUMERIC(10,0), made DATETIME);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 20)
INSERT INTO items SELECT i, 5, '2024-01-05 03:04:05' FROM c;"
printf 'items:\nSELECT id FROM items ORDER BY id\none:\nSELECT n, made FROM items WHERE id = 1\n' > "$A/tsq.sql"
printf 'items:\nSELECT g AS id FROM generate_series(1, 20) AS g\none:\nSELECT 5::numeric(10,0) AS n, timestamp %s AS made\n' \
  "'2024-01-05 03:04:05'" > "$A/tpg.sql"
printf '{for items count=5}{items.id},{/for}|{count(items)}|{for one}{one.n}|{one.made}{/for}' > "$A/todbc.html"
want="$(seq -s, 1 20),||5|5th Jan, 2024 3:04:05 AM"
for pair in "tsq:odbc:Driver={SQLite3};Database=$WORK/tpl.db" "tpg:${PGDSN#odbc:}"; do
  data=${pair%%:*}; dsn=${pair#*:}
  printf '%s\n' "var t = new TemplateEngine(); t.QueryString = 'BOM=off'; t.DataSource = \"$dsn\"; t.AddData('$data.sql'); t.Input = 'todbc.html'; Response.Write(t.ExecuteToString());" > "$A/$data.js"
  got=$(env -u PGPASSWORD TZ=Australia/Sydney "$ZORVO" -approot "$A" -script "$A/$data.js" 2>> "$WORK/console.log")
  expect "TemplateEngine DataSource $(printf '%.20s' "$dsn"): all rows, no count, NUMERIC 5, the date" "$want" "$got"
done

# --- the end of a request inside a transaction ------------------------------------
PORT=$(free_port)
env ODBCSYSINI="$ODBCSYSINI" "$ZORVO" -approot "$A" -listen 127.0.0.1 "$PORT" -children 1 2>> "$WORK/worker.log" &
SUP=$!
remember "$SUP"
wait_port "$PORT"
request() {  # request NAME SCRIPT
  printf '%s\n' "$2" > "$A/$1.js"
  fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$A/$1.js"
}
request open "var c = new DbConnection(\"$PGDSN\"); var k = new DbCommand(); k.Connection = c; k.CommandText = 'SELECT 1'; c.BeginTrans(); c.Execute(\"UPDATE dc SET ref = NULL WHERE id = 2\"); Application.kept = c; Application.command = k; Response.Write('left open');"
expect "a request leaves a transaction open" "left open" "$(cat "$WORK/out")"
expect "its row is not locked afterwards" "UPDATE 1" "$(q "SET lock_timeout = '1s'; UPDATE dc SET ref = NULL WHERE id = 2" | tail -1)"
request kept "var o = []; try { Application.kept.Execute('SELECT 1'); o.push('open'); } catch (e) { o.push(e.message); } try { Application.command.Execute(); } catch (e) { o.push(e.message); } Response.Write(o.join('|'));"
expect "a kept connection and its command are closed in the next request" \
  "Error database connection is closed|Error database connection is closed" "$(cat "$WORK/out")"
kill -TERM "$SUP"

finish
