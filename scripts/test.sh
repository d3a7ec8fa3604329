#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# end-to-end tests, then the engine-free unit tests under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --asan
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== sanitizer build: engine-free unit tests"
(cd build-asan && ctest --output-on-failure -j "$jobs") || status=1
echo "== main build: unit and end-to-end tests"
(cd build && ctest --output-on-failure -j "$jobs") || status=1
exit $status
