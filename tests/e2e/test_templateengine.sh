# TemplateEngine from scripts: datasets written as tables and lists, loops,
# conditions, macros, includes and extends, SQLite data through a data file
# and through a DbConnection (checked against the sqlite3 command line),
# what template data cannot do, the depth limit, the time-out, and CGI.
. "$(dirname "$0")/frontlib.sh"

A="$WORK/app"
mkdir -p "$A"
Z=("$ZORVO" -approot "$A")

run() {  # run NAME SCRIPT: the script as $A/NAME.js in console mode
  printf '%s\n' "$2" > "$A/$1.js"
  "${Z[@]}" -script "$A/$1.js" 2>> "$WORK/console.log"
}
expect() {  # expect WHAT WANTED GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: wanted [$2] got [$3]"; fi
}
tpl() {  # tpl TEXT: a script that renders TEXT over the rows dataset, BOM off
  printf '%s' "$1" > "$A/t.html"
  run t 'var t = new TemplateEngine(); t.Input = "t.html"; t.AddProperty("BOM", "off"); t.AddProperty("x", "v");
t.AddDataset("rows", [{a:1,b:"x"},{a:2},{b:"<z>"}]); t.AddDataset("five", [1,2,3,4,5].map(function (n) { return {n: n}; }));
t.AddDataset("m", {c: 1.5}, {c: "currency"});
Response.Write(t.ExecuteToString());'
}

table=$'<table id="rows">\n\t<thead>\n\t\t<tr>\n\t\t\t<th>a</th><th>b</th>\n\t\t</tr>\n\t</thead>\n\t<tbody>\n\t\t<tr>\n\t\t\t<td>1</td><td>x</td>\n\t\t</tr>\n\t\t<tr>\n\t\t\t<td>2</td><td></td>\n\t\t</tr>\n\t\t<tr>\n\t\t\t<td></td><td>&lt;z&gt;</td>\n\t\t</tr>\n\t</tbody>\n</table>'
expect "a dataset alone is a table" "$table" "$(tpl '{rows}')"
expect "a list element repeats per row" '<ul><li>x</li><li></li><li>&lt;z&gt;</li></ul>' "$(tpl '<ul><li>{rows.b}</li></ul>')"
expect "a loop from its second row" "2345" "$(tpl '{for five start=2}{five.position}{/for}')"
expect "a loop with a count" "23" "$(tpl '{for five start=2 count=2}{five.position}{/for}')"
expect "a constant condition" "avb" "$(tpl '{if 1}a{x}b{/if}')"
expect "currency" '$1.50' "$(tpl '{m.c}')"

bom() {  # bom SETTING: the first bytes of a run
  printf 'x' > "$A/b.html"
  run b "var t = new TemplateEngine(); t.Input = 'b.html'; $1 t.Execute();" | od -An -tx1 | tr -d ' \n'
}
expect "no BOM setting: a byte-order mark" "efbbbf78" "$(bom '')"
expect "BOM no: a byte-order mark" "efbbbf78" "$(bom 't.AddProperty("BOM", "no");')"
for v in OFF False 0; do
  expect "BOM $v: none" "78" "$(bom "t.AddProperty('BOM', '$v');")"
done
: > "$A/empty.html"
expect "an empty template writes nothing" "0" \
  "$(run e 't = new TemplateEngine(); t.Input = "empty.html"; t.Execute();' | wc -c)"

# Macros and files.
printf '<h1>{title}</h1>{body}' > "$A/base.html"
printf '{extend file=base.html title=Hello}\nbody:\n<p>Hi</p>' > "$A/child.html"
printf 'name:\nmacro\n' > "$A/m.txt"
mkdir -p "$A/r1" "$A/r2"
printf 'one' > "$A/r1/f.html"; printf 'two' > "$A/r2/f.html"; printf 'only2' > "$A/r2/g.html"
got=$(run ex 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.Input = "child.html"; Response.Write(t.ExecuteToString() + "|" + t.ExecuteToString());')
expect "extend fills the parent; two runs give the same text" "<h1>Hello</h1><p>Hi</p>|<h1>Hello</h1><p>Hi</p>" "$got"
printf '{name}|{include file=nothere.html}|' > "$A/pm.html"
got=$(run pm 'var t = new TemplateEngine(); t.QueryString = "BOM=off&name=prop"; t.AddMacro("m.txt"); t.AddMacro("missing.txt"); t.Input = "pm.html"; Response.Write(t.ExecuteToString());')
expect "a property wins over a macro; missing files are nothing" "prop||" "$got"
got=$(run roots 'var t = new TemplateEngine(); t.RootDirectory = ["r1", "r2"]; t.QueryString = "BOM=off"; t.Input = "f.html"; var a = t.ExecuteToString(); t.Input = "g.html"; Response.Write(a + t.ExecuteToString());')
expect "of two roots the first that holds the file" "oneonly2" "$got"
got=$(run root1 'var t = new TemplateEngine(); t.RootDirectory = "r2"; t.QueryString = "BOM=off"; t.Input = "f.html"; Response.Write(t.ExecuteToString());')
expect "a string is one root, not a list" "two" "$got"

# SQLite.
sqlite3 "$A/shop.db" "CREATE TABLE orders(id INTEGER, item TEXT, qty INTEGER, total INTEGER);
INSERT INTO orders VALUES(1,'pen',2,30),(2,'ink',5,10),(3,'pad',1,20),(4,'cap',7,25);"
printf 'orders:\nSELECT id, item, qty, total FROM orders ORDER BY id\n' > "$A/shop.sql"
printf '{for orders count=2 order="total DESC"}{orders.id},{/for}|{count(orders)}|{sum(orders.qty)}' > "$A/o.html"
want="$(sqlite3 "$A/shop.db" 'SELECT group_concat(id, ",") || "," FROM (SELECT id FROM orders ORDER BY total DESC LIMIT 2)')|$(sqlite3 "$A/shop.db" 'SELECT count(*) FROM orders')|$(sqlite3 "$A/shop.db" 'SELECT sum(qty) FROM orders')"
got=$(run o1 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.DataSource = "sqlite:shop.db"; t.AddData("shop.sql"); t.Input = "o.html"; Response.Write(t.ExecuteToString());')
expect "a data file over sqlite: agrees with sqlite3" "$want" "$got"
got=$(run o2 'var c = new DbConnection("sqlite:shop.db"); var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.DataSource = c; t.AddData("shop.sql"); t.Input = "o.html"; var a = t.ExecuteToString(); c.Close(); try { t.ExecuteToString(); } catch (e) { a += " " + e.message; } Response.Write(a);')
expect "through a DbConnection; closed, the run raises" "$want Error database connection is closed" "$got"
rows=$(sqlite3 "$A/shop.db" 'SELECT count(*) FROM orders')
got=$(printf '{orders}' > "$A/ot.html"; run o3 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.DataSource = "sqlite:shop.db"; t.AddData("shop.sql"); t.Input = "ot.html"; Response.Write(t.ExecuteToString());' | grep -c '<td>')
expect "the whole dataset as a table, one row per row" "$rows" "$got"
printf 'one:\nSELECT 1 AS n\n' > "$A/one.sql"; printf '{one.n}' > "$A/one.html"
got=$(run mem 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.DataSource = "sqlite::memory:"; t.AddData("one.sql"); t.Input = "one.html"; Response.Write(t.ExecuteToString());')
expect "an in-memory database" "1" "$got"
printf 'b:\nSELECT CAST(x%s AS TEXT) AS v\n' "'ff41'" > "$A/bad.sql"; printf '{b.v}' > "$A/bad.html"
got=$(run bad 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.DataSource = "sqlite::memory:"; t.AddData("bad.sql"); t.Input = "bad.html"; var s = t.ExecuteToString(); Response.Write(s.length + " " + s.charCodeAt(0) + " " + s.charAt(1));')
expect "invalid UTF-8 in a string result becomes U+FFFD" "2 65533 A" "$got"

# Safety.
printf '{uid}' > "$A/uid.html"
got=$(run uid 'var t = new TemplateEngine(); t.QueryString = "BOM=off&uid=7"; t.AddProperty("uid", "1"); t.Input = "uid.html"; Response.Write(t.ExecuteToString());')
expect "a script-set property replaces the request's" "1" "$got"
printf '{for orders where={q}}{orders.item}{/for}|{for orders order={s}}{orders.id}{/for}|{orders class={c}}' > "$A/safe.html"
safe() {
  run safe "var t = new TemplateEngine(); t.QueryString = 'BOM=off&q=' + encodeURIComponent('1=0 UNION SELECT name FROM sqlite_master') + '&s=' + encodeURIComponent('$1') + '&c=' + encodeURIComponent('\"><b>'); t.DataSource = 'sqlite:shop.db'; t.AddData('shop.sql'); t.Input = 'safe.html'; Response.Write(t.ExecuteToString());"
}
field2() { local rest=${1#*|}; printf '%s' "${rest%%|*}"; }
got=$(safe total)
expect "a filter from data runs no SQL" "" "${got%%|*}"
expect "an order from data sorts by a column" "$(sqlite3 "$A/shop.db" 'SELECT group_concat(id, "") FROM (SELECT id FROM orders ORDER BY total)')" "$(field2 "$got")"
check "attribute values are escaped" grep -q 'class="&quot;&gt;&lt;b&gt;"' <<< "$got"
check "the refused filter is logged" grep -q "filter may not come from data" "$WORK/console.log"
expect "an order that is no column renders nothing" "" "$(field2 "$(safe 'total;DROP')")"
got=$(run re 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.Input = "o.html"; t.AddDataset("orders", {get id() { try { t.Execute(); } catch (e) { Response.Write(e.message); } return 1; }}); t.ExecuteToString();')
expect "a getter cannot run its own template" "Error template is executing" "$got"

printf 'a{s.v}b' > "$A/end.html"
got=$(run end 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.Input = "end.html"; t.AddDataset("s", {get v() { Response.End(); }}); try { t.Execute(); } catch (e) { Response.Write(e.message); } Response.Write("after");')
expect "Response.End in a getter ends the script, no error" "a" "$got"
printf 'a{s.v}b' > "$A/throw.html"
got=$(run throw 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.Input = "throw.html"; t.AddDataset("s", {get v() { throw new Error("x"); }}); try { t.Execute(); } catch (e) { Response.Write("|" + e.message); }')
expect "a getter that throws fails the run" "a|Error executing template" "$got"

# Limits.
printf 'row:\n.\ndown:\n{if n}<{down n={n - 1}}>{/if}\n' > "$A/lim.txt"
printf '{for big}{row v={big.n}}{/for}' > "$A/big.html"
got=$(run big 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; var rows = []; for (var i = 0; i < 1500; i++) rows.push({n: i}); t.AddDataset("big", rows); t.AddMacro("lim.txt"); t.Input = "big.html"; Response.Write(t.ExecuteToString());')
expect "1,500 macro calls with row data" "1500" "${#got}"
deep() {
  printf '{down n=%s}' "$1" > "$A/deep.html"
  run deep 'var t = new TemplateEngine(); t.QueryString = "BOM=off"; t.AddMacro("lim.txt"); t.Input = "deep.html"; try { Response.Write(t.ExecuteToString().length); } catch (e) { Response.Write(e.message); }'
}
expect "a macro 900 deep" "1800" "$(deep 900)"
expect "a macro 1,500 deep" "Error template recursion was too deep" "$(deep 1500)"
printf '{extend file=eb.html}' > "$A/ea.html"; printf '{extend file=ea.html}' > "$A/eb.html"
got=$(run cyc 'var t = new TemplateEngine(); t.Input = "ea.html"; try { t.ExecuteToString(); } catch (e) { Response.Write(e.message); }')
expect "an extend cycle" "Error template recursion was too deep" "$got"

cgi() {  # cgi SCRIPT [VAR=value...]: the whole answer
  local script=$1
  shift
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_FILENAME="$script" "$@" "$ZORVO" 2>/dev/null
}
printf '{for r}{r.n}{/for}' > "$A/r.html"
printf 'r:\nWITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c\n' > "$A/r.sql"
printf 'try { var t = new TemplateEngine(); t.DataSource = "sqlite::memory:"; t.AddData("r.sql"); t.Input = "r.html"; t.ExecuteToString(); } catch (e) { Response.Write("caught"); }\n' > "$A/endless.js"
printf '{for a}{for b}{a.n}{b.n}{/for}{/for}' > "$A/x.html"
printf 'try { var t = new TemplateEngine(); var r = []; for (var i = 0; i < 3000; i++) r.push({n: i}); t.AddDataset("a", r); t.AddDataset("b", r); t.Input = "x.html"; t.Execute(new MemoryStream()); } catch (e) { Response.Write("caught"); }\n' > "$A/cross.js"
for s in endless cross; do
  start=$(date +%s%N)
  out=$(cgi "$A/$s.js" ZORVO_TIMEOUT=2)
  ms=$((($(date +%s%N) - start) / 1000000))
  check "$s: the time-out ends the run" bash -c "[[ '$out' == *'Error script timeout'* ]]"
  check "$s: past any try/catch" bash -c "[[ '$out' != *caught* ]]"
  check "$s: within 5 s" test "$ms" -lt 5000
done

printf 'var t = new TemplateEngine(); t.Input = "uid.html"; t.AddProperty("uid", "1"); t.Execute();\n' > "$A/cg.js"
out=$(cgi "$A/cg.js")
check "CGI: text/html in UTF-8" grep -qi '^Content-Type: text/html; charset=utf-8' <<< "$out"
check "CGI: a Content-Length" grep -qi '^Content-Length: ' <<< "$out"
body=$(printf '%s' "$out" | python3 -c 'import sys; d=sys.stdin.buffer.read(); i=d.find(b"\r\n\r\n"); sys.stdout.write(d[i+4:].hex())')
expect "CGI: the body starts with a byte-order mark" "efbbbf31" "$body"
finish
