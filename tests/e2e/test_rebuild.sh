# A configure run right after the first changes no compile command, so a
# second build (of the demo or the test command) rebuilds nothing.
. "$(dirname "$0")/frontlib.sh"

commands() {  # the compile settings of every target in build.ninja
  grep -E '^  (FLAGS|INCLUDES|DEFINES) = ' "$1/build.ninja"
}
for variant in "-DCMAKE_BUILD_TYPE=RelWithDebInfo" "-DCMAKE_BUILD_TYPE=Debug -DZORVO_SANITIZE=ON"; do
  dir="$WORK/build.$RANDOM"
  cmake -S "$ZORVO_SOURCE_DIR" -B "$dir" -G Ninja $variant > "$WORK/configure1.log" 2>&1
  commands "$dir" > "$WORK/first"
  cmake -S "$ZORVO_SOURCE_DIR" -B "$dir" -G Ninja $variant > "$WORK/configure2.log" 2>&1
  commands "$dir" > "$WORK/second"
  check "configure ($variant): commands are there" test -s "$WORK/first"
  check "configure ($variant): a second configure changes no compile command" cmp -s "$WORK/first" "$WORK/second"
  rm -rf "$dir"
done
finish
