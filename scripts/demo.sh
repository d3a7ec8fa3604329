#!/usr/bin/env bash
# Builds zorvo and serves examples/ through nginx on 127.0.0.1.
#   bash scripts/demo.sh            serve until Ctrl-C
#   DEMO_SECONDS=20 bash scripts/demo.sh   serve for a while, then stop
# Ports: DEMO_PORT (nginx, default 8080) and DEMO_FCGI_PORT (zorvo, default 9000).
# The logs stay in .demo/logs/ (zorvo.log, nginx.log) after the demo ends.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh

port=${DEMO_PORT:-8080}
fcgi_port=${DEMO_FCGI_PORT:-9000}
run="$top/.demo"
rm -rf "$run/tmp"
mkdir -p "$run/logs" "$run/tmp"
zorvo_log="$run/logs/zorvo.log"
nginx_log="$run/logs/nginx.log"
: > "$zorvo_log"
: > "$nginx_log"

sed -e "s|@PORT@|$port|g" -e "s|@FCGI_PORT@|$fcgi_port|g" -e "s|@ROOT@|$top/examples|g" -e "s|@RUN@|$run|g" \
  examples/nginx.demo.conf > "$run/nginx.conf"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# failed NAME PID LOG: the program's own message and where its log is.
failed() {
  echo "zorvo demo: $1 did not start:" >&2
  tail -n 5 "$3" >&2
  echo "zorvo demo: its log is $3" >&2
  exit 1
}

# answers URL: an HTTP answer (any status) comes back within a second.
answers() { curl -s -o /dev/null -m 1 -w '%{http_code}' "$1" 2>/dev/null | grep -qv '^000$'; }
# accepts PORT: something accepts connections on 127.0.0.1:PORT.
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

ZORVO_APPROOT="$top/examples" ZORVO_TIMEOUT=5 \
  build/zorvo -listen "127.0.0.1:$fcgi_port" -children 4 2>>"$zorvo_log" &
zorvo_pid=$!
pids+=("$zorvo_pid")
nginx -e "$nginx_log" -p "$run" -c "$run/nginx.conf" -g 'daemon off;' 2>>"$nginx_log" &
nginx_pid=$!
pids+=("$nginx_pid")

# Both must be running and answering on their own ports; a port that some
# other program holds makes ours fail to bind, and it ends.
for _ in $(seq 50); do
  kill -0 "$zorvo_pid" 2>/dev/null || failed zorvo "$zorvo_pid" "$zorvo_log"
  kill -0 "$nginx_pid" 2>/dev/null || failed nginx "$nginx_pid" "$nginx_log"
  if accepts "$fcgi_port" && answers "http://127.0.0.1:$port/hello.js"; then break; fi
  sleep 0.1
done
kill -0 "$zorvo_pid" 2>/dev/null || failed zorvo "$zorvo_pid" "$zorvo_log"
kill -0 "$nginx_pid" 2>/dev/null || failed nginx "$nginx_pid" "$nginx_log"
if ! answers "http://127.0.0.1:$port/hello.js"; then
  echo "zorvo demo: no answer on http://127.0.0.1:$port/ (logs: $zorvo_log, $nginx_log)" >&2
  exit 1
fi

echo "zorvo demo: http://127.0.0.1:$port/  (Ctrl-C stops it; logs in $run/logs/)"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait
fi
