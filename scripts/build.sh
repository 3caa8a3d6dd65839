#!/usr/bin/env bash
# Configures and builds udp-driver. Usage: scripts/build.sh [plain|asan|tsan|package]
# Build trees: build/ (plain), build-asan/, build-tsan/. `package` builds the
# two installed programs in build/ and makes build/udp-driver_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
targets=()
case "$kind" in
  plain) dir=build; opts=() ;;
  asan) dir=build-asan; opts=(-DUDP_DRIVER_ASAN=ON -DUDP_DRIVER_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; opts=(-DUDP_DRIVER_TSAN=ON -DUDP_DRIVER_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  package) dir=build; opts=(); targets=(udp-driver udp-driver-script) ;;
  *) echo "usage: $0 [plain|asan|tsan|package]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}" | { grep -vE "^\[[0-9]+/[0-9]+\] " || true; }
exit_code=${PIPESTATUS[0]}
[[ $exit_code -eq 0 ]] || exit "$exit_code"
if [[ $kind == package ]]; then
  (cd "$dir" && cpack -G DEB --config CPackConfig.cmake >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
  ls "$dir"/udp-driver_*.deb
  exit 0
fi
echo "built: $dir"
