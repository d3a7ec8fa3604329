#!/usr/bin/env bash
# One HttpClient fetching a small page from a loopback nginx N times
# (zorvo -script), against curl given the N URLs in one -K list; both are
# also timed at 1 fetch, so start-up drops out of the time per request.
# Over HTTP and HTTPS (a throw-away CA trusted through SSL_CERT_FILE).
#   bash bench/httpclient.sh      (BENCH_FETCHES, default 2000)
# Prints µs per request for each, the ratio zorvo/curl and the number of
# connections nginx saw during the zorvo run (one is the aim).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${ZORVO_BUILD:-build}/zorvo")
fetches=${BENCH_FETCHES:-2000}
run=$(mktemp -d /tmp/zorvo-bench-http.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cd "$run"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile san.ext 2>/dev/null
mkdir -p www tmp
printf 'a small page\n' > www/page.txt
http=$(free_port); https=$(free_port)
user=""; [ "$(id -u)" = 0 ] && user="user root root;"
cat > nginx.conf <<CONF
$user
worker_processes 1;
pid $run/nginx.pid;
error_log $run/error.log;
events { worker_connections 256; }
http {
  log_format bench '\$connection';
  access_log $run/access.log bench;
  client_body_temp_path $run/tmp/body;
  proxy_temp_path $run/tmp/proxy;
  fastcgi_temp_path $run/tmp/fastcgi;
  uwsgi_temp_path $run/tmp/uwsgi;
  scgi_temp_path $run/tmp/scgi;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$http; root $run/www; }
  server {
    listen 127.0.0.1:$https ssl http2; root $run/www;
    ssl_certificate $run/server.pem; ssl_certificate_key $run/server.key;
  }
}
CONF
nginx -e "$run/error.log" -p "$run" -c "$run/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http/page.txt" && break; sleep 0.1; done
export SSL_CERT_FILE=$run/ca.pem

now_us() { echo $(( $(date +%s%N) / 1000 )); }

zorvo_run() {  # zorvo_run URL N: µs for N fetches by one HttpClient
  cat > fetch.js <<JS
var h = new HttpClient();
for (var i = 0; i < $2; i++) { h.Open('GET', '$1'); h.Send(); if (h.ResponseText.length != 13) throw 'short'; }
JS
  local start end
  start=$(now_us); "$bin" -script fetch.js > /dev/null; end=$(now_us)
  echo $((end - start))
}

curl_run() {  # curl_run URL N
  : > list.cfg
  for _ in $(seq "$2"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >> list.cfg; done
  local start end
  start=$(now_us); curl -s --cacert "$run/ca.pem" -K list.cfg; end=$(now_us)
  echo $((end - start))
}

printf '%-6s %12s %12s %7s %12s\n' proto "zorvo µs/req" "curl µs/req" ratio connections
for proto in http https; do
  port=$http; [ "$proto" = https ] && port=$https
  url="$proto://127.0.0.1:$port/page.txt"
  zorvo_run "$url" 1 > /dev/null; curl_run "$url" 1 > /dev/null   # warm caches
  z1=$(zorvo_run "$url" 1); c1=$(curl_run "$url" 1)
  : > access.log; kill -USR1 "${pids[0]}"; sleep 0.2
  zn=$(zorvo_run "$url" "$fetches")
  sleep 0.3
  connections=$(sort -u access.log | wc -l)
  cn=$(curl_run "$url" "$fetches")
  awk -v p="$proto" -v zn="$zn" -v z1="$z1" -v cn="$cn" -v c1="$c1" -v n="$fetches" -v k="$connections" 'BEGIN {
    z = (zn - z1) / (n - 1); c = (cn - c1) / (n - 1);
    printf "%-6s %12.1f %12.1f %7.2f %12d\n", p, z, c, z / c, k }'
done
