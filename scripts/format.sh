#!/usr/bin/env bash
# Formats the C++ sources with clang-format (.clang-format).
#   scripts/format.sh           rewrites every .cpp and .h file of src/, tests/,
#                               bench/, tools/ and fuzz/ in place
#   scripts/format.sh --check   changes nothing; lists the files whose format
#                               differs and exits 1 if there is any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
[[ "${1:-}" == "--check" ]] && check=1
command -v clang-format >/dev/null || bash scripts/install-deps.sh --with-checks

# The sources we wrote: git's files, so build output and installed script
# libraries (node_modules) are never touched.
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'tools/*.cpp' 'tools/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

if ((!check)); then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 clang-format -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

# A badly spaced line must be reported, or the check below would pass
# everything (an unreadable .clang-format, say).
violation='error: code should be clang-formatted'
probe=$(printf 'int  x ;\n' | clang-format --style=file --assume-filename=src/probe.cpp --dry-run --Werror 2>&1 || true)
if [[ $probe != *"$violation"* ]]; then
  echo "format: clang-format does not report a badly spaced line; the check is not working" >&2
  exit 1
fi
# clang-format reports each place that differs as "FILE:LINE:COL: error: ...".
mapfile -t differ < <(printf '%s\0' "${files[@]}" |
  { xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run --Werror --style=file 2>&1 || true; } |
  sed -n "s/^\\([^:]*\\):[0-9]*:[0-9]*: $violation.*/\\1/p" | sort -u)
if ((${#differ[@]})); then
  printf 'format: differs from clang-format: %s\n' "${differ[@]}" >&2
  echo "format: run scripts/format.sh to fix ${#differ[@]} file(s)" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
