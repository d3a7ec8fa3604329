#!/usr/bin/env bash
# Compares zorvo with PHP-FPM behind one nginx on loopback, at equal worker counts.
#   bash bench/run.sh        (BENCH_SECONDS per run, default 10; BENCH_ROUNDS runs of each
#                             page taken in turns, default 3; BENCH_WORKERS default 4)
# Prints requests per second and latency percentiles of a hello-world page, of
# a JSON page, of a SQLite query page (keys stepped through the groups) and of
# a form page (a POST with a query value, a field and a cookie), the
# time of one CGI request of each (and of `zorvo -version`), the time a killed
# worker takes to be replaced and answering, and the resident memory of a
# zorvo worker before and after the load, with the ratios zorvo/PHP.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bin=${ZORVO_BUILD:-build}/zorvo
[ -x "$bin" ] || { bash scripts/setup.sh; bash scripts/build.sh; }
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
workers=${BENCH_WORKERS:-4}
conns=${BENCH_CONNECTIONS:-16}
base=${BENCH_PORT:-28080}
nginx_port=$base; zorvo_port=$((base + 1)); php_port=$((base + 2)); nocache_port=$((base + 4))
run=$(mktemp -d /tmp/zorvo-bench.XXXXXX)
mkdir -p "$run/tmp" "$run/logs"
# The site is copied, so that its database is made beside the pages and
# nothing is written into the source tree.
cp -r "$top/bench/site" "$run/site"
site="$run/site"
# items: 10,000 rows in 500 groups of 20, indexed on the group.
sqlite3 "$site/bench.db" "CREATE TABLE items(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT, price REAL);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
  INSERT INTO items SELECT i, (i - 1) % 500, 'item ' || i, i * 0.25 FROM n;
  CREATE INDEX items_grp ON items(grp);"
# The table pages: values with & and < (no ' : the two escapers write it differently).
sqlite3 "$site/items.db" "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, note TEXT);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO items SELECT i, 'item ' || i || ' & co', 'note <' || i || '> & \"more\"' FROM n;"
# Each wrk request of the query pages asks for the next group.
cat > "$run/step.lua" <<'LUA'
local k = 0
request = function()
  k = (k + 1) % 500
  return wrk.format(nil, wrk.path .. "?k=" .. k)
end
LUA
fpm=$(ls /usr/sbin/php-fpm* | head -n 1)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

cat > "$run/nginx.conf" <<CONF
worker_processes 2;
error_log $run/logs/error.log;
pid $run/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $run/tmp/body; fastcgi_temp_path $run/tmp/fcgi;
  proxy_temp_path $run/tmp/proxy; uwsgi_temp_path $run/tmp/uwsgi; scgi_temp_path $run/tmp/scgi;
  upstream zorvo { server 127.0.0.1:$zorvo_port; }
  upstream php { server 127.0.0.1:$php_port; }
  upstream zorvo_nocache { server 127.0.0.1:$nocache_port; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
    location ~ ^/nocache/(.+\.js)\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root/\$1;
      fastcgi_pass zorvo_nocache;
    }
    location ~ \.js\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass zorvo;
    }
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass php;
    }
  }
}
CONF
cat > "$run/fpm.conf" <<CONF
[global]
error_log = $run/logs/fpm.log
daemonize = no
[bench]
listen = 127.0.0.1:$php_port
pm = static
pm.max_children = $workers
pm.max_requests = 0
CONF

ZORVO_APPROOT="$site" "$bin" -listen 127.0.0.1 "$zorvo_port" -children "$workers" 2>>"$run/logs/zorvo.log" &
zorvo_pid=$!; pids+=($zorvo_pid)
# The same with the parse caches off, for the table page's second figure.
ZORVO_SCRIPTCACHE=off ZORVO_APPROOT="$site" "$bin" -listen 127.0.0.1 "$nocache_port" -children "$workers" \
  2>>"$run/logs/zorvo-nocache.log" &
pids+=($!)
"$fpm" -y "$run/fpm.conf" -R -F 2>>"$run/logs/fpm.log" &
pids+=($!)
nginx -p "$run" -c "$run/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 1.5

url() {  # the form pages carry a query value
  case $1 in form.*) echo "http://127.0.0.1:$nginx_port/$1?id=42" ;; *) echo "http://127.0.0.1:$nginx_port/$1" ;; esac
}
for page in hello.js json.js sqlite.js table.js hello.php json.php sqlite.php table.php nocache/table.js; do
  curl -fsS "$(url $page)" >/dev/null || { echo "bench: $page does not answer" >&2; cat "$run/logs/"*; exit 1; }
done
for page in form.js form.php; do
  curl -fsS -b 'session=abc123' --data 'name=zorvo' "$(url $page)" | grep -q 'name=zorvo session=abc123' ||
    { echo "bench: $page does not answer" >&2; cat "$run/logs/"*; exit 1; }
done
curl -fsS "$(url table.js)" > "$run/z.html"; curl -fsS "$(url table.php)" > "$run/p.html"
cmp -s "$run/z.html" "$run/p.html" || { echo "bench: the table pages differ" >&2; exit 1; }
[ "$(grep -o '<tr>' "$run/z.html" | wc -l)" = 100 ] || { echo "bench: the table page has no 100 rows" >&2; exit 1; }
# Both query pages give the same rows (as parsed JSON) for sample keys.
for k in 0 1 250 499; do
  curl -fsS "$(url "sqlite.js?k=$k")" > "$run/z.json"; curl -fsS "$(url "sqlite.php?k=$k")" > "$run/p.json"
  python3 -c 'import json, sys; a, b = (json.load(open(f)) for f in sys.argv[1:]); sys.exit(0 if a == b and len(a) == 20 else 1)' \
    "$run/z.json" "$run/p.json" || { echo "bench: the sqlite pages differ for k=$k" >&2; exit 1; }
done

worker_rss() {  # resident kB of each zorvo worker
  for c in $(cat /proc/$zorvo_pid/task/*/children 2>/dev/null); do
    awk '/VmRSS/ {print $2}' /proc/$c/status 2>/dev/null
  done | sort -n | tr '\n' ' '
}

# wrk: requests/s and the 50/90/99th latency percentiles in ms.
measure() {
  local step=()
  case "$1" in sqlite.*) step=(-s "$run/step.lua") ;; form.*) step=(-s "$top/bench/form.lua") ;; esac
  wrk -t2 -c"$conns" -d"${seconds}s" --latency "${step[@]}" "$(url "$1")" > "$run/wrk.out"
  awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec/ { rps = $2 }
    / 50%/ { p50 = ms($2) } / 90%/ { p90 = ms($2) } / 99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %.2f %.2f %d\n", rps, p50, p90, p99, bad }' "$run/wrk.out"
}

# Warm up every worker, then measure. The pages take turns over several
# rounds and each figure is the median of its rounds, so that a slow spell
# of a shared machine does not land on one side only.
pages=(hello.js hello.php json.js json.php sqlite.js sqlite.php form.js form.php table.js table.php nocache/table.js)
for page in hello.js json.js sqlite.js hello.php json.php sqlite.php table.js table.php nocache/table.js; do
  wrk -t1 -c"$conns" -d2s "$(url $page)" >/dev/null
done
for page in form.js form.php; do wrk -t1 -c"$conns" -d2s -s "$top/bench/form.lua" "$(url $page)" >/dev/null; done
rss_before=$(worker_rss)
for round in $(seq "$rounds"); do
  for page in "${pages[@]}"; do measure "$page" >> "$run/${page//\//_}.runs"; done
done
rss_after=$(worker_rss)
median() {  # the per-field medians of a file of runs
  awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; n = NR; f = NF }
    END { for (i = 1; i <= f; i++) {
            for (a = 1; a <= n; a++) c[a] = v[i, a]
            for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (c[b] + 0 < c[a] + 0) { t = c[a]; c[a] = c[b]; c[b] = t }
            printf "%s%s", (i > 1 ? " " : ""), c[int((n + 1) / 2)] }
          print "" }' "$1"
}
declare -A r
for page in "${pages[@]}"; do r[$page]=$(median "$run/${page//\//_}.runs"); done

# One CGI request of each, averaged over 20 runs.
cgi_ms() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq 20); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.2f", d / 20 / 1000000 }'
}
zcgi=$(cgi_ms env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_FILENAME="$site/hello.js" "$bin")
pcgi=$(cgi_ms env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET REDIRECT_STATUS=200 SCRIPT_FILENAME="$site/hello.php" php-cgi)
# What a process costs before any engine work: the program and its
# libraries loaded, and nothing else.
zversion=$(cgi_ms "$bin" -version)
# A killed worker's replacement answering (the supervisor waits 100 ms first).
zrestart=$(RESTART_PORT=$((base + 3)) bash bench/restart.sh "$bin")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {  # name zorvo-fields php-fields field-index
  local z p; z=$(echo "$2" | cut -d' ' -f"$4"); p=$(echo "$3" | cut -d' ' -f"$4")
  printf "%-28s %12s %12s %8s\n" "$1" "$z" "$p" "$(ratio "$z" "$p")"
}
echo
echo "zorvo vs PHP-FPM: $workers workers each, $conns connections, median of $rounds runs of ${seconds}s"
printf "%-28s %12s %12s %8s\n" "measure" "zorvo" "php" "z/php"
for kind in hello json sqlite form table; do
  z=${r[$kind.js]}; p=${r[$kind.php]}
  row "$kind req/s" "$z" "$p" 1
  row "$kind latency p50 ms" "$z" "$p" 2
  row "$kind latency p90 ms" "$z" "$p" 3
  row "$kind latency p99 ms" "$z" "$p" 4
  row "$kind non-2xx answers" "$z" "$p" 5
done
row "table req/s, cache off" "${r[nocache/table.js]}" "${r[table.php]}" 1
printf "%-28s %12s %12s %8s   zorvo -version: %s ms\n" "CGI hello ms" "$zcgi" "$pcgi" "$(ratio "$zcgi" "$pcgi")" "$zversion"
printf "%-28s %12s\n" "worker restart ms" "$zrestart"
echo "zorvo worker RSS kB before: $rss_before"
echo "zorvo worker RSS kB after:  $rss_after"
