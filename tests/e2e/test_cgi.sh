# zorvo as a CGI program and its fixed command-line answers.
. "$(dirname "$0")/frontlib.sh"

# --- exact texts of -version and -help -------------------------------------
printf 'Zorvo Version 2.6.0 (()) FF18.0.2\r\n' > "$WORK/version.expected"
printf 'Usage: zorvo [options]\r\n\tOptions available:\r\n\t\t-script <file>\r\n\t\t-approot <application root directory>\r\n\t\t-memlimit <memory limit per process>\r\n\t\t-listen <addr:port>\r\n\t\t-children <number of child processes to spawn>\r\n\t\t-proto (tcp - default|udp|zmq)\r\n\t\t-stdin <file to treat as standard input\r\n\t\t-install <service name> <user> <password>\r\n\t\t-version\r\n\t\t-help\r\n' > "$WORK/help.expected"

"$ZORVO" -version > "$WORK/version.out" 2> "$WORK/version.err"; status=$?
check "-version prints its exact bytes" cmp -s "$WORK/version.out" "$WORK/version.expected"
check "-version exits 0 and writes nothing to stderr" test "$status" = 0 -a ! -s "$WORK/version.err"

# -help wins over -version, and looks at no variable.
ZORVO_APPROOT=/nonexistent "$ZORVO" -version -HELP > "$WORK/help.out" 2> "$WORK/help.err"; status=$?
check "-help prints its exact bytes on stderr" cmp -s "$WORK/help.err" "$WORK/help.expected"
check "-help exits 0 with nothing on stdout" test "$status" = 0 -a ! -s "$WORK/help.out"

for option in "-install svc user pass" "-service"; do
  timeout 5 "$ZORVO" $option > "$WORK/opt.out" 2>&1; status=$?
  check "$option ends at once with status 0" test "$status" = 0 -a ! -s "$WORK/opt.out"
done

# --- CGI requests ----------------------------------------------------------
ROOT="$WORK/root"
mkdir -p "$ROOT"
chmod 755 "$ROOT"
printf 'Response.Write("hello from cgi");\n' > "$ROOT/hello.js"
printf 'Response.Write("outside");\n' > "$WORK/outside.js"
chmod 644 "$ROOT/hello.js" "$WORK/outside.js"

cgi() {  # cgi SCRIPT [env...]: one CGI request, stdout to $WORK/cgi.out
  local script=$1; shift
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1 \
    SCRIPT_FILENAME="$script" "$@" "$ZORVO" < /dev/null > "$WORK/cgi.out" 2> "$WORK/cgi.err"
}

document() {  # document STATUS TEXT: the fixed error document
  printf 'Status: %s\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n%s' "$1" "$2"
}

cgi "$ROOT/hello.js"; status=$?
check "a CGI request runs its script" grep -q "hello from cgi" "$WORK/cgi.out"
check "a CGI request exits 0" test "$status" = 0

document "404 Page Not Found" "Page Not Found" > "$WORK/404.expected"
cgi "$ROOT/missing.js"
check "a missing script gives the exact 404 document" cmp -s "$WORK/cgi.out" "$WORK/404.expected"

document "500 Server Error" "Exception Occurred" > "$WORK/500.expected"
cgi "$WORK/outside.js" ZORVO_APPROOT="$ROOT"
check "a script outside the application root gives the exact 500 document" \
  cmp -s "$WORK/cgi.out" "$WORK/500.expected"

if [ "$(id -u)" = 0 ]; then
  # The binary and the script directory must be reachable by nobody.
  cp "$ZORVO" "$WORK/zorvo"
  chmod 755 "$WORK/zorvo"
  printf 'Response.Write("secret");\n' > "$ROOT/secret.js"
  chmod 600 "$ROOT/secret.js"
  document "401 Access Denied" "Access Denied" > "$WORK/401.expected"
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET SCRIPT_FILENAME="$ROOT/secret.js" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$WORK/zorvo" < /dev/null > "$WORK/cgi.out" 2>/dev/null
  check "an unreadable script gives the exact 401 document" cmp -s "$WORK/cgi.out" "$WORK/401.expected"
else
  echo "skip: the 401 check needs root to drop to nobody"
fi

# --- where the script comes from, and console mode -------------------------
run() {  # run EXPECTED_KIND what env-and-args...: "console" = the bare output, "cgi" = with a head
  local kind=$1 what=$2; shift 2
  env -i PATH="$PATH" "$@" < /dev/null > "$WORK/run.out" 2> "$WORK/run.err"
  if [ "$kind" = console ]; then
    check "$what: console output without a head" test "$(cat "$WORK/run.out")" = "hello from cgi"
  else
    check "$what: an HTTP answer with a head" bash -c "grep -q $'\r\n\r\nhello from cgi' '$WORK/run.out'"
  fi
}
run console "a script as the first argument, no GATEWAY_INTERFACE" "$ZORVO" "$ROOT/hello.js"
run cgi "a script as the first argument under CGI" GATEWAY_INTERFACE=CGI/1.1 "$ZORVO" "$ROOT/hello.js"
run console "-script" "$ZORVO" -script "$ROOT/hello.js"
run cgi "ZORVO_SCRIPT never sets console mode" ZORVO_SCRIPT="$ROOT/hello.js" GATEWAY_INTERFACE=CGI/1.1 "$ZORVO"
run cgi "-script without a file falls back to ZORVO_SCRIPT" ZORVO_SCRIPT="$ROOT/hello.js" GATEWAY_INTERFACE=CGI/1.1 \
  "$ZORVO" -script
env -i PATH="$PATH" "$ZORVO" -approot "$ROOT" "$ROOT/hello.js" < /dev/null > "$WORK/run.out" 2>/dev/null
check "a bare word after an option is no first-argument script" cmp -s "$WORK/run.out" "$WORK/500.expected"

# --- settings that cannot be used ------------------------------------------
printf 'x' > "$WORK/afile"
cgi "$ROOT/hello.js" ZORVO_APPROOT="$WORK/afile"; status=$?
check "an application root that is a file ends with status 1" test "$status" = 1
cgi "$ROOT/hello.js" ZORVO_APPROOT="$WORK/nonexistent"; status=$?
check "a missing application root ends with a failure status" test "$status" != 0
check "a missing application root is logged" grep -q "app root" "$WORK/cgi.err"

# A memory limit that would overflow a 32-bit byte count, or a negative one,
# never becomes a tiny heap: the script still runs.
for limit in 99999999999 4096 -5 junk 0; do
  cgi "$ROOT/hello.js" ZORVO_MEMLIMIT="$limit"
  check "memory limit '$limit' still runs the script" grep -q "hello from cgi" "$WORK/cgi.out"
done
cgi "$ROOT/hello.js" ZORVO_MEMLIMIT=-5
check "a negative memory limit is refused with its message" grep -q "Could not retrieve memlimit from command line" "$WORK/cgi.err"
env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$ROOT/hello.js" "$ZORVO" -memlimit 99999999999 \
  < /dev/null > "$WORK/cgi.out" 2> "$WORK/cgi.err"
check "a -memlimit past the engine's largest heap is clamped" grep -q "4095 MiB" "$WORK/cgi.err"

# -maxrequests with a value that is no number goes on without a limit.
cgi "$ROOT/hello.js" FCGI_MAX_REQUESTS=abc
check "an unparsable FCGI_MAX_REQUESTS is logged and ignored" grep -q "Could not convert FCGI_MAX_REQUESTS to integer - abc" "$WORK/cgi.err"

finish
