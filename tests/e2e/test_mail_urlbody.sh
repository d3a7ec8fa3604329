#!/bin/bash
# Mail bodies fetched from a FastCGI URL: CGI scripts behind spawn-fcgi and
# fcgiwrap give an HTML page (sent as multipart/related with the inline image
# the build names) and a plain page, delivered to an aiosmtpd relay.
#
# The inline image's address is a build setting on a fixed port, so peers and
# zorvo run in a private network namespace. fcgiwrap runs the script that a
# request's path names, so it is chrooted (spawn-fcgi -c) into a scratch root
# holding the scripts at the paths the URLs name, with /usr bound read-only
# in a mount namespace of its own.
source "$(dirname "$0")/frontlib.sh"
source "$(dirname "$0")/netnslib.sh"
netns_require
PY=/usr/bin/python3
for tool in spawn-fcgi /usr/sbin/fcgiwrap unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 0; }
done

CONFIG=$(dirname "$ZORVO")/generated/buildconfig.h
IMAGE_URL=$(sed -n 's/^#define ZORVO_MAIL_INLINE_IMAGE_URL "\(.*\)"$/\1/p' "$CONFIG")
IMAGE_CID=$(sed -n 's/^#define ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID "\(.*\)"$/\1/p' "$CONFIG")
if ! [[ "$IMAGE_URL" =~ ^fastcgi://127\.0\.0\.1:([0-9]+)(/[^?#]+/[^/?#]+)$ ]]; then
  echo "skipped: the inline image URL $IMAGE_URL is not a loopback path this test can serve"
  exit 0
fi
FCGI_PORT=${BASH_REMATCH[1]}
IMAGE_PATH=${BASH_REMATCH[2]}
SMTP_PORT=2525

netns_create

# ---- the scripts' root ----------------------------------------------------------

ROOT=$WORK/root
mkdir -p "$ROOT/usr" "$ROOT/site" "$ROOT$(dirname "$IMAGE_PATH")"
for link in bin lib lib64 sbin; do [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$ROOT/$link"; done
"$PY" - "$ROOT/site/image.bin" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + bytes([255, 0, 0, 10, 200, 30]) for _ in range(2))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
EOF
printf '<html><body><p>caf\303\251 --1234 =</p><img src="cid:%s"></body></html>' "${IMAGE_CID:1:-2}" \
  > "$ROOT/site/page.html"
cat > "$ROOT/site/page.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/html; charset=utf-8\r\n\r\n'
cat /site/page.html
EOF
cat > "$ROOT/site/plain.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain; charset=utf-8\r\n\r\n'
printf 'plain caf\303\251\nsecond line'
EOF
cat > "$ROOT/site/image.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: image/png\r\n\r\n'
cat /site/image.bin
EOF
chmod 755 "$ROOT/site/"*.cgi
cp "$ROOT/site/image.cgi" "$ROOT$IMAGE_PATH"

netns_spawn unshare -m sh -c 'mount --bind -o ro /usr "$1/usr" && exec spawn-fcgi -n -c "$1" -a 127.0.0.1 -p "$2" -- /usr/sbin/fcgiwrap' \
  sh "$ROOT" "$FCGI_PORT" 2>"$WORK/fcgiwrap.log"
PEER_LOG=$WORK/peer.log
: > "$PEER_LOG"
netns_spawn "$PY" "$ZORVO_SOURCE_DIR/tests/e2e/smtp_peer.py" "$SMTP_PORT" "$PEER_LOG" "$WORK/ready" ok 2>"$WORK/peer.err"
wait_file "$WORK/ready" || { echo "the SMTP peer did not start" >&2; cat "$WORK/peer.err" >&2; exit 1; }
netns_exec "$PY" - "$FCGI_PORT" <<'EOF' || { echo "fcgiwrap did not start" >&2; cat "$WORK/fcgiwrap.log" >&2; exit 1; }
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
EOF

URL=fastcgi://127.0.0.1:$FCGI_PORT
run() {  # run SCRIPT-TEXT: the script's output, inside the namespace
  printf '%s\n' "$1" > "$WORK/s.js"
  : > "$PEER_LOG"
  ZORVO_MAIL=127.0.0.1:$SMTP_PORT netns_exec "$ZORVO" -script "$WORK/s.js" 2>>"$WORK/zorvo.err"
}
attempt='function attempt(f) { try { f(); return "sent"; } catch (e) { return e.message; } }
'
delivered() { grep -c '"cmd": "DATA"' "$PEER_LOG"; }
# reads PYTHON: runs the checks on the one delivered message, parsed as m.
reads() {
  "$PY" - "$PEER_LOG" "$ROOT/site" "$IMAGE_CID" "$1" <<'EOF'
import email, json, sys
content = [json.loads(l) for l in open(sys.argv[1]) if '"DATA"' in l][0]["content"]
m = email.message_from_string(content)
site, cid = sys.argv[2], sys.argv[3]
def related(r):
    assert r.get_content_type() == "multipart/related", r.get_content_type()
    assert r.get_param("type") == "text/html", r.get_param("type")
    assert r.get_boundary() != "1234" and len(r.get_boundary()) == 25, r.get_boundary()
    page, image = r.get_payload()
    assert page.get_content_type() == "text/html"
    assert page.get_payload(decode=True) == open(site + "/page.html", "rb").read(), page.get_payload(decode=True)
    assert image.get_content_type() == "image/png" and image["Content-ID"] == cid, (image.items())
    return image.get_payload(decode=True)
exec(sys.argv[4])
EOF
}

# ---- an HTML page with its image ------------------------------------------------

out=$(run "$attempt"'Response.Write(attempt(function () {
  var m = new MailMessage("'"$URL"'/site/page.cgi"); m.Send("shop@x.test", "a@x.test", "page"); }))')
check "a URL body of an HTML page is sent" [ "$out" = sent ]
check "it is multipart/related: the page, then the inline PNG by its Content-ID" \
  reads 'assert related(m) == open(site + "/image.bin", "rb").read(); assert m["Subject"] == "page"'

printf 'attached bytes' > "$WORK/data.txt"
out=$(run "$attempt"'Response.Write(attempt(function () {
  var m = new MailMessage("'"$URL"'/site/page.cgi"); m.Attachments.Add("data.txt", "text/plain", "data.txt");
  m.Send("shop@x.test", "a@x.test", "with attachment"); }))')
check "with an attachment, it is the first part of multipart/mixed" reads '
assert m.get_content_type() == "multipart/mixed", m.get_content_type()
first, attached = m.get_payload()
assert related(first) == open(site + "/image.bin", "rb").read()
assert attached.get_filename() == "data.txt" and attached.get_payload(decode=True) == b"attached bytes"'

# ---- a page of another type -----------------------------------------------------

out=$(run "$attempt"'Response.Write(attempt(function () {
  new MailMessage("'"$URL"'/site/plain.cgi").Send("shop@x.test", "a@x.test", "plain"); }))')
check "a URL body of a plain page is sent" [ "$out" = sent ]
check "it is the page alone, quoted-printable, with the page's own type" reads '
assert m.get_content_type() == "text/plain" and m.get_content_charset() == "utf-8", m.items()
assert m["Content-Transfer-Encoding"] == "quoted-printable"
# The relay keeps the line end that comes before the final dot.
assert m.get_payload(decode=True).decode("utf-8").rstrip("\r\n") == "plain café\nsecond line", m.get_payload(decode=True)'

# ---- failures -------------------------------------------------------------------

out=$(run "$attempt"'Response.Write(attempt(function () {
  new MailMessage("'"$URL"'/site/missing.cgi").Send("shop@x.test", "a@x.test", "missing"); }))')
check "a page the server does not have fails the Send ($out)" \
  [ "$out" = "Error creating message body from URL $URL/site/missing.cgi" ]
check "and nothing is delivered" [ "$(delivered)" = 0 ]

out=$(run "$attempt"'Response.Write(attempt(function () {
  new MailMessage("fastcgi://127.0.0.1:1/site/page.cgi").Send("shop@x.test", "a@x.test", "x"); }))')
check "an unreachable FastCGI address fails the Send" \
  [ "$out" = "Error creating message body from URL fastcgi://127.0.0.1:1/site/page.cgi" ]

rm "$ROOT$IMAGE_PATH"
out=$(run "$attempt"'Response.Write(attempt(function () {
  new MailMessage("'"$URL"'/site/page.cgi").Send("shop@x.test", "a@x.test", "no image"); }))')
check "without its image the page is still sent" [ "$out" = sent ]
check "with an empty image part" reads 'assert related(m) == b""'

finish
