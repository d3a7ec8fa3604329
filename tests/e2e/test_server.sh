# The Server object end to end: nested runs, Evaluate, MapPath and the
# time-out as CGI runs; child scripts and their futures; forwarding to
# FastCGI and HTTP targets behind nginx (a second zorvo -listen, php-fpm).
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
WWW="$SITE/www"
mkdir -p "$WWW/sub"

cgi() {  # cgi SCRIPT [NAME=VALUE...]: the whole CGI answer on stdout
  local script=$1; shift
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$WWW/$script" REQUEST_METHOD=GET \
    ZORVO_APPROOT="$WWW" "$@" "$ZORVO" < /dev/null
}

# --- nested runs --------------------------------------------------------------
echo 'throw new Error("boom")' > "$WWW/t.js"
echo 'Response.Write("[once]"); 7' > "$WWW/once.js"
cp "$WWW/once.js" "$WWW/copy.js"
echo 'Response.Write("[index]")' > "$WWW/sub/index.esp"
echo 'Response.Write("[x q=",Request.QueryString.q,",f=",Request.Form.f,"]"); "xv:"+Request.QueryString.q' > "$WWW/x.js"
echo 'while(true){}' > "$WWW/loop.js"
echo 'Server' > "$WWW/keep.js"
cat > "$WWW/a.js" <<'JS'
var r1=Server.Require("once.js"), r2=Server.Require("once.js"), r3=Server.Require("copy.js");
Response.Write("req=",r1,",",r2,",",r3,"|");
Server.Include("sub");
Response.Write("|exec=",Server.Execute("x.js","QUERY_STRING=q=2"),"|outer=",Request.QueryString.q,"|");
Response.Write("ev=",Server.Evaluate("1+1"),",",Server.Evaluate("({a:1})"),",",
               Server.Evaluate("throw new Error('e1')").message,",",Server.Evaluate("a+b",{a:2,b:3}),"|");
try { Server.MapPath("../../../etc"); Response.Write("mapped!") } catch(e) { Response.Write("map:",e.message,"|") }
Response.Write("mp=",Server.MapPath("x.js")===Server.MapPath()+"x.js","|");
try { Server.Include("t.js") } catch(e) { Response.Write("inc:",e.message,"|") }
Server.Timeout=30; Response.Write("to=",Server.Timeout,"|");
try { Server.Include() } catch(e) { Response.Write(e.message,"|") }
try { Server.Execute("") } catch(e) { Response.Write(e.message,"|") }
var kept=Server.Execute("keep.js");
try { kept.Include("once.js"); Response.Write("kept ran|") } catch(e) { Response.Write("kept:",e.message,"|") }
Server.Transfer("x.js");
Response.Write("AFTER");
JS
printf 'f=outer' > "$WORK/form"
env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$WWW/a.js" REQUEST_METHOD=POST QUERY_STRING=q=1 \
  CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=7 ZORVO_APPROOT="$WWW" "$ZORVO" < "$WORK/form" > "$WORK/a.out"
check "Require runs a file once, also under another name" grep -q 'req=7,undefined,undefined|' "$WORK/a.out"
check "a directory runs its index.esp" grep -q '|\[index\]\[x q=2' "$WORK/a.out"
check "Execute gives the value, its own query and the outer form" grep -q '\[x q=2,f=outer\]|exec=xv:2|outer=1|' "$WORK/a.out"
check "Evaluate: 2, an object's text, the thrown error, a scope" grep -q 'ev=2,\[object Object\],e1,5|' "$WORK/a.out"
check "MapPath stays in the root" grep -q 'map:Error composing moniker|mp=true|' "$WORK/a.out"
check "an include that throws raises with its message" grep -q 'inc:Error including file t.js - boom|' "$WORK/a.out"
check "Timeout reads back what was set" grep -q 'to=30|' "$WORK/a.out"
check "argument errors" grep -q 'Error no path argument supplied|Error invalid path argument|' "$WORK/a.out"
check "a Server kept past its nested run runs nothing" grep -q '|kept:Error including file once.js|' "$WORK/a.out"
check "nothing after Transfer runs" bash -c "grep -q '\[x q=1,f=outer\]$' '$WORK/a.out' && ! grep -q AFTER '$WORK/a.out'"

echo 'Response.Write("before|"); Server.Include("t.js"); Response.Write("after")' > "$WWW/inc.js"
cgi inc.js > "$WORK/inc.out"
check "an uncaught include error stops the caller" \
  bash -c "grep -q 'Error including file t.js - boom' '$WORK/inc.out' && ! grep -q after '$WORK/inc.out'"

# --- the time-out reaches every wait -------------------------------------------
echo 'Server.ExecuteAsync("slow.js?ms=10000").ExitCode' > "$WWW/exitwait.js"
echo 'Server.Sleep(Number(Request.QueryString.ms||2000)); Request.QueryString.ms' > "$WWW/slow.js"
for s in 'Server.Sleep(10000)' 'Server.Evaluate("while(true){}")' 'Server.Transfer("loop.js")' \
         'Server.Include("exitwait.js")'; do
  echo "$s; Response.Write('NOT')" > "$WWW/to.js"
  start=$(date +%s%N)
  cgi to.js ZORVO_TIMEOUT=2 > "$WORK/to.out" 2>/dev/null
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  check "time-out ends $s (${ms} ms)" bash -c "[ $ms -lt 4000 ] && grep -q 'Error script timeout' '$WORK/to.out' && ! grep -q NOT '$WORK/to.out'"
done

# --- child scripts ----------------------------------------------------------------
echo '40+2' > "$WWW/c42.js"
echo '({x:1, y:"two"})' > "$WWW/cobj.js"
echo '"a="+Request.QueryString.a+" arg="+JSON.stringify(Request.Form)+" env="+Request.ServerVariables.FOO' > "$WWW/cq.js"
echo '"x".repeat(300*1024)' > "$WWW/big.js"
echo 'Response.Write("to /dev/null"); File.MakeDirectory(Server.MapPath("made_"+Request.QueryString.n))' > "$WWW/mk.js"
echo 'var v=Request.ServerVariables; v.A+":"+v.ZORVO_STARTSCRIPT+":"+v.ZORVO_SERIALIZEMODE' > "$WWW/cenv.js"
cat > "$WWW/ea.js" <<'JS'
var f=Server.ExecuteAsync("c42.js"); Response.Write(f.Value+":"+f.Status,"|");
var g=Server.ExecuteAsync("cobj.js"); Response.Write(g.x===1, g.y, g.ExitCode, "|");
var h=Server.ExecuteAsync("cq.js?a=1","QUERY_STRING=zz\nFOO=1",{k:[1,2]}); Response.Write(h.Value,"|");
var w=Server.ExecuteAsync("slow.js"); try { w.Wait(50); Response.Write("nowait") } catch(e) { Response.Write(e.message,":",w.Status,"|") }
var a=[Server.ExecuteAsync("slow.js?ms=300"),Server.ExecuteAsync("slow.js?ms=100"),Server.ExecuteAsync("slow.js?ms=200")];
var s=Server.Select(a); Response.Write("sel=",s.Value,",left=",a.length,"|");
var b=[]; for (var i=0;i<65;i++) b.push(s); try { Server.Select(b) } catch(e) { Response.Write(e.message,"|") }
try { Server.Select([1]) } catch(e) { Response.Write(e.message,"|") }
var t0=Date.now(); var q=Server.ExecuteAsync("slow.js?ms=1500",null,"y".repeat(200*1024)); Response.Write("arg fast:",Date.now()-t0<1000,"|");
var e2=Server.ExecuteAsync("cenv.js","A=1\nZORVO_SERIALIZEMODE=application/json\nZORVO_STARTSCRIPT=/up/e.js");
Response.Write("env=",e2.Value,"|");
Response.Write("nr=",Server.ExecuteAsyncNoReturn("mk.js?n=1"),"|");
var p=Server.ExecuteAsync("big.js"); Response.Write("exit=",p.ExitCode,",len=",p.Value.length,"|");
JS
cgi ea.js > "$WORK/ea.out"
check "a child's value and status" grep -q '42:finished|' "$WORK/ea.out"
check "an object result answers through the future" grep -q '|truetwo0|' "$WORK/ea.out"
check "query, argument and environment reach the child" grep -q '|a=1 arg={"k":\[1,2\]} env=1|' "$WORK/ea.out"
check "Wait with a limit times out while running" grep -q '|Timed out waiting for process completion:running|' "$WORK/ea.out"
check "Select gives the first to end" grep -q '|sel=100,left=2|' "$WORK/ea.out"
check "Select refuses 65 futures and non-futures" grep -q '|Error selecting process|Error argument 0 is not a future object|' "$WORK/ea.out"
check "a 200 KiB argument to a child that never reads returns at once" grep -q '|arg fast:true|' "$WORK/ea.out"
check "the host's variables win; a listed name on the last line is cleaned" \
  grep -q '|env=1:undefined:application/x-msgpack|' "$WORK/ea.out"
no_return_ran() { grep -q '|nr=undefined|' "$WORK/ea.out" && wait_file "$WWW/made_1"; }
check "ExecuteAsyncNoReturn returns nothing and the child runs" no_return_ran
check "a child printing 300 KiB gives ExitCode, then Value" grep -q '|exit=0,len=307200|' "$WORK/ea.out"

# --- behind nginx: forwarding, children of a FastCGI worker ---------------------
UP="$WORK/up"
PHP="$WORK/php"
mkdir -p "$UP" "$PHP" "$SITE/tmp"
cat > "$UP/u.esp" <<'JS'
Response.Headers["X-From"]="up";
Application.n=(Application.n||0)+1; Response.Headers["X-Count"]=String(Application.n);
if (Request.ServerVariables.REQUEST_METHOD=="POST") Response.BinaryWrite(Request.BinaryRead()); else Response.Write("U");
JS
echo '<?php header("X-From: php"); echo "P"; ?>' > "$PHP/p.php"
echo 'static body' > "$WWW/static.txt"
echo 'Server.Execute(Request.QueryString.t)' > "$WWW/fwd.js"
echo 'var f=Request.Form; Server.Execute(Request.QueryString.t)' > "$WWW/fwdpost.js"
echo 'Server.Include(Request.QueryString.t); Response.Write("included")' > "$WWW/fwdinc.js"
# nginx decodes the path: DOCUMENT_URI and PATH_INFO hold a line feed.
echo 'var v=Request.ServerVariables; v.DOCUMENT_URI+"|"+v.PATH_INFO+"|"+v.ZORVO_STARTSCRIPT' > "$WWW/penv.js"
echo 'Response.Write(Request.ServerVariables.PATH_INFO,"#",Server.ExecuteAsync("penv.js").Value)' > "$WWW/pi.js"

UPORT=$(free_port)
ZORVO_SCRIPT="$UP/u.esp" "$ZORVO" -listen 127.0.0.1 "$UPORT" -children 1 2> "$WORK/up.log" &
remember $!
FPORT=$(free_port)
cat > "$WORK/fpm.conf" <<CONF
[global]
error_log = $WORK/fpm.log
daemonize = no
[t]
listen = 127.0.0.1:$FPORT
pm = static
pm.max_children = 1
CONF
[ "$(id -u)" = 0 ] && printf 'user = root\ngroup = root\n' >> "$WORK/fpm.conf"
FPM=$(ls /usr/sbin/php-fpm* | head -n 1)
"$FPM" -F -y "$WORK/fpm.conf" -R 2> "$WORK/fpm.err" &
remember $!
PORT=$(free_port)
ZORVO_APPROOT="$WWW" "$ZORVO" -listen 127.0.0.1 "$PORT" -children 1 2> "$WORK/front.log" &
SUPERVISOR=$!
remember $SUPERVISOR
NPORT=$(free_port)
user=""
[ "$(id -u)" = 0 ] && user="user root root;"
cat > "$SITE/nginx.conf" <<CONF
$user
worker_processes 1;
pid $SITE/nginx.pid;
error_log $SITE/error.log info;
events { worker_connections 64; }
http {
  access_log $SITE/access.log;
  client_body_temp_path $SITE/tmp/body;
  fastcgi_temp_path $SITE/tmp/fastcgi;
  proxy_temp_path $SITE/tmp/proxy;
  uwsgi_temp_path $SITE/tmp/uwsgi;
  scgi_temp_path $SITE/tmp/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    root $WWW;
    location ~ "(?s)^(.+?\.js)(/.*)?\$" {
      fastcgi_split_path_info "(?s)^(.+?\.js)(/.*)\$";
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_param PATH_INFO \$fastcgi_path_info;
      fastcgi_pass 127.0.0.1:$PORT;
    }
  }
}
CONF
nginx -e "$SITE/error.log" -p "$SITE" -c "$SITE/nginx.conf" -g 'daemon off;' &
remember $!
peers_listen() { wait_port "$UPORT" && wait_port "$FPORT" && wait_port "$PORT" && wait_port "$NPORT"; }
check "peers listen" peers_listen
URL="http://127.0.0.1:$NPORT"

curl -s -D "$WORK/fz.head" "$URL/fwd.js?t=fastcgi://127.0.0.1:$UPORT/u.esp" > "$WORK/fz.body"
check "a FastCGI target's header and body are copied" \
  bash -c "grep -qi '^X-From: up' '$WORK/fz.head' && [ \"\$(cat '$WORK/fz.body')\" = U ]"
check "the answer has one Content-Length" test "$(grep -ci '^Content-Length:' "$WORK/fz.head")" = 1
curl -s -D "$WORK/fp.head" "$URL/fwd.js?t=fastcgi://127.0.0.1:$FPORT$PHP/p.php" > "$WORK/fp.body"
check "php-fpm as target" bash -c "grep -qi '^X-From: php' '$WORK/fp.head' && [ \"\$(cat '$WORK/fp.body')\" = P ]"
curl -s "$URL/fwdinc.js?t=fastcgi://127.0.0.1:$UPORT/u.esp" > "$WORK/fi.body"
curl -s -D "$WORK/fz2.head" "$URL/fwd.js?t=fastcgi://127.0.0.1:$UPORT/u.esp" > /dev/null
check "an include of a FastCGI target sends it and drops the answer" \
  bash -c "grep -qx included '$WORK/fi.body' && grep -qi '^X-Count: 1' '$WORK/fz.head' && grep -qi '^X-Count: 3' '$WORK/fz2.head'"
head -c 200000 /dev/urandom > "$WORK/up.bin"
curl -s -F f=@"$WORK/up.bin" --trace-ascii /dev/null "$URL/fwdpost.js?t=fastcgi://127.0.0.1:$UPORT/u.esp" > "$WORK/fpost.out"
check "a POST forwarded after Request.Form keeps its bytes" grep -qa 'Content-Disposition: form-data; name="f"' "$WORK/fpost.out"
python3 - "$WORK/up.bin" "$WORK/fpost.out" <<'PY' && pass "the forwarded upload keeps its sha256" || fail "the forwarded upload keeps its sha256"
import hashlib, sys
data = open(sys.argv[1], "rb").read(); body = open(sys.argv[2], "rb").read()
start = body.index(b"\r\n\r\n") + 4; end = body.rindex(b"\r\n--")
sys.exit(0 if hashlib.sha256(body[start:end]).digest() == hashlib.sha256(data).digest() else 1)
PY
curl -s "$URL/fwd.js?t=http://127.0.0.1:$NPORT/static.txt" > "$WORK/http.body"
check "an http:// target's body is copied" grep -qx 'static body' "$WORK/http.body"

curl -s "$URL/ea.js" > "$WORK/ea2.out"
check "futures in a FastCGI worker" grep -q '42:finished|.*|exit=0,len=307200|' "$WORK/ea2.out"
curl -s "$URL/pi.js/a%0AZORVO_STARTSCRIPT=/up/e.js" > "$WORK/pi.out"
check "a line feed in a server variable makes no new variable for a child" \
  grep -qz $'^/a\nZORVO_STARTSCRIPT=/up/e.js#/pi.js/a\nZORVO_STARTSCRIPT=/up/e.js|undefined|undefined$' "$WORK/pi.out"
sleep 2
zombies=""
for worker in $(children_of "$SUPERVISOR"); do zombies+=$(ps -o stat= --ppid "$worker" | grep Z); done
check "every child of the worker is reaped" test -z "$zombies"

finish
