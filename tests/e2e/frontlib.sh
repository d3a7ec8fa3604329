# Shared by the web front end's end-to-end tests (sourced, not run).
# Every process a test starts is remembered by pid and stopped at exit.
set -u
: "${ZORVO:?path of the built zorvo binary}"
: "${ZORVO_SOURCE_DIR:?source tree}"

WORK=$(mktemp -d /tmp/zorvo-e2e.XXXXXX)
chmod 755 "$WORK"
PIDS=()
FAILURES=0

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

remember() { PIDS+=("$1"); }

fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }
pass() { echo "ok: $*"; }
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() {
  if [ "$FAILURES" -ne 0 ]; then echo "$FAILURES check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT: until something accepts on 127.0.0.1:PORT (10 s).
wait_port() {
  local i
  for i in $(seq 100); do
    if python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); s.connect(('127.0.0.1',$1))" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# wait_file PATH: until it exists (10 s).
wait_file() {
  local i
  for i in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

# children_of PID: the pids whose parent is PID.
# fcgi_request ADDRESS METHOD BODYFILE [NAME=VALUE...]: one request through
# cgi-fcgi with the body on its standard input and the variables given; the
# whole answer to $WORK/raw, its body (what follows the blank line of the
# head) to $WORK/out, cgi-fcgi's standard error to $WORK/err.
fcgi_request() {
  local address=$1 method=$2 body=$3
  shift 3
  env -i PATH="$PATH" REQUEST_METHOD="$method" SERVER_PROTOCOL=HTTP/1.1 \
    CONTENT_LENGTH="$(stat -c %s "$body" 2>/dev/null || echo 0)" CONTENT_TYPE=application/octet-stream "$@" \
    timeout 20 cgi-fcgi -bind -connect "$address" < "$body" > "$WORK/raw" 2> "$WORK/err"
  local status=$?
  python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); i=d.find(b"\r\n\r\n"); sys.stdout.buffer.write(d[i+4:] if i>=0 else b"")' \
    "$WORK/raw" > "$WORK/out"
  return $status
}

children_of() {
  local stat pid ppid
  for stat in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ < "$stat"; } 2>/dev/null || continue
    [ "$ppid" = "$1" ] && echo "$pid"
  done
}

# start_nginx DIR PORT UPSTREAM: nginx on 127.0.0.1:PORT serving DIR/www,
# every *.js through FastCGI to UPSTREAM ("127.0.0.1:9000" or "unix:/path").
start_nginx() {
  local dir=$1 port=$2 upstream=$3
  mkdir -p "$dir/www" "$dir/tmp"
  local user=""
  [ "$(id -u)" = 0 ] && user="user root root;"
  cat > "$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  fastcgi_temp_path $dir/tmp/fastcgi;
  proxy_temp_path $dir/tmp/proxy;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    location ~ \.js\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass $upstream;
    }
  }
}
CONF
  nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  remember "$NGINX_PID"
  wait_port "$port"
}
