# "oledb:" connections through the MSDASQL bridge against a throw-away
# PostgreSQL cluster (psqlODBC) and a SQLite file (SQLite ODBC): statements,
# counts, one result set, the tables schema, types and parameters, the
# members that stop the script, provider errors and passwords, and data
# sources kept across the requests of a FastCGI worker.
. "$(dirname "$0")/frontlib.sh"
. "$(dirname "$0")/pglib.sh"
A="$WORK/app"
mkdir -p "$A"
odbc_drivers
start_cluster pg-admin-pw
q() { psql -X -h 127.0.0.1 -p "$PGPORT" -U postgres -d "${2:-t}" -Atc "$1" 2>&1; }
q "CREATE ROLE u LOGIN PASSWORD 'p'" postgres > /dev/null
q "CREATE DATABASE t OWNER u" postgres > /dev/null
q "CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2), (3); ALTER TABLE t OWNER TO u" > /dev/null

PGOLEDB="oledb:Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PGPORT;Database=t;Uid=u;Pwd=p;BoolsAsChar=0\""
SQOLEDB="oledb:Provider=MSDASQL.1;Extended Properties='Driver={SQLite3};Database=$WORK/s.db'"

# run NAME SCRIPT: the script as $A/NAME.js in console mode; the connection
# string is there as the variable cs.
run() {
  printf 'var cs = %s;\n%s\n' "$(printf '%s' "$PGOLEDB" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" "$2" > "$A/$1.js"
  env -u PGPASSWORD TZ=America/New_York "$ZORVO" -approot "$A" -script "$A/$1.js" 2>> "$WORK/console.log"
}
expect() {  # expect WHAT WANTED GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: wanted [$2] got [$3]"; fi
}

# --- statements, counts, one result set, the schema --------------------------------
got=$(run basics "var c = new DbConnection(cs); var o = [];
o.push(String(c.Execute('UPDATE t SET a = a')), c.RowsAffected);
var r = c.Execute('SELECT 1 AS a; SELECT 2 AS b');
o.push(r.length, r[0].a, 'NextRecordset' in r, JSON.stringify(r), c.ExecuteScalar('SELECT 42'));
var tables = c.Tables, names = [];
for (var i = 0; i < tables.length; i++) names.push(tables[i].TABLE_NAME + ':' + tables[i].TABLE_TYPE);
c.Execute('CREATE TABLE later(x int)');
var again = c.Tables, after = [];
for (var i = 0; i < again.length; i++) after.push(again[i].TABLE_NAME);
o.push(names.join(','), after.sort().join(','), String(again[0].TABLE_GUID), String(again[0].DATE_CREATED));
Response.Write(o.join('|'));")
expect "UPDATE counts, one result set of a batch, a scalar, tables read afresh" \
  'undefined|3|1|1|false|{"0":{"a":1}}|42|t:TABLE|later,t|null|null' "$got"

got=$(run batch "var c = new DbConnection(cs); var r = c.Execute('UPDATE t SET a = a; SELECT 5 AS f');
var n = c.RowsAffected; c.Execute('SELECT a FROM t'); Response.Write(r[0].f + ' ' + n + ' ' + c.RowsAffected);")
expect "a batch counts the changes before its result set; a result set alone counts nothing" "5 3 -1" "$got"

got=$(run two "var c = new DbConnection(cs); var d = new DbConnection(cs); d.Close();
Response.Write(c.ExecuteScalar('SELECT 1'));")
expect "closing the second of two connections leaves the first working" "1" "$got"

got=$(run braces "var c = new DbConnection(cs); try { c.Execute('SELECT 1 FROM \"no{such}t\"'); } catch (e) { Response.Write(e.message); }")
case "$got" in
  *'"no{such}t"'*) pass "a provider error with braces shows them unchanged" ;;
  *) fail "a provider error with braces: $got" ;;
esac

got=$(run letters "var c = new DbConnection(cs); try { c.Execute('SELECT 1 FROM pp_upper'); } catch (e) { Response.Write(e.message); }")
case "$got" in
  *'"pp_upper"'*) pass "an error text keeps the letters of a short password" ;;
  *) fail "an error text with the letters of a short password: $got" ;;
esac

# --- types and values ------------------------------------------------------------------
q "CREATE TABLE ty(i int, s smallint, b bigint, r real, d double precision, n numeric(10,3), f boolean,
  c char(3), v varchar(10), x text, y bytea, g uuid, dd date, tt time, ts timestamp); ALTER TABLE ty OWNER TO u;
  INSERT INTO ty VALUES (-7, 3, 5000000000, 1.5, 0.25, 12.345, true, 'ab', 'vé', 'long', '\\x00ff',
  'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-03-05', '14:07:09', '2024-03-05 14:07:09')" > /dev/null
got=$(run types "var c = new DbConnection(cs); var r = c.Execute('SELECT * FROM ty'); var t = [], v = [];
for (var i = 0; i < r.Columns.length; i++) t.push(r.Columns[i].Name + ':' + r.Columns[i].Type);
var row = r[0];
v.push(row.i, row.s, row.b, row.r, row.d, row.n, row.f, '[' + row.c + ']', row.v, row.x, String(row.y), row.g,
  row.dd.getFullYear() + '-' + row.dd.getMonth() + '-' + row.dd.getDate() + ' ' + row.dd.getHours(),
  row.tt.getHours() + ':' + row.tt.getMinutes() + ':' + row.tt.getSeconds(),
  row.ts.getHours() + ':' + row.ts.getMinutes() + ' ' + row.ts.getTimezoneOffset());
Response.Write(t.join(',') + ' ' + v.join('|'));")
expect "column types and values as the bridge reports them" \
  "i:Int,s:SmallInt,b:BigInt,r:Single,d:Double,n:Decimal,f:Boolean,c:WChar,v:WVarChar,x:LongWVarChar,y:LongVarBinary,g:GUID,dd:Date,tt:Date,ts:Date -7|3|5000000000|1.5|0.25|12.345|true|[ab ]|vé|long|null|{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}|2024-2-5 0|14:7:9|14:7 300" "$got"

q "CREATE TABLE pa(id int, f boolean, r double precision, i int, s text, z text, d timestamp); ALTER TABLE pa OWNER TO u" > /dev/null
got=$(run params "var c = new DbConnection(cs);
c.Execute('INSERT INTO pa VALUES(?, ?, ?, ?, ?, ?, ?)', 1, true, 1.5, 7, 'Grüße, ☃', null, new Date(2024, 2, 5, 14, 7, 9));
Response.Write(c.RowsAffected + ' ' + c.ExecuteScalar('SELECT s FROM pa WHERE i = ? AND f = ?', 7, true));")
expect "parameters insert and select" "1 Grüße, ☃" "$got"
expect "psql sees the parameters as bound" "true|1.5|7|Grüße, ☃|null|2024-03-05 14:07:09" \
  "$(q "SELECT f || '|' || r || '|' || i || '|' || s || '|' || coalesce(z, 'null') || '|' || d FROM pa WHERE id = 1")"

# An uploaded file binds as its bytes.
q "CREATE TABLE up(name text, b bytea); ALTER TABLE up OWNER TO u" > /dev/null
printf 'var cs = %s;\n%s\n' "$(printf '%s' "$PGOLEDB" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" \
  "var c = new DbConnection(cs); var f = Request.Form.f; c.Execute('INSERT INTO up VALUES(?, ?)', f.FileName, f); Response.Write(c.RowsAffected);" > "$A/upload.js"
printf -- '--xyz\r\nContent-Disposition: form-data; name="f"; filename="a.bin"\r\n\r\n\x00\x01\xffAB\r\n--xyz--\r\n' > "$WORK/upload.body"
env -i PATH="$PATH" ODBCSYSINI="$ODBCSYSINI" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST \
  CONTENT_TYPE='multipart/form-data; boundary=xyz' CONTENT_LENGTH="$(stat -c %s "$WORK/upload.body")" \
  SCRIPT_FILENAME="$A/upload.js" ZORVO_APPROOT="$A" "$ZORVO" < "$WORK/upload.body" > "$WORK/upload.out" 2> "$WORK/upload.err"
expect "an uploaded file is stored as its bytes" "a.bin|0001ff4142" "$(q "SELECT name || '|' || encode(b, 'hex') FROM up")"

got=$(run sqlite "var c = new DbConnection(\"$SQOLEDB\"); c.Execute('CREATE TABLE q(a INTEGER, b TEXT)');
c.Execute('INSERT INTO q VALUES(?, ?)', 5, 'x'); c.Execute('INSERT INTO q VALUES(?, ?)', 6, 'y');
var r = c.Execute('SELECT a, b FROM q ORDER BY a'); var t = c.Tables;
Response.Write([r.length, r[1].a, r[1].b, c.ExecuteScalar('SELECT count(*) FROM q'), t[0].TABLE_NAME, t[0].TABLE_TYPE].join('|'));")
expect "the SQLite ODBC driver through the same provider" "2|6|y|2|q|TABLE" "$got"

# --- errors: providers the build lacks, passwords -----------------------------------------
got=$(run noprovider "Application.ExceptionHandler = function (e) { Response.Write(e.Message + '|' + e.ErrorNumber); };
new DbConnection('oledb:Provider=SQLOLEDB;Data Source=x');")
expect "a provider the build lacks" "Error calling GetDataSource|-2147221164" "$got"

: > "$WORK/console.log"
SECRET='Xq7wrongZ9'
got=$(run wrongpw "try { new DbConnection('oledb:Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PGPORT;Database=t;Uid=u;Pwd=$SECRET\"'); } catch (e) { Response.Write(e.message + '|' + e.number); }
try { new DbConnection('oledb:Provider=MSDASQL;Data Source=nodsn;User ID=u;Password=$SECRET'); } catch (e) { Response.Write('|' + e.message); }")
case "$got" in
  *Xq7*|*wrong*|*Z9*) fail "a wrong password shows in the error: $got" ;;
  "Error initializing DataSource"*"|Error initializing DataSource") pass "a wrong password: the step's error, no password" ;;
  *) fail "a wrong password: $got" ;;
esac
check "the log has the driver's reason" grep -q "password authentication failed" "$WORK/console.log"
if grep -q -e "$SECRET" -e "Xq7" "$WORK/console.log"; then fail "the log shows the password"; else pass "the log shows no password"; fi

# --- members that stop the script, as CGI ---------------------------------------------------
for member in "c.BeginTrans()" "var x = c.Identity" "var x = c.ReadOnly" "c.ExecuteStream('SELECT 1')"; do
  name=${member#*c.}; name=${name%%(*}
  run_cgi_script="var c = new DbConnection(cs); Response.Write('a'); try { $member; } catch (e) { Response.Write('caught'); } Response.Write('b');"
  printf 'var cs = %s;\n%s\n' "$(printf '%s' "$PGOLEDB" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" "$run_cgi_script" > "$A/stop.js"
  env -i PATH="$PATH" ODBCSYSINI="$ODBCSYSINI" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET \
    SCRIPT_FILENAME="$A/stop.js" ZORVO_APPROOT="$A" "$ZORVO" > "$WORK/stop.out" 2> "$WORK/stop.err"
  body=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[d.find(b"\r\n\r\n")+4:].decode(), end="")' "$WORK/stop.out")
  if grep -q "^Status: 5" "$WORK/stop.out"; then fail "$name: not a 200 answer: $(head -1 "$WORK/stop.out")"; else pass "$name: a 200 answer"; fi
  expect "$name ends the script where it stands" "a" "$body"
  check "$name is named in the log" grep -q "OLE DB member $name is not supported Prio(1)" "$WORK/stop.err"
done

# --- the time-out cancels the statement ------------------------------------------------
printf 'var cs = %s;\n%s\n' "$(printf '%s' "$PGOLEDB" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" \
  "var c = new DbConnection(cs); try { c.Execute('SELECT pg_sleep(30)'); } catch (e) { Response.Write('caught'); }" > "$A/slow.js"
start=$(date +%s%N)
env -i PATH="$PATH" ODBCSYSINI="$ODBCSYSINI" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_TIMEOUT=2 \
  SCRIPT_FILENAME="$A/slow.js" ZORVO_APPROOT="$A" timeout 20 "$ZORVO" > "$WORK/slow.out" 2>/dev/null
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
check "the time-out answers 500" grep -q "^Status: 500 Server Error" "$WORK/slow.out"
expect "the time-out body, not caught" "Error script timeout" \
  "$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[d.find(b"\r\n\r\n")+4:].decode())' "$WORK/slow.out")"
check "the time-out comes within 4 seconds ($elapsed ms)" test "$elapsed" -lt 4000

# --- a FastCGI worker keeps data sources across requests ------------------------------------
PORT=$(free_port)
env ODBCSYSINI="$ODBCSYSINI" "$ZORVO" -approot "$A" -listen 127.0.0.1 "$PORT" -children 1 2>> "$WORK/worker.log" &
SUP=$!
remember "$SUP"
wait_port "$PORT"
request() {  # request NAME SCRIPT
  printf 'var cs = %s;\n%s\n' "$(printf '%s' "$PGOLEDB" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')" "$2" > "$A/$1.js"
  fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$A/$1.js"
}
request keep "Application.kept = new DbConnection(cs); Response.Write(Application.kept.ExecuteScalar('SELECT pg_backend_pid()'));"
backend=$(cat "$WORK/out")
request again "Response.Write(Application.kept.ExecuteScalar('SELECT pg_backend_pid()'));"
expect "the next request uses the same data source" "$backend" "$(cat "$WORK/out")"
request begin "Application.kept.Execute('BEGIN; UPDATE t SET a = 10 WHERE a = 1'); Response.Write('begun');"
expect "a request leaves a transaction open" "begun" "$(cat "$WORK/out")"
expect "the reset rolled it back and its lock is gone" "UPDATE 1|0" \
  "$(q "SET lock_timeout = '1s'; UPDATE t SET a = a WHERE a = 1" | tail -1)|$(q "SELECT count(*) FROM t WHERE a = 10")"
q "SELECT pg_terminate_backend($backend)" > /dev/null
request lost "try { Application.kept.ExecuteScalar('SELECT 1'); Response.Write('answered'); } catch (e) { Response.Write('lost'); }"
expect "a killed backend fails the statement" "lost" "$(cat "$WORK/out")"
request dropped "try { Application.kept.ExecuteScalar('SELECT 1'); Response.Write('answered'); } catch (e) { Response.Write(e.message); }"
expect "the reset after the request dropped the dead data source" "Error database connection is closed" "$(cat "$WORK/out")"
kill -TERM "$SUP"

finish
