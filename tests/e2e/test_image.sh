#!/bin/bash
# The Image object in one FastCGI worker under an application root: what it
# writes (Response.BinaryWrite: Response.Write takes a stream as UTF-16
# text) is measured with ImageMagick's identify; refused and broken images
# are ordinary script errors after which the same worker answers again; a
# long resize ends with the script's time-out.
source "$(dirname "$0")/frontlib.sh"

APP="$WORK/app"
mkdir -p "$APP/sub" "$WORK/outside"
convert -size 400x200 gradient:red-blue "$APP/wide.png"
convert -size 200x400 gradient:red-blue "$APP/tall.png"
convert -size 200x100 gradient:red-blue "$APP/half.png"
convert -size 100x100 gradient:blue-red "$APP/other.png"
convert -delay 10 -size 60x40 xc:red xc:green xc:blue -loop 0 "$APP/anim.gif"
printf '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>\n' \
  > "$APP/pic.svg"
cp "$APP/pic.svg" "$APP/pic.png"  # the name does not decide what is read
convert -size 10x10 xc:white "$WORK/outside/secret.png"
ln -s "$WORK/outside/secret.png" "$APP/link.png"
# A valid PNG whose header claims 20000 x 20000 pixels.
/usr/bin/python3 - "$APP/huge.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"\0" * 61)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY

PORT=$(free_port)
ZORVO_APPROOT="$APP" spawn-fcgi -n -a 127.0.0.1 -p "$PORT" -- "$ZORVO" 2> "$WORK/worker.log" &
remember $!
check "the worker starts" wait_port "$PORT"
WORKER=$(children_of $! | head -1)
[ -n "$WORKER" ] || WORKER=$!

n=0
serve() {  # serve SCRIPT-TEXT: one request to the worker; the body in $WORK/out
  n=$((n + 1))
  printf '%s\n' "$1" > "$APP/sub/s$n.js"
  fcgi_request "127.0.0.1:$PORT" GET /dev/null SCRIPT_FILENAME="$APP/sub/s$n.js"
}
identify_out() { identify -format "$1" "$WORK/out" 2>/dev/null; }

serve 'var i = new Image("/wide.png"); i.Fit(100, 100); Response.BinaryWrite(i);'
check "Fit(100,100) of 400x200 gives 100x50" [ "$(identify_out '%wx%h')" = 100x50 ]
serve 'var i = new Image("../tall.png"); i.Fit(100, 100); Response.BinaryWrite(i);'
check "Fit(100,100) of 200x400 gives 50x100" [ "$(identify_out '%wx%h')" = 50x100 ]
serve 'var i = new Image("/wide.png"); i.Fit(30, 7); Response.Write(i.Width + "x" + i.Height);'
check "Fit rounds halves up (400x200 into 30x7: 14x7)" [ "$(cat "$WORK/out")" = 14x7 ]
serve 'var i = new Image("/wide.png"); i.Crop(10, 20, 30, 40); Response.BinaryWrite(i);'
check "Crop(10,20,30,40) gives 30x40+20+10" [ "$(identify_out '%wx%h%X%Y')" = 30x40+20+10 ]
serve 'var i = new Image("/anim.gif"); Response.BinaryWrite(i);'
check "an animated GIF is written with all its frames" [ "$(identify_out '%m %n\n' | head -1)" = "GIF 3" ]
serve 'var i = new Image("/anim.gif"); i.Format = "PNG"; Response.BinaryWrite(i);'
check "an animated GIF set to PNG has one frame" [ "$(identify_out '%m %n %wx%h')" = "PNG 1 60x40" ]
serve 'var i = new Image(); var a = [i.Width, i.Height, "\"" + i.Format + "\""]; i.Resize(200, 100);
Response.Write(a.join() + " " + i.Width + "x" + i.Height);'
check "a new Image is empty; Resize makes it 200x100" [ "$(cat "$WORK/out")" = '0,0,"" 200x100' ]
serve 'var i = new Image(); i.Resize(200, 100); i.Format = "JPEG"; Response.BinaryWrite(i);'
check "a blank image written as JPEG" [ "$(identify_out '%m %wx%h')" = "JPEG 200x100" ]
serve 'var a = new Image("/wide.png"), b = new Image("/half.png"), c = new Image("/other.png");
Response.Write([a.Compare(a), a.Compare(b) < 0.01, a.Compare(c) > 0.1, b.Width, c.Width].join());'
check "Compare: itself 0, a scaled copy near 0, another image not; the other keeps its size" \
  [ "$(cat "$WORK/out")" = "0,true,true,200,100" ]
serve 'var i = new Image("/wide.png"); var f = i.Format; i.Close(); var e; try { i.Width; } catch (x) { e = x.message; }
i.Open(File.Open("/tall.png", "rb")); Response.Write([f, e, i.Width].join("|"));'
check "after Close, Width raises; Open from a stream loads again" \
  [ "$(cat "$WORK/out")" = "PNG|Error image object has no image loaded|200" ]
serve 'var s = File.Open("/wide.png", "rb"), bytes = s.Read(100000); var i = new Image(); i.OpenFromString(bytes);
i.Type = Image.GrayscaleType; Response.Write([i.Width, i.Type, Image.TrueColorMatteType, Image.Gravity.SouthEast].join());'
check "OpenFromString, Type and the constants" [ "$(cat "$WORK/out")" = "400,2,7,9" ]

# Errors with their result codes, each through the exception handler.
errors() {  # errors STATEMENT: "message code" of what it raises
  serve "Application.ExceptionHandler = function (e) { Response.Write(e.Message + ' ' + e.ErrorNumber); };
$1"
  cat "$WORK/out"
}
failed=0
while IFS='|' read -r statement expected; do
  got=$(errors "$statement")
  if [ "$got" != "$expected" ]; then echo "  $statement: got '$got', expected '$expected'" >&2; failed=1; fi
done <<'CASES'
new Image("/pic.svg");|Error reading image -2147418111
new Image("/pic.png");|Error reading image -2147418111
new Image().OpenFromString(File.Open("/pic.svg", "rb").Read(1000));|Error reading image data -2147418111
new Image(File.Open("/pic.svg", "rb"));|Error reading image -2147418111
new Image().Open(File.Open("/pic.svg", "rb"));|Error reading image -2147418111
new Image("/huge.png");|Error reading image -2147418111
new Image("../../etc/passwd");|Error accessing image file outside application root -2147418101
new Image("/link.png");|Error accessing image file outside application root -2147418101
new Image("/sub");|Error reading image -2147418111
new Image("/wide.png").Resize(0, 10);|Error resizing image -2147418111
new Image("/wide.png").Resize(10, -5);|Error resizing image -2147418111
new Image().Resize(0, 10);|Error creating image -2147418111
new Image("/wide.png").Fit(0, 0);|Error resizing image -2147418111
new Image("/wide.png").Crop(0, 0, 0, 5);|Error resizing image -2147418111
new Image("/wide.png").Resize("x", 1);|Error resizing image -2147418111
new Image("/wide.png").Compare({});|Error compare argument must be an image object -2147418108
new Image().Compare(new Image("/wide.png"));|Error cannot compare empty image -2147418108
new Image("/wide.png").Format = "SVG";|Error converting image to new format SVG -2147418111
new Image("/wide.png").Format = "text";|Error converting image to new format text -2147418111
new Image("/wide.png").Type = 1.5;|Error setting image type to non-integral value -2147418108
Image();|Error allocating img object -2147418111
CASES
check "refused, broken and wrong inputs raise the member's message and code" [ "$failed" = 0 ]
serve 'Response.Write("still here");'
check "the same worker serves the next request" [ "$(cat "$WORK/out")" = "still here" ]
check "the worker never aborted" kill -0 "$WORKER"

# --- the time-out ------------------------------------------------------------
# One thread, so the resize is slow enough to outlast the limit.
printf 'var i = new Image(); i.Resize(1000, 1000); var t = Date.now(); i.Resize(4000, 5000);
Response.Write(Date.now() - t);\n' > "$APP/slow.js"
cgi_run() {
  env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$APP/$1" ZORVO_APPROOT="$APP" MAGICK_THREAD_LIMIT=1 \
    "${@:2}" "$ZORVO" 2>>"$WORK/cgi.log"
}
printf 'var i = new Image("/wide.png"); i.Fit(100, 100); i.Format = "JPEG"; Response.BinaryWrite(i);\n' > "$APP/cgi.js"
cgi_run cgi.js | /usr/bin/python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.find(b"\r\n\r\n")+4:])' \
  > "$WORK/out"
check "a CGI run writes the fitted image" [ "$(identify_out '%m %wx%h')" = "JPEG 100x50" ]
took=$(cgi_run slow.js | sed -n '$p' | tr -dc 0-9)
printf 'var t0 = Date.now(); while (Date.now() - t0 < 900) {}
var i = new Image(); i.Resize(1000, 1000); i.Resize(4000, 5000); Response.Write("finished");\n' > "$APP/late.js"
start=$(date +%s%N)
out=$(cgi_run late.js ZORVO_TIMEOUT=1)
elapsed=$((($(date +%s%N) - start) / 1000000))
check "a resize past the time-out ends with the time-out error" \
  bash -c '[[ "$1" == *"Error script timeout"* && "$1" != *finished* ]]' _ "$out"
echo "resize alone: ${took}ms; with the time-out: ${elapsed}ms"
# Without the watch the run would end 900 ms + the resize's own time after it began.
if [ "${took:-0}" -ge 700 ]; then
  check "it ends within a second of the limit, not when the resize would" \
    [ "$elapsed" -lt 2000 -a "$elapsed" -lt $((900 + took)) ]
else
  echo "skipped: the resize takes only ${took}ms here, too short to tell"
fi

finish
