#!/usr/bin/python3
"""End-to-end checks of HttpClient and FastCGIClient: console scripts talk to
peers on loopback (an echoing and misbehaving HTTP server, nginx over HTTP
and HTTPS with HTTP/2 and a throw-away certificate authority, zorvo's own
FastCGI workers over TCP and UDP, fcgiwrap under spawn-fcgi, and a FastCGI
responder that logs each record) and print what they saw."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peerlib import (PY, ZORVO, check, cleanups, done, free_port, make_ca, run, start, stop_all, tool,  # noqa: E402
                     wait_port, work)

PEERS = os.path.join(HERE, "netclient_peers.py")

E_INVALID = 0x80010004 - 2 ** 32
E_FAILURE = 0x80010001 - 2 ** 32
E_ACCESS = 0x8001000B - 2 ** 32
E_PEER_CERT = 0x8006003C - 2 ** 32


# ---- peers ---------------------------------------------------------------------

HTTP = free_port()
start([PY, PEERS, "http", str(HTTP)])
FCGI = free_port()
FCGI_LOG = os.path.join(work, "records.log")
start([PY, PEERS, "fastcgi", str(FCGI), FCGI_LOG])

# A throw-away authority, a server certificate for 127.0.0.1 and a client one.
make_ca()
tool("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "client.key", "-out", "client.csr", "-subj",
     "/CN=zorvo client/O=Loopback")
tool("openssl", "x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
     "client.crt", "-days", "2")
with open(os.path.join(work, "client.pem"), "w") as f:
    f.write(open(os.path.join(work, "client.crt")).read() + open(os.path.join(work, "client.key")).read())
outside = tempfile.mkdtemp(prefix="zorvo-net-outside-")
cleanups.append(lambda: shutil.rmtree(outside, ignore_errors=True))
shutil.copy(os.path.join(work, "client.pem"), outside)

NGINX = free_port()
NGINX_TLS = free_port()
site = os.path.join(work, "nginx")
os.makedirs(os.path.join(site, "www"))
os.makedirs(os.path.join(site, "tmp"))
with open(os.path.join(site, "www", "page.txt"), "w") as f:
    f.write("a small page\n")
user = "user root root;" if os.getuid() == 0 else ""
with open(os.path.join(site, "nginx.conf"), "w") as f:
    f.write(f"""{user}
worker_processes 1;
pid {site}/nginx.pid;
error_log {site}/error.log info;
events {{ worker_connections 64; }}
http {{
  log_format net '$server_protocol $connection $request';
  access_log {site}/access.log net;
  client_body_temp_path {site}/tmp/body;
  proxy_temp_path {site}/tmp/proxy;
  fastcgi_temp_path {site}/tmp/fastcgi;
  uwsgi_temp_path {site}/tmp/uwsgi;
  scgi_temp_path {site}/tmp/scgi;
  server {{
    listen 127.0.0.1:{NGINX};
    root {site}/www;
  }}
  server {{
    listen 127.0.0.1:{NGINX_TLS} ssl http2;
    root {site}/www;
    ssl_certificate {work}/server.pem;
    ssl_certificate_key {work}/server.key;
    ssl_client_certificate {work}/ca.pem;
    ssl_verify_client optional;
    location = /client {{ default_type text/plain; return 200 "subject=$ssl_client_s_dn"; }}
  }}
}}
""")
start(["nginx", "-e", os.path.join(site, "error.log"), "-p", site, "-c", os.path.join(site, "nginx.conf"), "-g",
       "daemon off;"])

for port in (HTTP, FCGI, NGINX, NGINX_TLS):
    if not wait_port(port):
        print(f"FAIL peer on port {port} did not start")
        stop_all()
        sys.exit(1)

BASE = f"http://127.0.0.1:{HTTP}"


def main():
    # ---- HttpClient against the echo server ---------------------------------------
    v = run(f"""
var h = new HttpClient();
out('status before open', err(function () {{ return h.Status; }}));
out('headers before open', err(function () {{ h.GetAllResponseHeaders(); }}));
h.Open('GET', '{BASE}/redirect');
out('status after open', h.Status);
h.Send();
out('redirect status', h.Status);
out('redirect first', h.GetResponseHeader('X-First'));
out('redirect final', h.GetResponseHeader('x-final'));
out('redirect text', h.ResponseText);
out('text cached', h.ResponseText === h.ResponseText);

h.Open('POST', '{BASE}/echo');
h.Send('0123456789');
out('post', h.ResponseText);
h.Open('PUT', '{BASE}/echo'); h.Send('abc'); out('put', h.ResponseText);
h.Open('DELETE', '{BASE}/echo'); h.Send('abc'); out('delete', h.ResponseText);
h.Open('GET', '{BASE}/echo'); h.Send('abc'); out('get body', h.ResponseText);
h.Open('post', '{BASE}/echo'); h.Send('abc'); out('lower post', h.ResponseText);
h.Open('Purge', '{BASE}/echo'); h.Send(); out('custom', h.ResponseText);
h.Open('HEAD', '{BASE}/echo'); out('head body', err(function () {{ h.Send('abc'); }}));
h.Open('GET', '{BASE}/a b');
h.SetRequestHeader('x-a', '1');
h.SetRequestHeader('X-A', '2');
h.SetRequestHeader('X-Empty', '');
h.Send(undefined);
out('headers', h.ResponseText);
h.Open('GET', '{BASE}/echo'); h.Send(null); out('null body', h.ResponseText);
out('long method', err(function () {{ h.Open('ABCDEFGHIJKL', '{BASE}/'); }}));
out('blank method', err(function () {{ h.Open('GE T', '{BASE}/'); }}));
out('crlf value', err(function () {{ h.SetRequestHeader('X-Bad', 'a\\r\\nb'); }}));
out('colon name', err(function () {{ h.SetRequestHeader('X:Bad', 'a'); }}));
out('file url', err(function () {{ h.Open('GET', 'file:///etc/passwd'); }}));
h.Open('GET', '{BASE}/toftp');
out('ftp redirect', err(function () {{ h.Send(); }}));
h.Open('GET', '{BASE}/bytes'); h.Send();
out('bytes length', h.ResponseBody.length);
out('bytes second', h.ResponseBody.charCodeAt(1));
h.Open('GET', '{BASE}/jsonlatin'); h.Send();
out('json latin length', h.ResponseText.length);
out('json latin object', h.ResponseObject.a === '\\u00e9');
h.Open('GET', '{BASE}/msgpack'); h.Send();
out('msgpack object', h.ResponseObject.a);
h.Open('POST', '{BASE}/msgpackecho'); h.Send({{b: [1, 2], c: 'x'}});
out('msgpack type', h.GetResponseHeader('X-Got-Type'));
out('msgpack round trip', h.ResponseObject.b[1] + h.ResponseObject.c);
h.Open('GET', '{BASE}/zorvodata'); h.Send();
out('source text', h.ResponseObject.a[1]);
h.Open('POST', '{BASE}/echo'); h.Send({{q: 'r'}});
out('source text body', h.ResponseText);
h.Open('GET', '{BASE}/zorvocall'); h.Send();
out('source text call', err(function () {{ return h.ResponseObject; }}));
h.Open('GET', '{BASE}/xml'); h.Send();
out('xml', h.ResponseXML.toXMLString());
out('xml cached', h.ResponseXML === h.ResponseXML);
h.Open('POST', '{BASE}/echo'); h.Send(XML('<a b="1">\u00e9</a>'));
out('xml body', h.ResponseText);
h.Open('GET', '{BASE}/bytes'); h.Send();
out('stream getter', h.ResponseStream.Read(1));
h.Open('GET', '{BASE}/final'); h.Send();
out('provider', new TextStream(h).Read(3));
h.Open('GET', '{BASE}/badstatus');
out('bad status', err(function () {{ h.Send(); }}));
h.Open('GET', '{BASE}/early');
out('early close', err(function () {{ h.Send(); }}));
out('foreign this', err(function () {{ HttpClient.prototype.Open.call({{}}, 'GET', '{BASE}/'); }}));
out('foreign getter', err(function () {{
  Object.getOwnPropertyDescriptor(HttpClient.prototype, 'ResponseText').get.call(new FastCGIClient()); }}));
h.Close();
out('send after close', err(function () {{ h.Send(); }}));
out('object after close', err(function () {{ return h.ResponseObject; }}));
var s = new HttpClient();
s.Open('GET', '{BASE}/echo');
var m = new MemoryStream();
s.ResponseStream = m;
s.Send();
m.Position = 0;
out('response stream', m.Read(4));
""")
    check("Status before Open fails", v.get("status before open") == "Error retrieving http status code from unsent HttpClient request", str(v))
    check("GetAllResponseHeaders before Open fails", "unsent" in v.get("headers before open", ""), str(v))
    check("Status is -1 after Open", v.get("status after open") == "-1", str(v))
    check("302 then 200 gives 200", v.get("redirect status") == "200", str(v))
    check("only the final headers", v.get("redirect first") == "undefined" and v.get("redirect final") == "1", str(v))
    check("text of the final answer", v.get("redirect text") == "final" and v.get("text cached") == "true", str(v))
    post = v.get("post", "")
    check("a 10-byte POST carries Content-Length: 10", post.startswith("POST /echo ") and "Content-Length: 10|" in post
          and post.endswith("0123456789"), post)
    for method in ("put", "delete"):
        check(f"{method.upper()} keeps its method", v.get(method, "").startswith(method.upper() + " /echo ")
              and v.get(method, "").endswith("abc"), v.get(method))
    check("GET with a body stays GET", v.get("get body", "").startswith("GET /echo ") and v.get("get body", "").endswith("abc"),
          v.get("get body"))
    check("a known method in any case goes out in upper case", v.get("lower post", "").startswith("POST /echo "),
          v.get("lower post"))
    check("another method goes out as given", v.get("custom", "").startswith("Purge /echo "), v.get("custom"))
    check("HEAD with a body is refused", v.get("head body") != "no error", v.get("head body"))
    headers = v.get("headers", "")
    check("path a b goes out as a%20b", headers.startswith("GET /a%20b "), headers)
    check("x-a then X-A arrives once with the second value", headers.lower().count("x-a:") == 1 and "x-a: 2|" in headers, headers)
    check("an empty value goes out as X-Empty:", "|X-Empty:|" in headers, headers)
    check("Send(undefined) sends the nine bytes undefined", headers.endswith("undefined"), headers)
    check("Send(null) sends no body", "Content-Length" not in v.get("null body", "x"), v.get("null body"))
    check("methods over 11 letters are refused", v.get("long method") == "Error method argument is invalid - must be an alpha string", str(v))
    check("a method with a blank is refused", v.get("blank method") == "Error method argument is invalid - must be an alpha string", str(v))
    check("CR LF in a value is refused", v.get("crlf value") == "Error adding http headers to request", str(v))
    check("':' in a name is refused", v.get("colon name") == "Error adding http headers to request", str(v))
    check("file:// is refused", v.get("file url") == "Error setting Http Client URL", str(v))
    check("a redirect to ftp:// is not followed", v.get("ftp redirect") != "no error", str(v))
    check("ResponseBody of 41 E9 has length 2", v.get("bytes length") == "2" and v.get("bytes second") == "233", str(v))
    check("JSON labelled ISO-8859-1 decodes as UTF-8", v.get("json latin length") == "9"
          and v.get("json latin object") == "true", str(v))
    check("MessagePack answer through ResponseObject", v.get("msgpack object") == "1", str(v))
    check("Send after a MessagePack answer sends MessagePack", v.get("msgpack type") == "application/x-msgpack"
          and v.get("msgpack round trip") == "2x", str(v))
    check("a source-text answer is read as data", v.get("source text") == "2", str(v.get("source text")))
    body = v.get("source text body", "")
    check("the next object goes out as source text", "Content-Type: application/x-zorvo-data; charset=UTF-8;|" in body
          and body.endswith('({q:"r"})'), body)
    check("source text is never run", v.get("source text call") == "Error deserializing object", str(v.get("source text call")))
    check("ResponseXML is the text without its declaration", v.get("xml") == '<root>|  <item n="1">caf\u00e9</item>|</root>'
          and v.get("xml cached") == "true", str(v.get("xml")))
    xml_body = v.get("xml body", "")
    check("Send of an XML object: text/xml and its UTF-8 text", "Content-Type: text/xml|" in xml_body
          and "Content-Length: 15|" in xml_body and xml_body.endswith('<a b="1">\u00e9</a>'), xml_body)
    check("ResponseStream reads the response", v.get("stream getter") == "A", str(v.get("stream getter")))
    check("a client is a stream provider", v.get("provider") == "fin", str(v.get("provider")))
    check("uploads are sent without waiting for 100-continue", "Expect" not in v.get("put", "Expect")
          and v["__elapsed"] < 3, str(v.get("put")))
    check("a bad status line fails the Send", v.get("bad status") not in (None, "no error"), str(v))
    check("a peer closing early fails the Send", v.get("early close") not in (None, "no error"), str(v))
    check("a member on a foreign this raises", v.get("foreign this", "no error") != "no error"
          and v.get("foreign getter", "no error") != "no error", str(v))
    check("Send after Close", v.get("send after close") == "Error request has not been opened", str(v))
    check("ResponseObject after Close", v.get("object after close") == "Error request has not been opened", str(v))
    check("ResponseStream set: the body goes to the caller's stream", v.get("response stream") == "GET ", str(v))

    for label, body, code in [
        ("crlf value", f"var h = new HttpClient(); h.Open('GET', '{BASE}/'); h.SetRequestHeader('X', 'a\\r\\nb');", E_INVALID),
        ("file url", "var h = new HttpClient(); h.Open('GET', 'file:///etc/passwd');", E_INVALID),
        ("fastcgi port", "var f = new FastCGIClient(); f.Open('GET', 'fastcgi://127.0.0.1:70000/x');", E_INVALID),
        ("fastcgi early", f"var f = new FastCGIClient(); f.Open('GET', 'fastcgi://127.0.0.1:{FCGI}/early'); f.Send();", E_FAILURE),
        ("fastcgi large pair", f"var f = new FastCGIClient(); f.Open('GET', 'fastcgi://127.0.0.1:{FCGI}/x');"
                               " f.SetRequestHeader('BIG', new Array(70000).join('x'));", E_INVALID),
        ("certificate outside", f"var h = new HttpClient(); h.Open('GET', 'https://127.0.0.1:{NGINX_TLS}/client');"
                                " h.ClientCertificate = '../x/client.pem';", E_ACCESS),
    ]:
        v = run(body, name=f"code_{label.replace(' ', '_')}.js")
        check(f"result code: {label}", v.get("code") == str(code), str(v))

    # ---- Debug redacts credentials --------------------------------------------------
    v = run(f"""
var h = new HttpClient();
h.Debug = true;
h.Open('GET', '{BASE}/cookie');
h.SetRequestHeader('Authorization', 'Bearer SECRETTOKEN');
h.Send();
h.Open('GET', '{BASE}/echo');
h.Send();
out('cookie sent', h.ResponseText.indexOf('SECRETCOOKIE') >= 0);
""")
    err_text = v["__stderr"]
    check("Debug logs CURL: lines", "CURL: " in err_text, err_text[:500])
    check("the cookie engine sent the cookie back", v.get("cookie sent") == "true", str(v))
    check("no secret in the debug log", "SECRETTOKEN" not in err_text and "SECRETCOOKIE" not in err_text
          and "Authorization: ***" in err_text, err_text[:2000])

    # ---- nginx over HTTP: the connection is kept between requests ----------------
    v = run(f"""
var h = new HttpClient();
for (var i = 0; i < 3; i++) {{ h.Open('GET', 'http://127.0.0.1:{NGINX}/page.txt?n=' + i); h.Send(); out('page' + i, h.Status + ',' + h.ResponseText); }}
h.Open('GET', 'http://127.0.0.1:{NGINX}/missing'); h.Send(); out('missing', h.Status);
""", name="nginx.js")
    check("nginx pages over one HttpClient", all(v.get(f"page{i}") == "200,a small page|" for i in range(3))
          and v.get("missing") == "404", str(v))
    lines = [line.split() for line in open(os.path.join(site, "access.log")).read().splitlines() if "page.txt?n=" in line]
    check("one connection for the three requests", len(lines) == 3 and len({line[1] for line in lines}) == 1, str(lines))

    # ---- HTTPS and HTTP/2 --------------------------------------------------------
    tls = f"https://127.0.0.1:{NGINX_TLS}"
    v = run(f"var h = new HttpClient(); h.Open('GET', '{tls}/page.txt'); h.Send();", name="noca.js")
    check("without the CA Send fails with the peer verification code", v.get("code") == str(E_PEER_CERT), str(v))
    ca = {"SSL_CERT_FILE": os.path.join(work, "ca.pem")}
    v = run(f"""
var h = new HttpClient();
h.Open('GET', '{tls}/page.txt');
h.Send();
out('status', h.Status);
out('text', h.ResponseText);
out('server certificate', h.ServerCertificate !== null);
h.Open('GET', '{tls}/client');
out('late certificate', err(function () {{ h.Send(); h.ClientCertificate = 'client.pem'; }}));
var c = new HttpClient();
c.Open('GET', '{tls}/client');
c.ClientCertificate = 'client.pem';
out('certificate read back', c.ClientCertificate);
c.Send();
out('client', c.ResponseText);
var x = new HttpClient();
x.Open('GET', '{tls}/client');
x.ClientCertificate = X509.Open('client.pem');
x.Send();
out('x509 client', x.ResponseText);
""", env=ca, name="tls.js")
    check("with SSL_CERT_FILE on the CA: 200", v.get("status") == "200" and v.get("text") == "a small page|", str(v))
    check("the server certificate is kept", v.get("server certificate") == "true", str(v))
    check("ClientCertificate after Send fails", v.get("late certificate") ==
          "Error cannot set client certificate request has already been sent", str(v))
    check("ClientCertificate reads null", v.get("certificate read back") == "null", str(v))
    check("a client certificate path under the root reaches nginx", "CN=zorvo client" in v.get("client", ""), str(v))
    check("an X509Certificate with its key reaches nginx", "CN=zorvo client" in v.get("x509 client", ""), str(v))
    log = open(os.path.join(site, "access.log")).read()
    check("the HTTPS requests went over HTTP/2", "HTTP/2.0" in log and "GET /page.txt" in log, log)

    # ---- FastCGIClient against the record fixture ------------------------------------
    fc = f"fastcgi://127.0.0.1:{FCGI}"
    open(FCGI_LOG, "w").close()
    v = run(f"""
var f = new FastCGIClient();
f.Open('POST', '{fc}/echo');
f.Send(new Array(70001).join('x'));
out('stdin', f.ResponseText.match(/STDIN=\\d+/)[0]);
out('length param', f.ResponseText.match(/CONTENT_LENGTH=\\d+/)[0]);
out('method', f.ResponseText.match(/REQUEST_METHOD=\\w+/)[0]);
""", name="big.js")
    records = [line.split() for line in open(FCGI_LOG).read().splitlines()]
    stdin = [int(r[1]) for r in records if r[0] == "5"]
    check("a 70000-byte body goes out as 65528, 4472 and 0", stdin == [65528, 4472, 0], str(records))
    check("the answer saw the whole body", v.get("stdin") == "STDIN=70000" and v.get("length param") == "CONTENT_LENGTH=70000"
          and v.get("method") == "REQUEST_METHOD=POST", str(v))
    check("padding keeps records aligned", all((int(r[1]) + int(r[2])) % 8 == 0 for r in records), str(records))
    open(FCGI_LOG, "w").close()
    v = run(f"""
var f = new FastCGIClient();
f.Open('GET', '{fc}/echo');
f.Send();
out('text', f.ResponseText.length > 0);
out('status', f.Status);
out('again', f.ResponseBody.length > 0);
""", name="once.js")
    begins = [r for r in open(FCGI_LOG).read().splitlines() if r.split()[0] == "1"]
    check("Send then ResponseText sends one BEGIN_REQUEST", len(begins) == 1 and v.get("status") == "200", str(v))
    v = run(f"""
function get(path) {{ var f = new FastCGIClient(); f.Open('GET', '{fc}' + path); f.Send(); return f; }}
var a = get('/crlf'); out('crlf', a.Status + ',' + a.StatusText + ',' + a.ResponseText);
var b = get('/lflf'); out('lflf', b.Status + ',' + b.StatusText + ',' + b.GetResponseHeader('x-one') + ',' + b.ResponseText);
var c = get('/headless'); out('headless', c.Status + ',' + c.StatusText + ',' + c.ResponseText);
var d = get('/stderr'); out('stderr', d.Status + ',' + d.StatusText + ',' + d.ResponseText);
var e = get('/split'); out('split', e.GetResponseHeader('X-A') + ',' + e.ResponseText);
var g = get('/msgpack'); out('msgpack', g.ResponseObject.join('+'));
out('all headers', get('/crlf').GetAllResponseHeaders());
out('stream setter', err(function () {{ a.ResponseStream = new MemoryStream(); }}));
out('bad record', err(function () {{ get('/badrecord'); }}));
var o = new FastCGIClient();
o.Open('POST', '{fc}/echo');
o.Send({{k: 1}});
out('json type', o.ResponseText.match(/CONTENT_TYPE=[^\\n]*/)[0]);
var z = new FastCGIClient();
z.Open('POST', '{fc}/echo');
z.SetRequestHeader('CONTENT_TYPE', 'application/x-zorvo-data');
z.Send({{k: 1}});
out('source type', z.ResponseText.match(/CONTENT_TYPE=[^\\n]*/g).length);
out('header before open', err(function () {{ new FastCGIClient().SetRequestHeader('A', 'b'); }}));
out('no colon', err(function () {{ new FastCGIClient().Open('GET', 'fastcgi://localhost'); }}));
""", name="fixture.js")
    check("CR LF head: 404, its whole value, the body", v.get("crlf") == "404,404 Not Found,x", str(v))
    check("an LF LF head parses", v.get("lflf") == "201,201 Made,1,body", str(v))
    check("a headless answer is all text with Status 500", v.get("headless") == "500,500 Server Error,no head at all", str(v))
    check("STDERR is logged and the answer still read", v.get("stderr") == "200,200 OK,ok"
          and "FastCGI Client: first line" in v["__stderr"] and "FastCGI Client: second line" in v["__stderr"], str(v))
    check("a separator split over two records", v.get("split") == "1,body", str(v))
    check("an application/x-msgpack answer reads as MessagePack", v.get("msgpack") == "1+2+3", str(v))
    check("GetAllResponseHeaders is undefined", v.get("all headers") == "undefined", str(v))
    check("setting ResponseStream fails", v.get("stream setter") == "Error setting httpclient backing stream", str(v))
    check("a record of another version fails", v.get("bad record") == "Error communicating with remote fastcgi server", str(v))
    check("an object goes out as JSON", v.get("json type") == "CONTENT_TYPE=application/json", str(v))
    check("a script's CONTENT_TYPE is not doubled", v.get("source type") == "1", str(v))
    check("SetRequestHeader before Open", v.get("header before open") == "Error adding http headers to request", str(v))
    check("an endpoint without ':'", v.get("no colon") == "Error creating FastCGI Client Stream", str(v))

    # ---- zorvo -listen over TCP and UDP ---------------------------------------------
    gone = os.path.join(work, "gone.js")
    with open(gone, "w") as f:
        f.write('Response.Status = "404 Not Found"; Response.Write("gone");\n')
    tcp = free_port()
    udp = free_port(socket.SOCK_DGRAM)
    start([ZORVO, "-listen", "127.0.0.1", str(tcp), "-children", "1"], stderr=subprocess.DEVNULL)
    start([ZORVO, "-listen", "127.0.0.1", str(udp), "-children", "1", "-proto", "udp"], stderr=subprocess.DEVNULL)
    wait_port(tcp)
    time.sleep(0.5)
    for label, endpoint in (("TCP", f"fastcgi://127.0.0.1:{tcp}{gone}"), ("UDP", f"fastcgiudp://127.0.0.1:{udp}{gone}")):
        v = run(f"""
var f = new FastCGIClient();
f.ReceiveTimeout = 5000;
f.Open('GET', '{endpoint}');
f.Send();
out('answer', f.Status + ',' + f.StatusText + ',' + f.ResponseText);
""", name="listen.js")
        check(f"FastCGIClient to zorvo -listen over {label}", v.get("answer") == "404,404 Not Found,gone", str(v))

    # ---- fcgiwrap -----------------------------------------------------------------
    env_sh = os.path.join(work, "abs", "env.sh")
    os.makedirs(os.path.dirname(env_sh))
    with open(env_sh, "w") as f:
        f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n")
    os.chmod(env_sh, 0o755)
    wrap = free_port()
    start(["spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", str(wrap), "--", "/usr/sbin/fcgiwrap"],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(wrap)
    v = run(f"""
var f = new FastCGIClient();
f.Open('GET', 'fastcgi://127.0.0.1:{wrap}{env_sh}?a=1#frag');
f.Send();
var t = f.ResponseText;
out('script', t.match(/^SCRIPT_FILENAME=.*$/m)[0]);
out('uri', t.match(/^REQUEST_URI=.*$/m)[0]);
out('query', t.match(/^QUERY_STRING=.*$/m)[0]);
""", name="wrap.js")
    check("fcgiwrap sees SCRIPT_FILENAME", v.get("script") == f"SCRIPT_FILENAME={env_sh}", str(v))
    check("fcgiwrap sees REQUEST_URI", v.get("uri") == f"REQUEST_URI={env_sh}", str(v))
    check("fcgiwrap sees QUERY_STRING a=1", v.get("query") == "QUERY_STRING=a=1", str(v))

    # ---- the script time-out ends waits on silent peers -------------------------------
    for label, body in (("HttpClient", f"var h = new HttpClient(); h.Open('GET', '{BASE}/silent'); h.Send();"),
                        ("FastCGIClient", f"var f = new FastCGIClient(); f.Open('GET', '{fc}/silent'); f.Send();")):
        v = run(body + "\nout('after', 'ran on');", env={"ZORVO_TIMEOUT": "2"}, name="silent.js")
        check(f"{label}: a silent peer ends with the time-out within 4 s", v["__elapsed"] < 4
              and "after" not in v and "timeout" in (v.get("message", "") + v["__stderr"]).lower(), str(v))
    worker_timeout(fc)


def worker_timeout(fc):
    """A worker whose script waited on a silent peer serves the next request."""
    site_dir = os.path.join(work, "site")
    os.makedirs(site_dir)
    with open(os.path.join(site_dir, "wait.js"), "w") as f:
        f.write(f"var h = new HttpClient(); h.Open('GET', '{BASE}/silent'); h.Send(); Response.Write('late');\n")
    with open(os.path.join(site_dir, "hello.js"), "w") as f:
        f.write("Response.Write('next');\n")
    port = free_port()
    env = dict(os.environ, ZORVO_TIMEOUT="2")
    start([ZORVO, "-listen", "127.0.0.1", str(port), "-children", "1"], env=env, stderr=subprocess.DEVNULL)
    wait_port(port)
    v = run(f"""
var f = new FastCGIClient();
f.Open('GET', 'fastcgi://127.0.0.1:{port}{site_dir}/wait.js');
f.Send();
out('first', f.Status + ',' + (f.ResponseText.indexOf('late') < 0));
var g = new FastCGIClient();
g.Open('GET', 'fastcgi://127.0.0.1:{port}{site_dir}/hello.js');
g.Send();
out('second', g.ResponseText);
""", name="worker.js")
    check("the timed-out worker's answer is not the script's", v.get("first", "").endswith("true") and v["__elapsed"] < 6,
          str(v))
    check("the worker serves the next request", v.get("second") == "next", str(v))


main()
done()
