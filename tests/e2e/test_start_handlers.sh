# Handlers set once by the start script answer the requests' errors with the
# requests' own objects, as CGI and under -listen behind nginx; log lines of
# top-level code name a null function.
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
mkdir -p "$SITE/www"
cat > "$SITE/start.js" <<'JS'
Application.ExceptionHandler = function (e) { Response.Write("handled:" + e.Message) };
Application.ResourceNotFoundHandler = function (e) { Response.Write("missing:" + e.ErrorNumber) };
JS
printf 'throw new Error("abc")\n' > "$SITE/www/throw.js"
printf 'Response.SendFile("%s/www/none.bin")\n' "$SITE" > "$SITE/www/sendmissing.js"
printf 'Debug.LogCrit("x");\nfunction f() { Debug.LogCrit("y"); }\nf();\n' > "$SITE/www/log.js"

cgi() {  # cgi SCRIPT: one CGI request with the start script, answer to $WORK/cgi.out, log to $WORK/cgi.err
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_STARTSCRIPT="$SITE/start.js" \
    SCRIPT_FILENAME="$1" "$ZORVO" > "$WORK/cgi.out" 2> "$WORK/cgi.err"
}
body() { python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); i=d.find(b"\r\n\r\n"); sys.stdout.buffer.write(d[i+4:])' "$1"; }

cgi "$SITE/www/throw.js"
check "CGI: the start script's ExceptionHandler answers with the request's Response" \
  test "$(body "$WORK/cgi.out")" = "handled:abc"
check "CGI: ... with status 200" bash -c "! grep -q '^Status:' '$WORK/cgi.out'"
cgi "$SITE/www/sendmissing.js"
check "CGI: the start script's ResourceNotFoundHandler answers a missing file" \
  test "$(body "$WORK/cgi.out")" = "missing:-2147418104"
cgi "$SITE/www/none.js"
check "CGI: the start script's ResourceNotFoundHandler answers a missing script" \
  test "$(body "$WORK/cgi.out")" = "missing:-2147418104"
env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_FILENAME="$SITE/www/none.js" "$ZORVO" \
  > "$WORK/cgi.out" 2> /dev/null
check "CGI: without a handler a missing script still gets the 404 document" \
  grep -q "^Status: 404 Page Not Found" "$WORK/cgi.out"
cgi "$SITE/www/log.js"
check "Debug.LogCrit at top level logs Function((null))" \
  grep -qx "x Prio(0) Result(0x00000000) File($SITE/www/log.js) Line(1) Function((null))" "$WORK/cgi.err"
check "Debug.LogCrit in a function logs its name" \
  grep -qx "y Prio(0) Result(0x00000000) File($SITE/www/log.js) Line(2) Function(f)" "$WORK/cgi.err"

# --- one worker behind nginx, two requests in a row --------------------------
PORT=$(free_port)
ZORVO_STARTSCRIPT="$SITE/start.js" "$ZORVO" -listen 127.0.0.1 "$PORT" -children 1 2> "$WORK/supervisor.log" &
remember $!
check "the supervisor listens" wait_port "$PORT"
NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT"
for i in 1 2; do
  code=$(curl -s -o "$WORK/page" -w '%{http_code}' "http://127.0.0.1:$NPORT/throw.js")
  check "nginx request $i: the handler answers 200 handled:abc" \
    test "$code" = 200 -a "$(cat "$WORK/page")" = "handled:abc"
done
finish
