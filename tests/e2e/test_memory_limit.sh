# The memory limit bounds all of a script's memory: arrays of numbers and
# ArrayBuffers end with the out-of-memory answer near the limit, and a
# worker that ran such a request is back near its usual size after it.
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
mkdir -p "$SITE/www"
printf 'Response.Write("small");\n' > "$SITE/www/small.js"
printf 'var a = []; for (;;) a.push(new Array(100000).fill(1.5));\n' > "$SITE/www/numbers.js"
printf 'var a = []; for (;;) a.push(new Uint8Array(new ArrayBuffer(16 << 20)).fill(7));\n' > "$SITE/www/buffers.js"
printf 'var a = []; for (;;) a.push({x: a.length});\n' > "$SITE/www/objects.js"
# Garbage well beyond the limit, never held at once: must not be stopped.
printf 'for (var i = 0; i < 400; i++) { var x = new Array(100000).fill(1.5); }\nResponse.Write("churned");\n' \
  > "$SITE/www/churn.js"

LIMIT=64
cgi() {  # cgi SCRIPT: one CGI request; answer to $WORK/cgi.out, maximum resident KB to $WORK/rss
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_MEMLIMIT=$LIMIT ZORVO_TIMEOUT=60 \
    SCRIPT_FILENAME="$1" /usr/bin/time -o "$WORK/rss" -f %M "$ZORVO" > "$WORK/cgi.out" 2> "$WORK/cgi.err"
}

cgi "$SITE/www/small.js"
BASE=$(cat "$WORK/rss")
for script in numbers buffers objects; do
  cgi "$SITE/www/$script.js"
  rss=$(cat "$WORK/rss")
  check "CGI: $script.js ends with the out-of-memory answer" \
    bash -c "grep -q '^Status: 500' '$WORK/cgi.out' && grep -q 'out of memory' '$WORK/cgi.out'"
  check "CGI: ... at $rss KB, below 3 x $LIMIT MiB over the base of $BASE KB" \
    test "$rss" -lt $((3 * LIMIT * 1024 + BASE))
  check "CGI: ... and the log names the script and line" \
    grep -q "^out of memory Prio(0) Result(0x80010001) File($SITE/www/$script.js) Line(1)" "$WORK/cgi.err"
done
cgi "$SITE/www/churn.js"
check "CGI: garbage past the limit, never held at once, is no out-of-memory" grep -qx "churned" "$WORK/cgi.out"

# --- a worker gives the memory back ------------------------------------------
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
PORT=$(free_port)
ZORVO_MEMLIMIT=$LIMIT ZORVO_TIMEOUT=60 "$ZORVO" -listen 127.0.0.1 "$PORT" -children 1 2> "$WORK/supervisor.log" &
SUPERVISOR=$!
remember "$SUPERVISOR"
check "the supervisor listens" wait_port "$PORT"
NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT"
for i in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$NPORT/small.js"; done
WORKER=$(children_of "$SUPERVISOR")
USUAL=$(rss_of "$WORKER")
for script in numbers buffers; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NPORT/$script.js")
  check "nginx: $script.js is answered 500" test "$code" = 500
  page=$(curl -s "http://127.0.0.1:$NPORT/small.js")
  now=$(rss_of "$WORKER")
  check "nginx: the same worker answers the next request" test "$page" = small -a "$(children_of "$SUPERVISOR")" = "$WORKER"
  check "nginx: ... back near its usual size ($now KB, usually $USUAL KB)" test "$now" -lt $((USUAL + 24 * 1024))
done
finish
