# The supervisor: -listen addr:port, workers recycled by request count are
# replaced without back-off, workers that die are restarted with a growing
# delay and logged, silent connections are no error, and an answer that
# fails after part of it went out does not look complete behind nginx.
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
mkdir -p "$SITE/www"
printf 'Response.Write("hello from a worker");\n' > "$SITE/www/hello.js"
printf 'Response.Buffer = false; Response.Write("part"); Response.Flush(); throw new Error("late");\n' \
  > "$SITE/www/late.js"

# --- -listen with one addr:port value, and with two values ------------------
PORT=$(free_port)
"$ZORVO" -listen "127.0.0.1:$PORT" -children 1 2> "$WORK/colon.log" &
remember $!
check "-listen 127.0.0.1:PORT listens" wait_port "$PORT"
fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$SITE/www/hello.js"
check "... and serves cgi-fcgi" grep -qx "hello from a worker" "$WORK/out"
/usr/bin/python3 -c "import socket; s=socket.create_connection(('127.0.0.1', $PORT)); s.close()"
fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$SITE/www/hello.js"
check "a connection that sends nothing adds no priority-0 line" bash -c "! grep -q 'Prio(0)' '$WORK/colon.log'"
PORT2=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT2" -children 1 2> "$WORK/two.log" &
remember $!
check "-listen 127.0.0.1 PORT still listens" wait_port "$PORT2"
fcgi_request "127.0.0.1:$PORT2" GET /dev/null SCRIPT_FILENAME="$SITE/www/hello.js"
check "... and serves cgi-fcgi" grep -qx "hello from a worker" "$WORK/out"

# --- one request per worker behind nginx, 16 clients -------------------------
PORT3=$(free_port)
FCGI_MAX_REQUESTS=1 "$ZORVO" -listen 127.0.0.1 "$PORT3" 2> "$WORK/recycle.log" &
remember $!
check "the recycling supervisor listens" wait_port "$PORT3"
NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT3"
client() {  # requests for 8 s; prints one line per request: its status
  local end=$((SECONDS + 8))
  while [ $SECONDS -lt $end ]; do
    curl -s -o /dev/null -m 10 -w '%{http_code}\n' "http://127.0.0.1:$NPORT/hello.js"
  done
}
for i in $(seq 16); do client > "$WORK/client.$i" & done
wait $(jobs -p | tail -16) 2>/dev/null
cat "$WORK"/client.* > "$WORK/codes"
total=$(wc -l < "$WORK/codes")
failed=$(grep -vcx 200 "$WORK/codes")
check "FCGI_MAX_REQUESTS=1 with 16 clients: no request fails ($failed of $total)" test "$failed" = 0 -a "$total" -gt 50
check "... and the normal ends of recycled workers are not logged as deaths" \
  bash -c "! grep -q 'Worker process .* ended' '$WORK/recycle.log'"

# --- a worker that dies right after its start backs off -----------------------
PORT4=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT4" -children 1 2> "$WORK/crash.log" &
SUPERVISOR=$!
remember "$SUPERVISOR"
check "the crash supervisor listens" wait_port "$PORT4"
# next_worker OLD: waits (10 s) for a worker other than OLD; prints it and the ms waited
next_worker() {
  local start now pid
  start=$(date +%s%N)
  for _ in $(seq 1000); do
    pid=$(children_of "$SUPERVISOR")
    if [ -n "$pid" ] && [ "$pid" != "$1" ]; then
      now=$(date +%s%N)
      echo "$pid $(((now - start) / 1000000))"
      return 0
    fi
    sleep 0.01
  done
  return 1
}
sleep 1.2
worker=$(children_of "$SUPERVISOR")
delays=()
# The engine's fault handler takes the first SIGSEGV that is no fault of its
# code and hands the next one to the default action: a signal sent from
# outside kills the worker at the second.
for i in 1 2 3 4; do
  kill -SEGV "$worker"; sleep 0.02; kill -SEGV "$worker" 2>/dev/null
  read -r worker ms < <(next_worker "$worker")
  delays+=("$ms")
done
check "restarts after quick deaths wait longer each time (${delays[*]} ms)" \
  test "${delays[0]}" -lt 600 -a "${delays[3]}" -ge 700 -a "${delays[3]}" -gt "${delays[1]}"
check "each death is logged at priority 1 with its signal" \
  test "$(grep -c 'ended by signal 11 Prio(1)' "$WORK/crash.log")" = 4

# --- an answer that fails after its first part -------------------------------
curl -s -o "$WORK/late.out" "http://127.0.0.1:$NPORT/late.js"; status=$?
check "curl reports a transfer that did not complete (exit $status)" test "$status" = 18
check "... and the log holds the error" grep -q '^Error: late Prio(0)' "$WORK/recycle.log"
check "... and says the answer was cut" grep -q '^Response cut' "$WORK/recycle.log"
finish
