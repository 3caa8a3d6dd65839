#!/usr/bin/env bash
# Type-checks the example scripts against the script typings
# (docs/udp-driver-scripts.d.ts), and checks that the typings catch the
# mistakes of mistakes.js. Needs the TypeScript compiler (Debian's
# node-typescript, installed by scripts/install-deps.sh): without it the
# test fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tsc=${TSC:-tsc}
if ! command -v "$tsc" >/dev/null; then
  echo "FAIL: the TypeScript compiler ($tsc) is not installed; run scripts/install-deps.sh" >&2
  exit 1
fi
echo "$("$tsc" --version)"
failures=0

if ! out=$("$tsc" -p "$here/tsconfig.json" 2>&1); then
  echo "FAIL: the example scripts do not type-check:" >&2
  echo "$out" >&2
  failures=$((failures + 1))
fi
checked=$("$tsc" -p "$here/tsconfig.json" --listFilesOnly 2>/dev/null | grep -c '/examples/.*\.js$')
if ((checked < 5)); then
  echo "FAIL: only $checked example scripts were checked" >&2
  failures=$((failures + 1))
fi

out=$("$tsc" -p "$here/tsconfig.mistakes.json" 2>&1) && {
  echo "FAIL: mistakes.js type-checks" >&2
  failures=$((failures + 1))
}
for want in "'checksumModBus' does not exist" "'sendd' does not exist" "'info' does not exist" \
  "'port' does not exist" "Type 'number' is not assignable to type 'string'"; do
  grep -qF "$want" <<<"$out" || {
    echo "FAIL: mistakes.js: no error \"$want\" in:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  }
done

# The typings declare exactly the globals docs/SCRIPTS.md lists for every
# script (the engine's own check holds that list to what it installs).
root=$here/../../..
documented=$(awk '/^## Globals/ { g = 1; next } /^## / { g = 0 }
  g && /^\| `/ { split($0, name, "`"); split($0, cell, "|"); gsub(/ /, "", cell[3]); if (cell[3] == "all") print name[2] }' \
  "$root/docs/SCRIPTS.md" | sort)
declared=$(grep -oE '^declare (const|function|var|class) [A-Za-z_$][A-Za-z0-9_$]*' "$root/docs/udp-driver-scripts.d.ts" |
  awk '{ print $3 }' | sort)
if [[ -z $documented ]] || ! diff <(echo "$documented") <(echo "$declared") >&2; then
  echo "FAIL: the typings declare other globals than docs/SCRIPTS.md lists (< listed, > declared)" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then exit 1; fi
echo "typings: $checked example scripts type-check; the mistakes are caught"
