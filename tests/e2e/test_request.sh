# Request and Response collections end to end: CGI runs for the query
# string and cookie parsing, then curl through nginx to zorvo -listen for
# forms, uploads, bodies, cookie jars and enciphered cookies (checked with
# openssl enc).
. "$(dirname "$0")/frontlib.sh"

SITE="$WORK/site"
WWW="$SITE/www"
mkdir -p "$WWW"

cgi() {  # cgi SCRIPT [NAME=VALUE...] < body: the whole CGI answer on stdout
  local script=$1; shift
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$WWW/$script" REQUEST_METHOD=GET "$@" "$ZORVO"
}

# --- CGI: query string and cookies -------------------------------------------
cat > "$WWW/q.js" <<'JS'
var q=Request.QueryString; Response.Write(q.a.join(","),"|",q.b===null,"|",q.c==="","|",String(q))
JS
cgi q.js QUERY_STRING='a=1&a=2&b&c=' < /dev/null > "$WORK/q.out"
check "query pairs, null and empty values, raw text" grep -q '^1,2|true|true|a=1&a=2&b&c=$' "$WORK/q.out"
check "the answer is 26 bytes long" grep -q $'^Content-Length: 26\r$' "$WORK/q.out"

cat > "$WWW/c.js" <<'JS'
Response.Write(Request.Cookies.a.x,"|",Request.Cookies.b,"|",typeof Request.Cookies.c,":",Request.Cookies.c)
JS
cgi c.js HTTP_COOKIE='a=js%3A(%7Bx%3A1%7D); b=%zz; c=js%3ARequest' < /dev/null > "$WORK/c.out"
check "typed, undecodable and code-like cookies" grep -q '^1|%zz|string:js:Request$' "$WORK/c.out"

cat > "$WWW/args.js" <<'JS'
var q=Request.QueryString; Response.Write(JSON.stringify(q.x),"|",q.y)
JS
(cd "$WWW" && "$ZORVO" -script args.js -x 1 -x 2 -y 3) > "$WORK/args.out"
check "console arguments become the query" grep -q '^\["1","2"\]|3$' "$WORK/args.out"

cat > "$WWW/mail.js" <<'JS'
var f=Request.Form; Response.Write(f.Subject,"|",f.From,"|",String(f.TextBody).trim())
JS
printf 'From: a@x.test\r\nSubject: =?utf-8?Q?caf=C3=A9?=\r\nContent-Type: text/plain\r\n\r\nhello body\r\n' > "$WORK/msg.eml"
cgi mail.js REQUEST_METHOD=POST CONTENT_TYPE=message/rfc822 CONTENT_LENGTH="$(stat -c %s "$WORK/msg.eml")" \
  < "$WORK/msg.eml" > "$WORK/mail.out"
check "a message/rfc822 body is the parsed message" grep -q '^café|a@x.test|hello body$' "$WORK/mail.out"

# --- through nginx to zorvo -listen ---------------------------------------------
cat > "$WWW/form.js" <<'JS'
var f=Request.Form, mode=Request.QueryString.mode;
if (mode=="file") Response.Write(f.f.ContentLength,"|",f.f.FileName,"|",f.f.ContentType,"|",JSON.stringify(f.t));
else if (mode=="echo") Response.BinaryWrite(String(Request.Form.f));
else if (mode=="json") Response.Write(f.x[1]===2);
else Response.Write(JSON.stringify(f));
JS
cat > "$WWW/raw.js" <<'JS'
if (Request.QueryString.split) { var a=Request.BinaryRead(3), b=Request.BinaryRead(); Response.Write(a.length,"+",b.length,"|",a,b); }
else Response.BinaryWrite(Request.BinaryRead());
JS
cat > "$WWW/set.js" <<'JS'
Response.Cookies.a={x:1};
Response.Cookies.Encrypt("s",{Key:"k1",Hash:"SHA256",Algorithm:"AES"},{n:5});
Response.Write("set");
JS
cat > "$WWW/get.js" <<'JS'
var other={Key:"other",Hash:"SHA256",Algorithm:"AES"}, record={Key:"k1",Hash:"SHA256",Algorithm:"AES"};
var v=Request.Cookies.Decrypt("s",[other,record]);
Response.Write(Request.Cookies.a.x===1,"|",v&&v.n,"|",Request.Cookies.Decrypt("s",other));
JS
cat > "$WWW/heads.js" <<'JS'
var c=Response.Cookies, h=Response.Headers;
c.a=1; c.a.Path="/"; c.a.Secure=true; c.b=2; c["a b"]=1;
h["Set-Cookie"]="manual=1";
h["X-Test"]="v"; var seen=h["x-test"];
h["X-Gone"]="g"; delete h["X-GONE"];
delete c.b; c.a.Secure=false;
var errors=[];
try { c.a.Path="/; Domain=x" } catch(e) { errors.push(e.message) }
try { c[""]=1 } catch(e) { errors.push(e.message) }
try { h["X-A: b"]=1 } catch(e) { errors.push(e.message) }
c.Encrypt=1;
Response.Write(seen,"|",errors.join("|"));
JS

PORT=$(free_port)
"$ZORVO" -listen 127.0.0.1 "$PORT" -children 2 2> "$WORK/supervisor.log" &
remember $!
check "the supervisor listens" wait_port "$PORT"
NPORT=$(free_port)
check "nginx starts" start_nginx "$SITE" "$NPORT" "127.0.0.1:$PORT"
URL="http://127.0.0.1:$NPORT"

head -c 300000 /dev/urandom > "$WORK/bin.dat"
curl -s -F f=@"$WORK/bin.dat" -F t=1 -F t=2 "$URL/form.js?mode=file" > "$WORK/file.out"
check "an uploaded file keeps its size and the repeated field is an array" \
  grep -q '^300000|bin.dat|application/octet-stream|\["1","2"\]$' "$WORK/file.out"
curl -s -F f=@"$WORK/bin.dat" "$URL/form.js?mode=echo" > "$WORK/echo.out"
check "the uploaded bytes come back unchanged" \
  test "$(sha256sum < "$WORK/bin.dat")" = "$(sha256sum < "$WORK/echo.out")"

printf -- '--xyz\r\nContent-Disposition: form-data; name="t"\r\n\r\nquoted\r\n--xyz--\r\n' > "$WORK/quoted.txt"
curl -s -H 'Content-Type: multipart/form-data; boundary="xyz"' --data-binary @"$WORK/quoted.txt" "$URL/form.js" > "$WORK/quoted.out"
check "a quoted boundary is found" grep -q '^{"t":"quoted"}$' "$WORK/quoted.out"
printf -- '--xyz\r\nContent-Disposition: form-data; name="t"\r\n\r\ncut' > "$WORK/cut.txt"
curl -s -H 'Content-Type: multipart/form-data; boundary=xyz' --data-binary @"$WORK/cut.txt" "$URL/form.js" > "$WORK/cut.out"
check "a body cut before the closing boundary fails the form" grep -q 'Error could not process form data' "$WORK/cut.out"
curl -s -H 'Content-Type: application/json' --data-binary '{"x":[1,2]}' "$URL/form.js?mode=json" > "$WORK/json.out"
check "a JSON body is the form value" grep -qx true "$WORK/json.out"
printf 'a=1&b=\xe9x&a=2' > "$WORK/latin.txt"
curl -s --data-binary @"$WORK/latin.txt" "$URL/form.js" > "$WORK/latin.out"
check "an 8-bit byte in a url-encoded body does not fail the form" grep -q '^{"a":\["1","2"\],"b":"x"}$' "$WORK/latin.out"

head -c 2000000 /dev/urandom > "$WORK/big.dat"
curl -s --data-binary @"$WORK/big.dat" -H 'Content-Type: application/octet-stream' "$URL/raw.js" > "$WORK/big.out"
check "a 2 MB body echoed by BinaryRead keeps its bytes" \
  test "$(sha256sum < "$WORK/big.dat")" = "$(sha256sum < "$WORK/big.out")"
curl -s --data-binary 0123456789 -H 'Content-Type: application/octet-stream' "$URL/raw.js?split=1" > "$WORK/split.out"
check "BinaryRead(3) then BinaryRead() split 10 bytes 3+7" grep -qx '3+7|0123456789' "$WORK/split.out"

curl -s -D "$WORK/heads.head" "$URL/heads.js" > "$WORK/heads.out"
check "headers read under any case; bad names and values raise" grep -qx \
  'v|Error assigning Cookie Object property value|Error invalid value for cookie name (zero length string)|Error invalid header name passed' \
  "$WORK/heads.out"
tr -d '\r' < "$WORK/heads.head" > "$WORK/heads.txt"
check "a cookie with attributes, Secure dropped again" grep -qx 'Set-Cookie: a=js%3A1; Path=/' "$WORK/heads.txt"
check "a cookie name is percent-encoded" grep -qx 'Set-Cookie: a%20b=js%3A1' "$WORK/heads.txt"
check "a deleted cookie is gone" bash -c "! grep -q '^Set-Cookie: b=' '$WORK/heads.txt'"
check "a Set-Cookie set through Headers survives the rebuilds" grep -qx 'Set-Cookie: manual=1' "$WORK/heads.txt"
check "a header set is sent" grep -qx 'X-Test: v' "$WORK/heads.txt"
check "a deleted header is not sent" bash -c "! grep -qi '^X-Gone' '$WORK/heads.txt'"
check "Encrypt is not a cookie" bash -c "! grep -q '^Set-Cookie: Encrypt' '$WORK/heads.txt'"

JAR="$WORK/jar.txt"
curl -s -c "$JAR" "$URL/set.js" > /dev/null
curl -s -b "$JAR" "$URL/get.js" > "$WORK/get.out"
check "a cookie jar carries typed and enciphered cookies back" grep -qx 'true|5|undefined' "$WORK/get.out"

SVALUE=$(awk '$6=="s"{print $7}' "$JAR")
/usr/bin/python3 - "$SVALUE" "$WORK" <<'PY' > "$WORK/openssl.out"
import base64, subprocess, sys, urllib.parse
text = urllib.parse.unquote(sys.argv[1])
assert text.startswith('js:"') and text.endswith('"'), text
data = base64.b64decode(text[4:-1])
iv, cipher = data[:16], data[16:-32]
key = (b"k1" + b"\0" * 14).hex()
plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", key, "-iv", iv.hex()],
                       input=cipher, capture_output=True, check=True).stdout
print("plain:", plain.rstrip(b"\0").decode(), len(plain) % 16 == 0 and set(plain[7:]) <= {0})
# One flipped bit in the IV, the cipher text and the MAC.
for name, at in (("iv", 3), ("cipher", 17), ("mac", len(data) - 2)):
    bad = bytearray(data); bad[at] ^= 1
    value = urllib.parse.quote('js:"' + base64.b64encode(bytes(bad)).decode() + '"', safe="")
    open(f"{sys.argv[2]}/flip-{name}", "w").write(value)
PY
check "openssl reads the cipher part as the value's source text and zero padding" \
  grep -qx 'plain: ({n:5}) True' "$WORK/openssl.out"
for part in iv cipher mac; do
  curl -s -H "Cookie: a=js%3A(%7Bx%3A1%7D); s=$(cat "$WORK/flip-$part")" "$URL/get.js" > "$WORK/flip.out"
  check "a flipped bit in the $part reads as no cookie" grep -qx 'true|undefined|undefined' "$WORK/flip.out"
done

finish
