#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the plain build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer build and the
# ThreadSanitizer build. The test broker (mosquitto on 127.0.0.1) is started
# and stopped by ctest itself.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the plain build only
# With UDP_DRIVER_PRUNE_BUILDS=1 (set by CI) a sanitizer build tree is removed
# once its tests have run, so the three trees never take disk at once; the
# plain tree stays for the static checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-servers

kinds=(plain asan tsan)
[[ "${1:-}" == "--quick" ]] && kinds=(plain)

declare -A dirs=([plain]=build [asan]=build-asan [tsan]=build-tsan)
failed=0
df -h . | sed 's/^/disk: /'
for kind in "${kinds[@]}"; do
  echo "=== $kind: build"
  bash scripts/build.sh "$kind"
  echo "=== $kind: test"
  if ! (cd "${dirs[$kind]}" && ctest -j2 --output-on-failure --timeout 300); then
    failed=1
  fi
  if [[ "${UDP_DRIVER_PRUNE_BUILDS:-}" == 1 && $kind != plain ]]; then
    rm -rf "${dirs[$kind]}"
  fi
done
exit "$failed"
