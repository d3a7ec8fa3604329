#!/usr/bin/env bash
# Time from killing a worker of `zorvo -listen` to the first answer of its
# replacement, through a FastCGI request that waits on the shared socket.
#   bash bench/restart.sh [zorvo binary]    (RESTART_ROUNDS kills, default 5)
# Prints the median in ms. The supervisor waits 100 ms before it starts the
# replacement; the rest is the new worker's start-up and its first request.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-${ZORVO_BUILD:-build}/zorvo}
rounds=${RESTART_ROUNDS:-5}
port=${RESTART_PORT:-28090}
site="$(pwd)/bench/site"
ZORVO_APPROOT="$site" "$bin" -listen 127.0.0.1 "$port" -children 1 2>/dev/null &
supervisor=$!
trap 'kill -TERM $supervisor 2>/dev/null || true; wait $supervisor 2>/dev/null || true' EXIT

request() {
  env -i REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 SCRIPT_FILENAME="$site/hello.js" \
    timeout 20 cgi-fcgi -bind -connect "127.0.0.1:$port" 2>/dev/null | grep -q "Hello from zorvo"
}
worker() {
  local stat pid ppid
  for stat in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ < "$stat"; } 2>/dev/null || continue
    [ "$ppid" = "$supervisor" ] && { echo "$pid"; return; }
  done
}
for _ in $(seq 50); do request && break; sleep 0.1; done
times=()
for _ in $(seq "$rounds"); do
  # Past the supervisor's quick-death window, so every restart waits the
  # same 100 ms.
  sleep 1.2
  pid=$(worker)
  start=$(date +%s%N)
  kill -KILL "$pid"
  request
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f\n", v[int((NR + 1) / 2)] / 1000 }'
