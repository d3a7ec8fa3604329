#!/bin/bash
# Script-level behaviour of the built binary as a CGI program: time-out,
# the application's exception handler, the start script and the heap limit.
set -u
: "${ZORVO:?path of the built zorvo}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

cgi() {  # cgi SCRIPT [VAR=value ...] -- runs one CGI request, stdout only
  local script=$1
  shift
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$script" "$@" "$ZORVO" 2>/dev/null
}

expect() {  # expect NAME HAYSTACK NEEDLE
  if [[ "$2" != *"$3"* ]]; then
    echo "FAIL $1: expected to find «$3» in «$2»"
    fail=1
  else
    echo "ok   $1"
  fi
}

refuse() {  # refuse NAME HAYSTACK NEEDLE
  if [[ "$2" == *"$3"* ]]; then
    echo "FAIL $1: «$3» must not appear in «$2»"
    fail=1
  else
    echo "ok   $1"
  fi
}

cat >"$work/loop.js" <<'JS'
for (;;) { try { while (true) {} } catch (e) { Response.Write('caught'); } }
JS
start=$(date +%s)
out=$(cgi "$work/loop.js" ZORVO_TIMEOUT=2)
elapsed=$(($(date +%s) - start))
expect "time-out answer" "$out" "Error script timeout"
expect "time-out status" "$out" "500"
refuse "time-out cannot be caught" "$out" "caught"
if ((elapsed > 6)); then
  echo "FAIL time-out took ${elapsed}s"
  fail=1
fi

cat >"$work/handler.js" <<'JS'
var calls = 0;
Application.ExceptionHandler = function (info) {
  calls++;
  Response.Write('handled ' + calls + ' ' + info.Message + ' ' + info.ErrorNumber);
};
throw new Error('abc');
JS
out=$(cgi "$work/handler.js")
expect "handler called once" "$out" "handled 1 abc -2147418111"
refuse "handler answer is no 500" "$out" "500 Server Error"

cat >"$work/plain.js" <<'JS'
throw new Error('no <handler>');
JS
out=$(cgi "$work/plain.js")
expect "uncaught error answers 500" "$out" "500 Server Error"
expect "message escaped" "$out" "no &lt;handler&gt;"

cat >"$work/start-ok.js" <<'JS'
Application.fromStart = 41;
JS
cat >"$work/read.js" <<'JS'
Response.Write('value ' + (Application.fromStart + 1));
JS
out=$(cgi "$work/read.js" ZORVO_STARTSCRIPT="$work/start-ok.js")
expect "start script state" "$out" "value 42"

cat >"$work/start-bad.js" <<'JS'
throw new Error('broken start');
JS
out=$(cgi "$work/read.js" ZORVO_STARTSCRIPT="$work/start-bad.js")
expect "start script error document" "$out" "Javascript Error On Startup: "
expect "start script error status" "$out" "Status: 500"
refuse "request not run after failed start" "$out" "value"

cat >"$work/hog.js" <<'JS'
var keep = [];
for (;;) keep.push({ a: keep.length, b: 'x' + keep.length });
JS
out=$(cgi "$work/hog.js" ZORVO_MEMLIMIT=16)
expect "past the heap limit" "$out" "500"

exit $fail
