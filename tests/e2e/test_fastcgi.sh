# zorvo as a FastCGI responder on a socket handed over by spawn-fcgi (TCP and
# Unix-domain), driven by cgi-fcgi and by nginx.
. "$(dirname "$0")/frontlib.sh"

WWW="$WORK/site/www"
mkdir -p "$WWW"
printf 'Response.Write("hello from fastcgi");\n' > "$WWW/hello.js"
# About 600 KB of output, several full STDOUT records and a tail.
printf 'var s = "0123456789abcdef".repeat(37500) + "end"; Response.Write(s);\n' > "$WWW/big.js"
python3 -c 'import sys; sys.stdout.write("0123456789abcdef" * 37500 + "end")' > "$WORK/big.expected"

request() {  # request ADDRESS SCRIPT [METHOD BODYFILE]: one request via cgi-fcgi, body of the answer to $WORK/out
  fcgi_request "$1" "${3:-GET}" "${4:-/dev/null}" SCRIPT_FILENAME="$2"
}

# --- spawn-fcgi on TCP -----------------------------------------------------
PORT=$(free_port)
spawn-fcgi -n -a 127.0.0.1 -p "$PORT" -- "$ZORVO" 2> "$WORK/tcp.log" &
remember $!
check "spawn-fcgi starts zorvo on TCP" wait_port "$PORT"
request "127.0.0.1:$PORT" "$WWW/hello.js"
check "a script answers through cgi-fcgi over TCP" grep -qx "hello from fastcgi" "$WORK/out"
request "127.0.0.1:$PORT" "$WWW/missing.js"
check "a missing script answers 404 over FastCGI" grep -q "^Status: 404 Page Not Found" "$WORK/raw"
request "127.0.0.1:$PORT" "$WWW/big.js"
check "a response of several hundred KB arrives whole" cmp -s "$WORK/out" "$WORK/big.expected"
head -c 2097152 /dev/urandom > "$WORK/body"
request "127.0.0.1:$PORT" "$WWW/hello.js" POST "$WORK/body"
check "a 2 MB POST body is taken and the request answered" grep -qx "hello from fastcgi" "$WORK/out"
for i in 1 2 3 4 5; do request "127.0.0.1:$PORT" "$WWW/hello.js"; done
check "one worker serves request after request" grep -qx "hello from fastcgi" "$WORK/out"

# --- spawn-fcgi on a Unix-domain socket -------------------------------------
SOCK="$WORK/zorvo.sock"
spawn-fcgi -n -s "$SOCK" -- "$ZORVO" 2> "$WORK/unix.log" &
remember $!
check "spawn-fcgi starts zorvo on a Unix-domain socket" wait_file "$SOCK"
request "$SOCK" "$WWW/hello.js"
check "a script answers through cgi-fcgi over a Unix-domain socket" grep -qx "hello from fastcgi" "$WORK/out"
request "$SOCK" "$WWW/big.js"
check "a large response arrives whole over a Unix-domain socket" cmp -s "$WORK/out" "$WORK/big.expected"

# --- IPv6, when the loopback has it -----------------------------------------
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0))' 2>/dev/null; then
  PORT6=$(free_port)
  spawn-fcgi -n -a ::1 -p "$PORT6" -- "$ZORVO" 2> "$WORK/v6.log" &
  remember $!
  sleep 0.5
  # cgi-fcgi speaks IPv4 only; the raw-record client does both.
  python3 "$(dirname "$0")/fcgi_records.py" request6 ::1 "$PORT6" "$WWW/hello.js" > "$WORK/out6"
  check "a script answers over an IPv6 listening socket" grep -q "hello from fastcgi" "$WORK/out6"
fi

# --- FCGI_WEB_SERVER_ADDRS: peers outside the list are closed at once --------
PORTF=$(free_port)
FCGI_WEB_SERVER_ADDRS=10.9.8.7 spawn-fcgi -n -a 127.0.0.1 -p "$PORTF" -- "$ZORVO" 2> "$WORK/filter.log" &
remember $!
wait_port "$PORTF"
request "127.0.0.1:$PORTF" "$WWW/hello.js"
check "a peer not in FCGI_WEB_SERVER_ADDRS gets no answer" test ! -s "$WORK/out"
PORTG=$(free_port)
FCGI_WEB_SERVER_ADDRS="10.9.8.7, 127.0.0.1" spawn-fcgi -n -a 127.0.0.1 -p "$PORTG" -- "$ZORVO" 2> "$WORK/filter2.log" &
remember $!
wait_port "$PORTG"
request "127.0.0.1:$PORTG" "$WWW/hello.js"
check "a peer in FCGI_WEB_SERVER_ADDRS is served" grep -qx "hello from fastcgi" "$WORK/out"

# --- FCGI_MAX_REQUESTS ends the worker after that many requests -------------
PORTM=$(free_port)
FCGI_MAX_REQUESTS=2 spawn-fcgi -n -a 127.0.0.1 -p "$PORTM" -- "$ZORVO" 2> "$WORK/max.log" &
MAXPID=$!
remember $MAXPID
wait_port "$PORTM"
request "127.0.0.1:$PORTM" "$WWW/hello.js"
request "127.0.0.1:$PORTM" "$WWW/hello.js"
check "the last allowed request is served" grep -qx "hello from fastcgi" "$WORK/out"
for _ in $(seq 50); do kill -0 "$MAXPID" 2>/dev/null || break; sleep 0.1; done
check "FCGI_MAX_REQUESTS=2 ends the worker after two requests" bash -c "! kill -0 $MAXPID 2>/dev/null"

# --- nginx in front ---------------------------------------------------------
NPORT=$(free_port)
check "nginx starts" start_nginx "$WORK/site" "$NPORT" "127.0.0.1:$PORT"
check "nginx serves a script through FastCGI" \
  bash -c "curl -s http://127.0.0.1:$NPORT/hello.js | grep -qx 'hello from fastcgi'"
curl -s "http://127.0.0.1:$NPORT/big.js" > "$WORK/nginx-big"
check "nginx passes a large response whole" cmp -s "$WORK/nginx-big" "$WORK/big.expected"
code=$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$WORK/body" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$NPORT/hello.js")
check "nginx passes a 2 MB POST and gets an answer" test "$code" = 200
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NPORT/missing.js")
check "nginx reports the 404 document's status" test "$code" = 404

# nginx to the worker on the Unix-domain socket.
NPORT2=$(free_port)
mkdir -p "$WORK/site2"
cp -r "$WWW" "$WORK/site2/"
check "a second nginx starts" start_nginx "$WORK/site2" "$NPORT2" "unix:$SOCK"
check "nginx serves a script through a Unix-domain socket" \
  bash -c "curl -s http://127.0.0.1:$NPORT2/hello.js | grep -qx 'hello from fastcgi'"

finish
