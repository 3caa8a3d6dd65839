#!/usr/bin/env bash
# Checks the lock annotations (src/core/thread_annotations.h): compiles every
# source file under src/ with clang's thread-safety analysis, its findings
# treated as errors and every other warning off, producing no objects. It uses
# the compile commands of the plain build (build/, configured here if needed).
#   scripts/thread-safety.sh            the sources under src/
#   scripts/thread-safety.sh --tests    tests/ as well
#   scripts/thread-safety.sh FILE...    those files only
# Exits non-zero when a file breaks an annotation, or when clang does not
# report a read of a guarded member without its lock in a small probe (the
# check would then pass everything).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build
dirs=("$root/src/")
only=()
for arg in "$@"; do
  case "$arg" in
    --tests) dirs+=("$root/tests/") ;;
    *) only+=("$(realpath "$arg")") ;;
  esac
done

bash scripts/install-deps.sh --with-checks
cmake -S . -B "$dir" -G Ninja >/dev/null
# The generated protocol headers that the sources include.
mapfile -t generated < <(ninja -C "$dir" -t targets all | sed -n 's/^\(proto\/.*\.pb\.h\): .*/\1/p')
ninja -C "$dir" "${generated[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libbacktrace's header sits among g++'s own headers, which clang must not
# see; it alone is offered to clang.
mkdir "$work/include"
backtrace_h=$(g++ -print-file-name=include/backtrace.h)
[[ -f $backtrace_h ]] && ln -s "$backtrace_h" "$work/include/backtrace.h"

flags=(-fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety -isystem "$work/include")

probe=$work/probe.cpp
cat >"$probe" <<'CPP'
#include "core/mutex.h"
class Probe {
 public:
  int Read() { return value_; }
 private:
  core::Mutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};
int ReadProbe() { return Probe().Read(); }
CPP
if clang++ -std=c++20 -I src "${flags[@]}" "$probe" 2>/dev/null; then
  echo "thread-safety: clang accepted a read without its lock; the analysis is not working" >&2
  exit 1
fi

# One compile command per file: the compiler becomes clang++, the object
# output goes, the warning flags are replaced by the analysis's.
filter=$(printf '"%s",' "${dirs[@]}")
mapfile -t files < <(jq -r --argjson roots "[${filter%,}]" \
  '.[] | select(.file as $f | any($roots[]; . as $r | $f | startswith($r))) | select(.file | endswith(".cpp")) | .file' \
  "$dir/compile_commands.json" | sort -u)
if ((${#only[@]})); then
  mapfile -t files < <(printf '%s\n' "${only[@]}" | sort -u)
fi

check_one() {
  local file=$1 dir=$2 cmd
  shift 2
  cmd=$(jq -r --arg f "$file" 'first(.[] | select(.file == $f)) | .command' "$dir/compile_commands.json")
  read -ra words <<<"$cmd"
  local args=(clang++) skip=0 w
  for w in "${words[@]:1}"; do
    if ((skip)); then skip=0; continue; fi
    case "$w" in
      -o) skip=1 ;;
      -c) ;;
      *) args+=("$w") ;;
    esac
  done
  (cd "$(jq -r --arg f "$file" 'first(.[] | select(.file == $f)) | .directory' "$dir/compile_commands.json")" &&
    "${args[@]}" "$@")
}
export -f check_one

start=$SECONDS
failed=0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'check_one "$1" "$2" "${@:3}" || { echo "thread-safety: FAILED $1" >&2; exit 1; }' \
    _ {} "$root/$dir" "${flags[@]}" || failed=1
echo "thread-safety: ${#files[@]} files checked in $((SECONDS - start))s"
exit "$failed"
