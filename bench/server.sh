#!/usr/bin/env bash
# Server object costs, measured inside zorvo -script runs:
#  - Server.Require of a 200-line module: the first, compiling Require of
#    each of BENCH_MODULES distinct modules, then Require of the same modules
#    again from a fresh global (Server.Execute) while they are cached.
#    Target: the cached Require costs under half of the compiling one.
#  - BENCH_ROUNDS ExecuteAsync round trips of a child returning 42 (start,
#    Value), mean and p90, beside a bare "zorvo -script child.js -eval".
#    Target: within 5 ms of it.
#   bash bench/server.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${ZORVO_BUILD:-build}/zorvo")
modules=${BENCH_MODULES:-200}
rounds=${BENCH_ROUNDS:-100}
run=$(mktemp -d /tmp/zorvo-bench-server.XXXXXX)
trap 'rm -rf "$run"' EXIT
cd "$run"

# Modules of 200 lines; each has its own size, so the include list tells
# them apart without reading them.
for k in $(seq 0 $((modules - 1))); do
  {
    printf 'var module%d = { // %*s\n' "$k" "$k" ''
    for i in $(seq 1 198); do printf '  f%d: function (a) { return a * %d + "%d"; },\n' "$i" "$i" "$k"; done
    printf '};\n'
  } > "mod$k.js"
done
cat > again.js <<JS
var t = Date.now();
for (var k = 0; k < $modules; k++) Server.Require("mod" + k + ".js");
(Date.now() - t) / $modules
JS
cat > require.js <<JS
var t = Date.now();
for (var k = 0; k < $modules; k++) Server.Require("mod" + k + ".js");
var first = (Date.now() - t) / $modules;
var cached = Server.Execute("again.js");
Response.Write(first.toFixed(3), " ", cached.toFixed(3));
JS
read -r first cached < <("$bin" -script require.js; echo) || true
echo "Server.Require of a 200-line module: compiling ${first} ms, cached ${cached} ms"
python3 -c "import sys; f,c=float(sys.argv[1]),float(sys.argv[2]); print('  cached/compiling = %.2f (target < 0.50)' % (c/f if f else 0))" "$first" "$cached"

echo '40+2' > child.js
cat > async.js <<JS
var times = [];
for (var i = 0; i < $rounds; i++) {
  var t = Date.now();
  var f = Server.ExecuteAsync("child.js");
  if (f.Value !== 42) throw new Error("bad value " + f.Value);
  times.push(Date.now() - t);
}
Response.Write(times.join(" "))
JS
async=$("$bin" -script async.js | tr -cd '0-9 .\n')
# The bare runs, timed the same way from outside.
bare=$(python3 - "$bin" "$rounds" <<'PY'
import subprocess, sys, time
bin, rounds = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(rounds):
    t = time.perf_counter()
    subprocess.run([bin, "-script", "child.js", "-eval"], stdout=subprocess.DEVNULL, check=True)
    times.append((time.perf_counter() - t) * 1000)
print(" ".join("%.3f" % x for x in times))
PY
)
python3 - "$async" "$bare" <<'PY'
import sys
def stats(text):
    v = sorted(float(x) for x in text.split())
    return sum(v) / len(v), v[int(0.9 * (len(v) - 1))]
am, ap = stats(sys.argv[1]); bm, bp = stats(sys.argv[2])
print("ExecuteAsync round trip: mean %.2f ms, p90 %.2f ms" % (am, ap))
print("bare zorvo -script child.js -eval: mean %.2f ms, p90 %.2f ms" % (bm, bp))
print("  difference of means %.2f ms (target within 5 ms)" % (am - bm))
PY
