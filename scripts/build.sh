#!/usr/bin/env bash
# Builds zorvo and its tests into build/ (and the sanitizer tests into build-asan/ with --asan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVO_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs"
fi
