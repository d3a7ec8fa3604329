#!/usr/bin/env bash
# Builds zorvo and serves examples/ through nginx on 127.0.0.1.
#   bash scripts/demo.sh            serve until Ctrl-C
#   DEMO_SECONDS=20 bash scripts/demo.sh   serve for a while, then stop
# Ports: DEMO_PORT (nginx, default 8080) and DEMO_FCGI_PORT (zorvo, default 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh

port=${DEMO_PORT:-8080}
fcgi_port=${DEMO_FCGI_PORT:-9000}
run=$(mktemp -d /tmp/zorvo-demo.XXXXXX)
mkdir -p "$run/logs" "$run/tmp"

sed -e "s|@PORT@|$port|g" -e "s|@FCGI_PORT@|$fcgi_port|g" -e "s|@ROOT@|$top/examples|g" -e "s|@RUN@|$run|g" \
  examples/nginx.demo.conf > "$run/nginx.conf"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

ZORVO_APPROOT="$top/examples" ZORVO_TIMEOUT=5 \
  build/zorvo -listen 127.0.0.1 "$fcgi_port" -children 4 2>>"$run/logs/zorvo.log" &
pids+=($!)
nginx -p "$run" -c "$run/nginx.conf" -g 'daemon off;' &
pids+=($!)

sleep 1
echo "zorvo demo: http://127.0.0.1:$port/  (Ctrl-C stops it)"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait
fi
