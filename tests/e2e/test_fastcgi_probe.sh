# The FastCGI responder's request body and STDERR on the wire, through
# fcgi_probe (the responder code without the script engine): no script can
# read a body or write STDERR yet. The probe answers "<sha256> <length>" of
# the body it was handed and writes "probe stderr: <QUERY_STRING>" to STDERR.
. "$(dirname "$0")/frontlib.sh"
: "${FCGI_PROBE:?path of the built fcgi_probe}"

head -c 2097152 /dev/urandom > "$WORK/body"
: > "$WORK/empty"

# expected FILE: what the probe should answer for FILE as its body.
expected() { echo "$(sha256sum < "$1" | cut -d' ' -f1) $(stat -c %s "$1")"; }

probe() {  # probe ADDRESS BODYFILE [QUERY]: one POST via cgi-fcgi; body of the answer to $WORK/out, its stderr to $WORK/err
  fcgi_request "$1" POST "$2" SCRIPT_FILENAME=/probe QUERY_STRING="${3:-}"
}

# answers FILE: the last answer is the probe's for FILE.
answers() { [ "$(cat "$WORK/out")" = "$(expected "$1")" ]; }

# --- spawn-fcgi on TCP and on a Unix-domain socket, driven by cgi-fcgi -------
PORT=$(free_port)
spawn-fcgi -n -a 127.0.0.1 -p "$PORT" -- "$FCGI_PROBE" 2> "$WORK/tcp.log" &
remember $!
check "spawn-fcgi starts the probe on TCP" wait_port "$PORT"
SOCK="$WORK/probe.sock"
spawn-fcgi -n -s "$SOCK" -- "$FCGI_PROBE" 2> "$WORK/unix.log" &
remember $!
check "spawn-fcgi starts the probe on a Unix-domain socket" wait_file "$SOCK"

for case in "TCP 127.0.0.1:$PORT" "Unix-domain $SOCK"; do
  name=${case%% *} address=${case#* }
  probe "$address" "$WORK/body"
  check "$name: a 2 MiB POST body arrives whole (sha256 and length)" answers "$WORK/body"
  probe "$address" "$WORK/empty"
  check "$name: an empty body arrives as nothing" answers "$WORK/empty"
done
probe "127.0.0.1:$PORT" "$WORK/empty" "from=cgi-fcgi"
check "STDERR records reach cgi-fcgi's standard error" grep -qx "probe stderr: from=cgi-fcgi" "$WORK/err"

# --- nginx in front of the TCP probe -----------------------------------------
NPORT=$(free_port)
check "nginx starts" start_nginx "$WORK/site" "$NPORT" "127.0.0.1:$PORT"
curl -s --data-binary @"$WORK/body" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$NPORT/probe.js" > "$WORK/out"
check "nginx: a 2 MiB POST body arrives whole (sha256 and length)" answers "$WORK/body"

curl -s "http://127.0.0.1:$NPORT/probe.js?from=nginx-probe" > "$WORK/out"
check "nginx: the request with a query string is answered" answers "$WORK/empty"
# nginx may write the line after it has answered.
stderr_logged() {
  local i
  for i in $(seq 50); do
    grep -qF "FastCGI sent in stderr: \"probe stderr: from=nginx-probe" "$WORK/site/error.log" && return 0
    sleep 0.1
  done
  return 1
}
check "nginx logs the responder's STDERR line" stderr_logged

finish
