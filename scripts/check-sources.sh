#!/usr/bin/env bash
# Static checks of the sources, one parse per file: clang-tidy with the checks
# of .clang-tidy (naming rule, bugprone-*, performance-*) and clang's lock
# analysis (-Wthread-safety, the annotations of src/core/thread_annotations.h)
# as compiler diagnostics. Every finding is an error. It uses the compile
# commands of the plain build (build/, configured here if needed) and both
# cores.
#   scripts/check-sources.sh            every source file under src/
#   scripts/check-sources.sh --tests    tests/ as well (the lock analysis and use
#                                       after move: test code need not follow the
#                                       naming rule)
#   scripts/check-sources.sh FILE...    those files only
# Exits non-zero on a finding, or when one of two small probes passes: a read
# of a guarded member without its lock, and a badly named member. A check that
# passed everything would otherwise go unnoticed.
# First, without a build: no error text of another language's runtime or
# libraries in src/, tests/ or tools/ (the patterns are in
# scripts/borrowed-texts.txt), and no include loop inside a folder of src/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build
with_tests=0
only=()
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *) only+=("$(realpath "$arg")") ;;
  esac
done

# Borrowed runtime texts: one extended regular expression per line.
borrowed_failed=0
mapfile -t borrowed < <(grep -vE '^(#|$)' scripts/borrowed-texts.txt)
borrowed_args=()
for b in "${borrowed[@]}"; do borrowed_args+=(-e "$b"); done
if ! printf '%s\n' 'return core::Error("use of closed network connection");' | grep -qE "${borrowed_args[@]}"; then
  echo "check-sources: the borrowed-text probe passed; the pattern list is not working" >&2
  exit 1
fi
if hits=$(git grep -nIE "${borrowed_args[@]}" -- src tests tools fuzz bench); then
  echo "check-sources: error texts of another runtime or library; write them in this program's own words:" >&2
  echo "$hits" >&2
  borrowed_failed=1
fi

# Inside a folder of src/, each unit (a header and its source) includes only
# units below it: the includes between the units of one folder form no loop,
# so a folder reads from its lowest part up.
layering_failed=0
unit_loops() {  # prints the loop of folder $1, if any
  local dir=$1 f unit inc
  for f in "$dir"/*.h "$dir"/*.cpp; do
    [[ -f $f ]] || continue
    unit=$(basename "${f%.*}")
    while read -r inc; do
      [[ $(dirname "$inc") == "${dir#src/}" ]] || continue
      inc=$(basename "${inc%.*}")
      [[ $inc != "$unit" ]] && echo "$unit $inc"
    done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$f")
  done | tsort 2>&1 >/dev/null | sed -n 's/^tsort: //p' | grep -v 'input contains a loop' | sort -u | tr '\n' ' '
}
layering_probe=$(mktemp -d)
mkdir -p "$layering_probe/src/probe"
printf '#include "probe/b.h"\n' >"$layering_probe/src/probe/a.h"
printf '#include "probe/a.h"\n' >"$layering_probe/src/probe/b.cpp"
if [[ -z $(cd "$layering_probe" && unit_loops src/probe || true) ]]; then
  echo "check-sources: the include-loop probe passed; the check is not working" >&2
  exit 1
fi
rm -rf "$layering_probe"
while read -r folder; do
  loop=$(unit_loops "$folder" || true)
  if [[ -n $loop ]]; then
    echo "check-sources: includes in $folder run in a loop (a unit includes one that includes it): $loop" >&2
    layering_failed=1
  fi
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%h\n' | sort -u)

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

# The build's own warnings are g++'s business; clang reports the lock
# analysis only, as warnings that .clang-tidy turns into errors.
tidy=(clang-tidy -p "$dir" --quiet --config-file="$root/.clang-tidy"
  --extra-arg=-Wno-everything --extra-arg=-Wthread-safety --extra-arg=-Wno-error
  --extra-arg=-isystem"$work/include")
# Test code: the lock analysis, and use after move (clang-tidy needs one check).
test_checks=(--checks='-*,clang-diagnostic-thread-safety*,bugprone-use-after-move')

# Probes: each must be rejected, for the reason it was written for.
probe_flags=(-- -std=c++20 -I "$root/src" -Wno-everything -Wthread-safety)
cat >"$work/locks.cpp" <<'CPP'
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
cat >"$work/naming.cpp" <<'CPP'
class Probe {
 public:
  int Read() const { return badName; }
 private:
  int badName = 0;
};
int ReadProbe() { return Probe().Read(); }
CPP
probe() {
  local file=$1 want=$2 out
  out=$(clang-tidy "${tidy[@]:3}" "$work/$file" "${probe_flags[@]}" 2>&1) && {
    echo "check-sources: the $want probe passed; the check is not working" >&2
    return 1
  }
  grep -q "\[$want" <<<"$out" || {
    echo "check-sources: the $want probe failed for another reason:" >&2
    echo "$out" >&2
    return 1
  }
}
probe locks.cpp clang-diagnostic-thread-safety
probe naming.cpp readability-identifier-naming

# Every .cpp file of src/ (and tests/) in the compile commands.
mapfile -t files < <(jq -r --arg src "$root/src/" \
  '.[] | select(.file | startswith($src)) | select(.file | endswith(".cpp")) | .file' \
  "$dir/compile_commands.json" | sort -u)
test_files=()
if ((with_tests)); then
  mapfile -t test_files < <(jq -r --arg t "$root/tests/" \
    '.[] | select(.file | startswith($t)) | select(.file | endswith(".cpp")) | .file' \
    "$dir/compile_commands.json" | sort -u)
fi
if ((${#only[@]})); then
  files=()
  for f in "${only[@]}"; do
    if [[ $f == "$root/src/"* ]]; then files+=("$f"); else test_files+=("$f"); fi
  done
fi

start=$SECONDS
failed=$((borrowed_failed || layering_failed))
# One file per clang-tidy call, as many at a time as there are cores; its
# count of suppressed warnings (system headers) is left out of the output.
quiet() { grep -v '^[0-9]* warnings\? generated\.$' >&2 || true; }
if ((${#files[@]})); then
  xargs -P "$(nproc)" -n 1 "${tidy[@]}" < <(printf '%s\n' "${files[@]}") 2> >(quiet) || failed=1
fi
if ((${#test_files[@]})); then
  xargs -P "$(nproc)" -n 1 "${tidy[@]}" "${test_checks[@]}" < <(printf '%s\n' "${test_files[@]}") 2> >(quiet) ||
    failed=1
fi
count=$((${#files[@]} + ${#test_files[@]}))
if ((failed)); then
  echo "check-sources: findings above ($count files, $((SECONDS - start))s)" >&2
else
  echo "check-sources: $count files checked in $((SECONDS - start))s, no finding"
fi
exit "$failed"
