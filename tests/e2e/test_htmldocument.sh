#!/bin/bash
# HTMLDocument over a request body: the encoding comes from the page's own
# meta charset, as CGI and behind nginx with a supervisor; the request's
# time-out stops a long parse in a way the script cannot catch.
source "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
mkdir -p "$SITE/www"
cat > "$SITE/www/doc.js" <<'JS'
try {
  Response.Write(new HTMLDocument(this).body.firstChild.firstChild.data);
} catch (e) {
  Response.Write(e.message);
}
JS
# The same page handed over in a script's MemoryStream.
cat > "$SITE/www/mem.js" <<'JS'
try {
  var m = new MemoryStream();
  m.Write(this);
  m.Seek(0);
  Response.Write(new HTMLDocument(m).body.firstChild.firstChild.data);
} catch (e) {
  Response.Write(e.message);
}
JS
cat > "$SITE/www/end.js" <<'JS'
Response.Write(new HTMLDocument(this).body.childNodes[1].firstChild.data);
JS
cat > "$SITE/www/loop.js" <<'JS'
var page = "<p a=1>x<b>y</b>".repeat(200000);
for (;;) { try { new HTMLDocument(page); } catch (e) { Response.Write('caught ' + e.message); } }
JS
printf '<meta charset=iso-8859-1><p>caf\xe9' > "$WORK/latin1.html"
printf '<meta charset=x-unknown-zz><p>x' > "$WORK/unknown.html"
# More than the 8192 bytes read to find the encoding.
python3 -c 'import sys; sys.stdout.buffer.write(b"<meta charset=iso-8859-1><p>caf\xe9" + b" " * 9000 + b"<p>end\xe9")' > "$WORK/long.html"

cgi_post() {  # cgi_post SCRIPT BODYFILE [VAR=value...]: the body of the answer
  local script=$1 body=$2
  shift 2
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_FILENAME="$script" \
    CONTENT_LENGTH="$(stat -c %s "$body")" CONTENT_TYPE=text/html "$@" "$ZORVO" < "$body" 2>/dev/null |
    python3 -c 'import sys; d=sys.stdin.buffer.read(); i=d.find(b"\r\n\r\n"); sys.stdout.buffer.write(d[i+4:] if i>=0 else d)'
}

check "CGI: the meta charset decodes the body" test "$(cgi_post "$SITE/www/doc.js" "$WORK/latin1.html")" = "café"
check "CGI: an unknown charset is refused" \
  test "$(cgi_post "$SITE/www/doc.js" "$WORK/unknown.html")" = "Error creating html input stream"
check "CGI: a body longer than the scanned bytes" test "$(cgi_post "$SITE/www/end.js" "$WORK/long.html")" = "endé"
check "CGI: a MemoryStream holding the page gives the same answer" \
  test "$(cgi_post "$SITE/www/mem.js" "$WORK/latin1.html")" = "café"
check "CGI: a MemoryStream holding a page of unknown charset is refused" \
  test "$(cgi_post "$SITE/www/mem.js" "$WORK/unknown.html")" = "Error creating html input stream"

start=$(date +%s)
out=$(cgi_post "$SITE/www/loop.js" "$WORK/latin1.html" ZORVO_TIMEOUT=2)
elapsed=$(($(date +%s) - start))
check "the time-out stops a parse" bash -c "[[ '$out' == *'Error script timeout'* ]]"
check "a script cannot catch its time-out" bash -c "[[ '$out' != *caught* ]]"
check "the time-out comes in time" test "$elapsed" -le 8

PORT=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT" -children 1 2> "$WORK/supervisor.log" &
remember $!
check "the supervisor listens" wait_port "$PORT"
NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT"
out=$(curl -s --data-binary @"$WORK/latin1.html" -H 'Content-Type: text/html' "http://127.0.0.1:$NPORT/doc.js")
check "nginx and -listen: the meta charset decodes the body" test "$out" = "café"
out=$(curl -s --data-binary @"$WORK/unknown.html" -H 'Content-Type: text/html' "http://127.0.0.1:$NPORT/doc.js")
check "nginx and -listen: an unknown charset is refused" test "$out" = "Error creating html input stream"
out=$(curl -s --data-binary @"$WORK/latin1.html" -H 'Content-Type: text/html' "http://127.0.0.1:$NPORT/mem.js")
check "nginx and -listen: a MemoryStream holding the page gives the same answer" test "$out" = "café"
finish
