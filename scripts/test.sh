#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the plain build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer build and the
# ThreadSanitizer build. The test broker (mosquitto on 127.0.0.1) is started
# and stopped by ctest itself.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --with-servers

kinds=(plain asan tsan)
[[ "${1:-}" == "--quick" ]] && kinds=(plain)

declare -A dirs=([plain]=build [asan]=build-asan [tsan]=build-tsan)
failed=0
for kind in "${kinds[@]}"; do
  echo "=== $kind: build"
  bash scripts/build.sh "$kind"
  echo "=== $kind: test"
  if ! (cd "${dirs[$kind]}" && ctest -j2 --output-on-failure --timeout 300); then
    failed=1
  fi
done
exit "$failed"
