#!/bin/bash
# Mail through the worker's queue: SMTP relays from aiosmtpd (and a raw server)
# with scripted faults, a queue directory as the fallback target, delivery
# programs, and a queue directory on a full file system.
source "$(dirname "$0")/frontlib.sh"
PY=/usr/bin/python3
PEER=$ZORVO_SOURCE_DIR/tests/e2e/smtp_peer.py

PEER_PID=
start_peer() {  # start_peer MODE: a fresh peer on $PORT logging to $PEER_LOG
  stop_peer
  PORT=$(free_port)
  PEER_LOG=$WORK/peer.$1.log
  : > "$PEER_LOG"
  rm -f "$WORK/ready"
  "$PY" "$PEER" "$PORT" "$PEER_LOG" "$WORK/ready" "$1" "$WORK/cert.pem" "$WORK/key.pem" 2>>"$WORK/peer.err" &
  PEER_PID=$!
  remember "$PEER_PID"
  wait_file "$WORK/ready" || { echo "the SMTP peer ($1) did not start" >&2; cat "$WORK/peer.err" >&2; exit 1; }
}
stop_peer() {
  if [ -n "$PEER_PID" ]; then
    kill "$PEER_PID" 2>/dev/null
    wait "$PEER_PID" 2>/dev/null
    PEER_PID=
  fi
}
count() { grep -c "\"cmd\": \"$1\"" "$PEER_LOG"; }

QUEUE=$WORK/queue
mkdir -p "$QUEUE"
run() {  # run MAIL SCRIPT-TEXT: the script's output; its log lines go to $WORK/log
  printf '%s\n' "$2" > "$WORK/s.js"
  rm -f "$QUEUE"/*
  ZORVO_MAIL=$1 "$ZORVO" -script "$WORK/s.js" 2>"$WORK/log"
}
attempt='function attempt(f) { try { f(); return "sent"; } catch (e) { return e.message; } }
'
send_one="$attempt"'Response.Write(attempt(function () {
  var m = new MailMessage(); m.From = "Shop <shop@x.test>"; m.To = "a@x.test;b@x.test;c@x.test";
  m.Subject = "faults"; m.TextBody = "the whole body\n.\nend"; m.Send(); }));'
queued() { ls "$QUEUE" | wc -l; }
queued_whole() {  # the script sent, and the one queued file is the whole message
  [ "$out" = sent ] && [ "$(queued)" = 1 ] && "$PY" - "$QUEUE"/* <<'EOF'
import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
assert m["Subject"] == "faults", m["Subject"]
assert m.get_payload(decode=True) == b"the whole body\n.\nend", m.get_payload(decode=True)
EOF
}

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# ---- the main road ------------------------------------------------------------

start_peer ok
out=$(run "127.0.0.1:$PORT" "$attempt"'Response.Write(attempt(function () {
  new MailMessage().Send("Shop <shop@x.test>", ["a@x.test", "b@x.test"], "café au lait", "Grüße, body"); }))')
check "four-argument Send is delivered" [ "$out" = sent ]
check "the envelope: bare sender and both recipients" "$PY" - "$PEER_LOG" <<'EOF'
import json, sys
data = [json.loads(l) for l in open(sys.argv[1]) if '"DATA"' in l]
assert len(data) == 1, data
assert data[0]["mail_from"] == "shop@x.test", data[0]["mail_from"]
assert data[0]["rcpt_tos"] == ["a@x.test", "b@x.test"], data[0]["rcpt_tos"]
EOF
check "Python's email reads both alternative parts and the subject" "$PY" - "$PEER_LOG" <<'EOF'
import email, email.header, json, sys
content = [json.loads(l) for l in open(sys.argv[1]) if '"DATA"' in l][0]["content"]
assert "\r\nSubject: =?utf-8?Q?caf=C3=A9=20au=20lait?=\r\n" in content, content
assert "\r\nTo: a@x.test, b@x.test\r\n" in content, content
m = email.message_from_string(content)
assert str(email.header.make_header(email.header.decode_header(m["Subject"]))) == "café au lait"
assert m.get_content_type() == "multipart/alternative"
parts = m.get_payload()
assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
assert all(p.get_payload(decode=True).decode("utf-8") == "Grüße, body" for p in parts)
EOF
check "one connection with HELO" [ "$(count HELO)" = 1 ]

# ---- relay faults, with a queue directory behind the relay -----------------------

start_peer mail451:3
out=$(run "127.0.0.1:$PORT;$QUEUE" "$send_one")
check "451 three times, then delivered" [ "$out" = sent -a "$(count DATA)" = 1 -a "$(queued)" = 0 ]
check "after 4 MAIL FROM and 3 QUIT" [ "$(count MAIL)" = 4 -a "$(count QUIT)" = 3 ]

start_peer mail451:4
out=$(run "127.0.0.1:$PORT;$QUEUE" "$send_one")
check "451 four times: the directory takes the whole message" queued_whole
check "451 four times: 4 MAIL FROM, the failure logged" \
  [ "$(count MAIL)" = 4 -a "$(grep -c 'Error Sending Email Prio(0) Result(0x80010001)' "$WORK/log")" = 1 ]

start_peer rcpt550:2
out=$(run "127.0.0.1:$PORT;$QUEUE" "$send_one")
check "550 to the second RCPT: the directory takes the whole message" queued_whole
check "550 to the second RCPT: the code is logged, the third is not tried" \
  grep -q 'RCPT TO status code was invalid 550 for address b@x.test' "$WORK/log"
check "550 to the second RCPT: two RCPT TO" [ "$(count RCPT)" = 2 ]

for mode in auth starttls-required; do
  start_peer $mode
  out=$(run "127.0.0.1:$PORT;$QUEUE" "$send_one")
  check "$mode: the directory takes the whole message" queued_whole
  check "$mode: the 530 is logged" grep -Eq '(HELO|MAIL FROM) status code was invalid 530' "$WORK/log"
done

start_peer starttls-offered
out=$(run "127.0.0.1:$PORT;$QUEUE" "$send_one")
check "STARTTLS only offered: delivered" [ "$out" = sent -a "$(count DATA)" = 1 -a "$(queued)" = 0 ]

start_peer idle:1
out=$(run "127.0.0.1:$PORT;$QUEUE" "$attempt"'var a = attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "one", "1"); });
  for (var t = Date.now(); Date.now() - t < 2500;) {}
  var b = attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "two", "2"); });
  Response.Write(a + " " + b);')
check "a kept connection closed by the relay: the second message on a new one" \
  [ "$out" = "sent sent" -a "$(count DATA)" = 2 -a "$(count HELO)" = 2 -a "$(queued)" = 0 ]
check "an idle-closed connection causes no back-off" bash -c "! grep -q Waiting '$WORK/log'"

start_peer split-greeting
out=$(run "127.0.0.1:$PORT;$QUEUE" "$attempt"'Response.Write(attempt(function () {
  MailMessage.Send("a@x.test", "b@x.test", "dots", new Array(76).join("a") + ".dot"); }));')
check "a greeting in two writes and multi-line replies: delivered" \
  [ "$out" = sent -a "$(count DATA)" = 1 -a "$(queued)" = 0 ]
check "a line that begins with a dot is sent with two" grep -q '=\\r\\n\.\.dot' "$PEER_LOG"

# A FastCGI worker keeps its relay connection from one request to the next.
start_peer ok
FPORT=$(free_port)
printf '%s\n' 'MailMessage.Send("a@x.test", "b@x.test", "request", "r"); Response.Write("sent");' > "$WORK/req.js"
ZORVO_MAIL="127.0.0.1:$PORT" spawn-fcgi -n -a 127.0.0.1 -p "$FPORT" -- "$ZORVO" 2> "$WORK/fcgi.log" &
remember $!
wait_port "$FPORT"
fcgi_request "127.0.0.1:$FPORT" GET /dev/null SCRIPT_FILENAME="$WORK/req.js"; first=$(cat "$WORK/out")
fcgi_request "127.0.0.1:$FPORT" GET /dev/null SCRIPT_FILENAME="$WORK/req.js"; second=$(cat "$WORK/out")
check "two requests of one worker: both sent on one relay connection" \
  [ "$first$second" = sentsent -a "$(count DATA)" = 2 -a "$(count HELO)" = 1 -a "$(count QUIT)" = 0 ]

start_peer rcpt550:1
out=$(run "127.0.0.1:$PORT;$QUEUE" "$attempt"'var a = attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "one", "1"); });
  var b = attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "two", "2"); });
  Response.Write(a + " " + b);')
check "a resend within 60 s: back-off logged, no new connection" \
  [ "$out" = "sent sent" -a "$(count HELO)" = 1 -a "$(queued)" = 2 ]
check "the back-off line" grep -Eq 'Waiting for 60 seconds (59|60) to go' "$WORK/log"
stop_peer

# ---- queue directory ---------------------------------------------------------

out=$(run "$QUEUE" "$attempt"'Response.Write(attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "one", "1"); })
  + attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "two", "2"); }));')
check "two messages in the queue directory" [ "$out" = sentsent ]
check "their names, and Python's email reads both" "$PY" - "$QUEUE" <<'EOF'
import email, os, re, sys
names = sorted(os.listdir(sys.argv[1]))
assert len(names) == 2 and all(re.match(r"^[0-9A-Z]{8}\.eml$", n) for n in names), names
subjects = sorted(email.message_from_binary_file(open(os.path.join(sys.argv[1], n), "rb"))["Subject"] for n in names)
assert subjects == ["one", "two"], subjects
EOF

# The full file system lives in a mount namespace of its own, so it goes
# away with the run whatever happens.
FULL=$WORK/full
mkdir -p "$FULL"
printf '%s\n' "$attempt"'var big = ""; for (var i = 0; i < 1000; i++) big += "line " + i + " of a long body\n";
  Response.Write(attempt(function () { MailMessage.Send("a@x.test", "b@x.test", "big", big + big + big); }));' \
  > "$WORK/full.js"
if unshare -m true 2>/dev/null; then
  out=$(unshare -m bash -c 'mount -t tmpfs -o size=64k tmpfs "$1" || exit 1
    ZORVO_MAIL=$1 "$2" -script "$3" 2>/dev/null; echo; ls -A "$1"' _ "$FULL" "$ZORVO" "$WORK/full.js")
  check "a full file system: the send fails and leaves no file" [ "$out" = "Error sending email" ]
else
  echo "skip: no mount namespace here"
fi

# ---- delivery programs ---------------------------------------------------------

cat > "$WORK/record.sh" <<EOF
#!/bin/sh
for a in "\$@"; do printf '[%s]' "\$a"; done > "$WORK/args"
cat > "$WORK/stdin"
EOF
chmod 755 "$WORK/record.sh"
out=$(run "$WORK/record.sh -f {0} -i" "$attempt"'Response.Write(attempt(function () {
  MailMessage.Send("a;id@x.test", "b@x.test", "prog", "to a program"); }));')
check "a program gets exactly its words" [ "$out" = sent -a "$(cat "$WORK/args")" = "[-f][a;id@x.test][-i]" ]
check "and the message on its standard input" grep -q '^Subject: prog' "$WORK/stdin"
printf '#!/bin/sh\ncat >/dev/null\nexit 1\n' > "$WORK/exit1.sh"
chmod 755 "$WORK/exit1.sh"
out=$(run "/bin/sh \"$WORK/exit1.sh\" {0}" "$attempt"'Response.Write(attempt(function () {
  MailMessage.Send("a@x.test", "b@x.test", "prog", "x"); }));')
check "a program that exits 1: Error sending email" [ "$out" = "Error sending email" ]
rm -f "$WORK/args"
out=$(run "$WORK/record.sh {0}" "$attempt"'Response.Write(attempt(function () {
  MailMessage.Send("-oQ/tmp/x@x.test", "b@x.test", "prog", "x"); }));')
check "a sender that starts with - starts nothing" [ "$out" = "Error sending email" -a ! -e "$WORK/args" ]
run "localhost:25" 'Response.Write("x")' >/dev/null
check "a target that names no program is logged at start-up" \
  grep -q 'Mail delivery program of "localhost:25" not found' "$WORK/log"

finish
