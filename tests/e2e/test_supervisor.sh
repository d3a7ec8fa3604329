# zorvo -listen: the supervisor keeps its workers running behind nginx,
# replaces a killed worker, and leaves nothing behind when it stops.
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
mkdir -p "$SITE/www"
printf 'Response.Write("hello from a worker");\n' > "$SITE/www/hello.js"

count_children() { children_of "$1" | wc -l; }

# wait_children PID N: until PID has exactly N children (5 s).
wait_children() {
  local i
  for i in $(seq 50); do [ "$(count_children "$1")" = "$2" ] && return 0; sleep 0.1; done
  return 1
}

all_gone() {  # all_gone PID...: none of them is alive (5 s)
  local i pid alive
  for i in $(seq 50); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# --- refused settings end at once with a failure status ----------------------
for args in "-listen 70000" "-listen 127.0.0.1 65536" "-listen 256.1.1.1 9000" "-listen 9000 -children 0" \
            "-listen notaport"; do
  timeout 5 "$ZORVO" $args > /dev/null 2> "$WORK/refused.log"; status=$?
  check "'$args' is refused with a failure status" test "$status" != 0 -a "$status" != 124
  check "'$args' says why" test -s "$WORK/refused.log"
done

# --- two workers behind nginx -----------------------------------------------
PORT=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT" -children 2 2> "$WORK/supervisor.log" &
SUPERVISOR=$!
remember "$SUPERVISOR"
check "the supervisor listens" wait_port "$PORT"
check "the supervisor starts two workers" wait_children "$SUPERVISOR" 2
WORKERS=$(children_of "$SUPERVISOR")

NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT"
ok=1
for i in $(seq 20); do
  curl -s "http://127.0.0.1:$NPORT/hello.js" | grep -qx "hello from a worker" || ok=0
done
check "nginx with fastcgi_pass to the workers serves curl" test "$ok" = 1

# A worker killed from outside is replaced within a second.
VICTIM=$(echo "$WORKERS" | head -1)
kill -KILL "$VICTIM"
sleep 1
NOW=$(children_of "$SUPERVISOR")
check "a killed worker is replaced within a second" \
  bash -c "[ \$(echo '$NOW' | wc -w) = 2 ] && ! echo '$NOW' | grep -qx '$VICTIM'"
ok=1
for i in $(seq 10); do
  curl -s "http://127.0.0.1:$NPORT/hello.js" | grep -qx "hello from a worker" || ok=0
done
check "requests succeed after the replacement" test "$ok" = 1

# SIGINT stops the supervisor and every worker.
WORKERS=$(children_of "$SUPERVISOR")
kill -INT "$SUPERVISOR"
check "SIGINT ends the supervisor" all_gone "$SUPERVISOR"
wait "$SUPERVISOR"; status=$?
check "the supervisor exits with status 0 after SIGINT" test "$status" = 0
check "SIGINT leaves no worker behind" all_gone $WORKERS

# --- supervisor options reach the workers as their variables ----------------
printf 'Response.Write("the fixed script");\n' > "$SITE/www/fixed.js"
PORT2=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT2" -children 1 -script "$SITE/www/fixed.js" 2> "$WORK/supervisor2.log" &
SUPERVISOR2=$!
remember "$SUPERVISOR2"
wait_port "$PORT2"
env -i PATH="$PATH" REQUEST_METHOD=GET SCRIPT_FILENAME="$SITE/www/hello.js" \
  timeout 10 cgi-fcgi -bind -connect "127.0.0.1:$PORT2" > "$WORK/fixed.out"
check "-script given to the supervisor is every worker's script" grep -q "the fixed script" "$WORK/fixed.out"

# SIGTERM stops the set as SIGINT does.
wait_children "$SUPERVISOR2" 1
WORKERS=$(children_of "$SUPERVISOR2")
kill -TERM "$SUPERVISOR2"
check "SIGTERM ends the supervisor and its workers" all_gone "$SUPERVISOR2" $WORKERS

# --- workers end with their supervisor --------------------------------------
PORT3=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT3" -children 3 2> "$WORK/supervisor3.log" &
SUPERVISOR3=$!
remember "$SUPERVISOR3"
wait_port "$PORT3"
wait_children "$SUPERVISOR3" 3
WORKERS=$(children_of "$SUPERVISOR3")
{ kill -KILL "$SUPERVISOR3"; wait "$SUPERVISOR3"; } 2>/dev/null
check "workers end when their supervisor is killed" all_gone $WORKERS

# A worker started by hand with a -ppid that is not its parent does not run.
timeout 5 "$ZORVO" -ppid 1 < /dev/null > /dev/null 2> "$WORK/ppid.log"; status=$?
check "a -ppid that is not the real parent ends the worker" test "$status" = 0
check "... and says so" grep -q "not this worker's parent" "$WORK/ppid.log"

# --- a worker that dies at once is restarted with a growing delay -------------
# A start script that cannot be read ends every worker at once. With a fixed
# 100 ms delay three seconds would see some 25 starts; doubling delays see 5.
PORTQ=$(free_port)
ZORVO_STARTSCRIPT="$WORK/no/such/start.js" timeout -s INT 3 "$ZORVO" -listen 127.0.0.1 "$PORTQ" -children 1 \
  2> "$WORK/quick.log"
starts=$(grep -c "ProcessOnStart Failed" "$WORK/quick.log")
check "a worker that dies at once is restarted, with a growing delay ($starts starts in 3 s)" \
  test "$starts" -ge 2 -a "$starts" -le 9

# --- UDP: a datagram socket and no listen call --------------------------------
PORTU=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORTU" -children 1 -proto UDP 2> "$WORK/udp.log" &
SUPERVISORU=$!
remember "$SUPERVISORU"
check "-proto UDP starts a worker on a datagram socket" wait_children "$SUPERVISORU" 1
check "the UDP socket is bound" bash -c "grep -qi ':$(printf %04X "$PORTU") ' /proc/net/udp"
printf 'Response.Write("u".repeat(100000) + "end");\n' > "$SITE/www/udp.js"
python3 "$(dirname "$0")/fcgi_records.py" requestudp 127.0.0.1 "$PORTU" "$SITE/www/udp.js" > "$WORK/udp.out"
python3 -c 'import sys; sys.stdout.write("u" * 100000 + "end")' > "$WORK/udp.expected"
check "a request over UDP is answered whole in datagrams that fit" \
  bash -c "tail -c 100003 '$WORK/udp.out' | cmp -s - '$WORK/udp.expected'"
kill -INT "$SUPERVISORU"
check "the UDP supervisor stops" all_gone "$SUPERVISORU"

finish
