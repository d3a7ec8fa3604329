#!/bin/bash
# Eval-mode output of the built binary in the three serialised forms (checked
# byte for byte and with an independent MessagePack decoder), compressed
# script streams through the system's gzip and bzip2, and XML values in a
# CGI answer.
set -u
: "${ZORVO:?path of the built zorvo}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

check() {  # check NAME ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1: expected «$3», got «$2»"
    fail=1
  else
    echo "ok   $1"
  fi
}

evalbytes() {  # evalbytes SOURCE [VAR=value ...] -- hex of the eval output
  local source=$1
  shift
  printf '%s\n' "$source" >"$work/v.js"
  env -i PATH=/usr/bin:/bin "$@" "$ZORVO" -script "$work/v.js" -eval 2>/dev/null | od -An -tx1 | tr -s ' \n' ' ' |
    sed 's/^ //; s/ $//'
}

evaltext() {  # evaltext SOURCE [VAR=value ...]
  local source=$1
  shift
  printf '%s\n' "$source" >"$work/v.js"
  env -i PATH=/usr/bin:/bin "$@" "$ZORVO" -script "$work/v.js" -eval 2>/dev/null
}

check "string" "$(evalbytes '"ab"')" "a8 02 00 00 00 61 00 62 00"
check "fixint" "$(evalbytes 127)" "7f"
check "uint8" "$(evalbytes 128)" "cc 80"
check "int8" "$(evalbytes -33)" "d0 df"
check "double" "$(evalbytes 1.5)" "cb 3f f8 00 00 00 00 00 00"
check "object" "$(evalbytes '({a:1,b:undefined})')" \
  "82 a6 02 00 00 00 61 00 01 a6 02 00 00 00 62 00 a4 01 00 00 00"

# An independent decoder reads the same output (raws as bytes).
printf '%s\n' '({a:[1, -33, 128, 1.5, "\u00e9"], d:new Date(5), n:null, t:true})' >"$work/m.js"
"$ZORVO" -script "$work/m.js" -eval 2>/dev/null >"$work/m.bin"
decoded=$(/usr/bin/python3 - "$work/m.bin" <<'PY'
import struct, sys, msgpack
def show(v):
    if isinstance(v, bytes):
        tag = struct.unpack('<I', v[:4])[0]
        if tag == 2: return 'S' + v[4:].decode('utf-16-le')
        if tag == 3: return 'D%g' % struct.unpack('<d', v[4:12])[0]
        return 'T%d' % tag
    if isinstance(v, dict): return '{' + ','.join(show(k) + ':' + show(v[k]) for k in v) + '}'
    if isinstance(v, list): return '[' + ','.join(show(x) for x in v) + ']'
    return repr(v)
print(show(msgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=True)))
PY
)
check "python3-msgpack decodes" "$decoded" "{Sa:[1,-33,128,1.5,Sé],Sd:D5,Sn:None,St:True}"

check "json mode" "$(evaltext '({a:[1,"x"],b:null})' ZORVO_SERIALIZEMODE=application/json)" '{"a":[1,"x"],"b":null}'
check "source mode" "$(evaltext '({a:1})' ZORVO_SERIALIZEMODE=application/x-zorvo-data)" '({a:1})'
check "undefined as text" "$(evaltext 'undefined' ZORVO_SERIALIZEMODE=application/json)" 'undefined'
# An uncaught error answers with the exception and nothing else.
check "uncaught error" "$(evaltext 'throw new RangeError("boom")' ZORVO_SERIALIZEMODE=application/x-zorvo-data)" \
  "(new RangeError(\"boom\", \"$work/v.js\", 1))"
check "cycle answers null" "$(evalbytes 'var o = {}; o.o = o; o')" "c0"

# Compressed into a script stream, written out as bytes, read by the tools.
head -c 100000 /dev/urandom | od -An -tx1 | head -c 100000 >"$work/expected"
for kind in gzip bzip2; do
  class=$([[ $kind == gzip ]] && echo GzipStream || echo Bzip2Stream)
  # The data travels inside the script as a string literal of its own.
  /usr/bin/python3 - "$work/expected" "$class" >"$work/z.js" <<'PY'
import json, sys
data = open(sys.argv[1]).read()
print('var data = %s;' % json.dumps(data))
print('var m = new MemoryStream(); var z = new %s(m); z.Write(data); z.Close(); m.Seek(0);' % sys.argv[2])
print('Response.BinaryWrite(m);')
PY
  if "$ZORVO" -script "$work/z.js" 2>/dev/null | "$kind" -dc | cmp -s - "$work/expected"; then
    echo "ok   $kind stream"
  else
    echo "FAIL $kind stream: output does not decompress to the data"
    fail=1
  fi
done

# XML values reach a CGI answer in their pretty form, counted in the head.
printf '%s' 'Response.Write(new XML("<a><b>1</b></a>"));' >"$work/x.js"
answer=$(env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SCRIPT_FILENAME="$work/x.js" "$ZORVO" 2>/dev/null |
  tr -d '\r')
check "xml content length" "$(grep -i '^Content-Length:' <<<"$answer")" "Content-Length: 19"
check "xml body" "${answer#*$'\n\n'}" $'<a>\n  <b>1</b>\n</a>'
check "xml source" "$(evaltext "uneval(new XML('<a x=\"1\"/>'))" ZORVO_SERIALIZEMODE=application/json)" \
  '"XML(\"<a x=\\\"1\\\"/>\")"'
# An entity naming a file is refused and nothing of the file comes out.
printf 'TOPSECRET' >"$work/secret"
printf '%s\n' "try { XML('<!DOCTYPE a [<!ENTITY s SYSTEM \"file://$work/secret\">]><a>&s;</a>'); 'parsed' } catch (e) { e.name }" \
  >"$work/e.js"
check "xml entity refused" "$(ZORVO_SERIALIZEMODE=application/json "$ZORVO" -script "$work/e.js" -eval 2>/dev/null)" \
  '"SyntaxError"'

exit $fail
