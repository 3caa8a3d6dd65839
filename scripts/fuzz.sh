#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz/ and runs it for a while.
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET: convert_result, buffer_bridge, instance_config, config_file, schedule,
# start_request.
# The run starts from the committed seeds in fuzz/corpus/TARGET and keeps what
# it finds in build-fuzz/corpus/TARGET (new inputs) and build-fuzz/crashes/TARGET.
# The committed corpus itself is replayed by every test run (ctest fuzz_replay_*).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 2 ]]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [[ ! -d fuzz/corpus/$target ]]; then
  echo "unknown fuzz target: $target" >&2
  exit 2
fi
bash scripts/install-deps.sh --with-fuzz >/dev/null

dir=build-fuzz
if [[ ! -f $dir/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUDP_DRIVER_FUZZ=ON -DUDP_DRIVER_ASAN=ON -DUDP_DRIVER_TESTS=OFF -DUDP_DRIVER_BENCH=OFF >/dev/null
fi
ninja -C "$dir" "fuzz_$target" | { grep -vE "^\[[0-9]+/[0-9]+\] " || true; }
[[ ${PIPESTATUS[0]} -eq 0 ]] || exit 1

mkdir -p "$dir/corpus/$target" "$dir/crashes/$target"
dict=()
[[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$dir/crashes/$target/" -print_final_stats=1 "${dict[@]}" "$@" \
  "$dir/corpus/$target" "fuzz/corpus/$target"
