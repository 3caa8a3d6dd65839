#!/usr/bin/env bash
# Configures and builds udp-driver. Usage: scripts/build.sh [plain|asan|tsan]
# Build trees: build/ (plain), build-asan/, build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
case "$kind" in
  plain) dir=build; opts=() ;;
  asan) dir=build-asan; opts=(-DUDP_DRIVER_ASAN=ON -DUDP_DRIVER_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; opts=(-DUDP_DRIVER_TSAN=ON -DUDP_DRIVER_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
ninja -C "$dir" | { grep -vE "^\[[0-9]+/[0-9]+\] " || true; }
exit_code=${PIPESTATUS[0]}
[[ $exit_code -eq 0 ]] || exit "$exit_code"
echo "built: $dir"
