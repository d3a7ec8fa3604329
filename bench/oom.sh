#!/usr/bin/env bash
# How soon a runaway script fails with the out-of-memory answer.
#
# For each -memlimit (16, 64, 128 and 512 MiB, or OOM_LIMITS) it runs the
# endless script
#     var a = []; for (;;) a.push({x: a.length});
# as CGI and times it to its out-of-memory answer, then times the same
# script bounded to half the elements it reached, and shows the two side by
# side. Target: each failure within 3 times its half-limit figure, so the
# time grows with the limit and not faster. Then one worker under -listen
# runs the endless script and answers the next request.
#   bash bench/oom.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ZORVO=${ZORVO:-build/zorvo}
[ -x "$ZORVO" ] || { echo "build zorvo first (bash scripts/build.sh)" >&2; exit 1; }
work=$(mktemp -d /tmp/zorvo-oom.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The count is logged as it grows, so the elements reached are known.
cat > "$work/endless.js" <<'JS'
var a = [];
for (;;) { a.push({x: a.length}); if ((a.length & 0xffff) == 0) Debug.LogInfo("count " + a.length); }
JS
printf 'Response.Write("small");\n' > "$work/small.js"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
cgi() {  # cgi LIMIT SCRIPT: one CGI request; answer to $work/out, log to $work/err
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET ZORVO_MEMLIMIT="$1" ZORVO_TIMEOUT=600 \
    SCRIPT_FILENAME="$2" "$ZORVO" > "$work/out" 2> "$work/err"
}

printf '%-10s %12s %12s %14s %8s %s\n' "memlimit" "to failure" "half limit" "elements" "ratio" ""
status=0
for limit in ${OOM_LIMITS:-16 64 128 512}; do
  start=$(now_ms)
  cgi "$limit" "$work/endless.js"
  oom=$(( $(now_ms) - start ))
  if ! grep -q "out of memory" "$work/out"; then
    echo "memlimit $limit: no out-of-memory answer" >&2
    status=1
    continue
  fi
  reached=$(grep -o '^count [0-9]*' "$work/err" | tail -1 | cut -d' ' -f2)
  half=$(( ${reached:-0} / 2 ))
  printf 'var a = []; for (var i = 0; i < %d; i++) a.push({x: a.length});\nResponse.Write("done");\n' "$half" \
    > "$work/half.js"
  start=$(now_ms)
  cgi "$limit" "$work/half.js"
  halfms=$(( $(now_ms) - start ))
  grep -qx done <(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[d.find(b"\r\n\r\n")+4:].decode())' "$work/out") ||
    { echo "memlimit $limit: the half-limit run did not finish" >&2; status=1; }
  ratio=$(awk -v a="$oom" -v b="$halfms" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
  verdict=$(awk -v a="$oom" -v b="$halfms" 'BEGIN { print (a <= 3 * b ? "ok" : "over 3x") }')
  [ "$verdict" = ok ] || status=1
  printf '%-10s %10d ms %10d ms %14d %8s %s\n' "$limit MiB" "$oom" "$halfms" "$half" "$ratio" "$verdict"
done

# One worker: the runaway request, then an ordinary one on the same worker.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ZORVO_MEMLIMIT=64 "$ZORVO" -listen "127.0.0.1:$port" -children 1 2> "$work/worker.log" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
request() {
  env -i PATH="$PATH" REQUEST_METHOD=GET SCRIPT_FILENAME="$1" timeout 60 cgi-fcgi -bind -connect "127.0.0.1:$port" \
    2>/dev/null | tr -d '\r'
}
start=$(now_ms)
first=$(request "$work/endless.js" | head -1)
elapsed=$(( $(now_ms) - start ))
second=$(request "$work/small.js" | tail -1)
echo "worker at memlimit 64: endless script answered \"$first\" in $elapsed ms; next request answered \"$second\""
[ "$second" = small ] || status=1
exit $status
