#!/usr/bin/env bash
# Installs everything needed to build, test and run udp-driver on Debian 12.
# Safe to run again: when every package is already present it only checks.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libpaho-mqtt-dev librdkafka-dev libssl-dev openssl
  librabbitmq-dev
  libyaml-cpp-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev zlib1g-dev uuid-dev
  libboost-dev libgmp-dev libcli11-dev libcpp-httplib-dev libcctz-dev tzdata
  prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  node-typescript
  xz-utils debian-archive-keyring
)
SERVER_PKGS=(mosquitto mosquitto-clients kcat)
SERVER_PKGS+=(rabbitmq-server amqp-tools)
# Only scripts/fuzz.sh needs these (libFuzzer comes with clang).
FUZZ_PKGS=(clang-14 libfuzzer-14-dev)
# Only scripts/check-sources.sh and scripts/format.sh need these.
CHECK_PKGS=(clang clang-tidy clang-format jq)
# Only profiling the driver under load needs these (bench/RESULTS.md).
PROFILE_PKGS=(linux-perf strace)

want=("${BUILD_PKGS[@]}")
for arg in "$@"; do
  case "$arg" in
    --with-servers) want+=("${SERVER_PKGS[@]}") ;;
    --with-fuzz) want+=("${FUZZ_PKGS[@]}") ;;
    --with-checks) want+=("${CHECK_PKGS[@]}") ;;
    --with-profile) want+=("${PROFILE_PKGS[@]}") ;;
  esac
done

# Node.js and npm bundle the script libraries; a machine may already have a
# newer Node.js than Debian's (then it is kept).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#want[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
