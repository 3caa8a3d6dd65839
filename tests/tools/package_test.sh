#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it holds:
# files and their modes, control fields, conffiles, maintainer scripts and
# the service unit's hardening.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! (cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake) >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
debs=("$out"/udp-driver_*.deb)
[[ -f ${debs[0]} ]] || { ls -l "$out" >&2; echo "FAIL: no udp-driver_*.deb" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

contents=$(dpkg-deb -c "$deb")
expect_file() {  # mode path
  grep -qE "^$1 [^ ]+ +[0-9]+ [0-9-]+ [0-9:]+ \\.$2\$" <<<"$contents" || fail "no $2 with mode $1"
}
expect_file '-rwxr-xr-x' /usr/bin/udp-driver
expect_file '-rwxr-xr-x' /usr/bin/udp-driver-script
expect_file '-rw-r--r--' /etc/udp-driver/config.yaml
expect_file '-rw-r--r--' /etc/default/udp-driver
expect_file '-rw-r--r--' /lib/systemd/system/udp-driver.service
expect_file '-rw-r--r--' /usr/share/doc/udp-driver/README.md
expect_file '-rw-r--r--' /usr/share/doc/udp-driver/examples/parse.js
expect_file '-rw-r--r--' /usr/share/doc/udp-driver/SCRIPTS.md
expect_file '-rw-r--r--' /usr/share/doc/udp-driver/MESSAGES.md
expect_file '-rw-r--r--' /usr/share/doc/udp-driver/examples/thermo-hygrometer/parse.js
expect_file '-rw-r--r--' /usr/share/udp-driver/udp-driver-scripts.d.ts
if grep -qE '\./(usr/)?(include|lib/[^s])|/tests?/|/bench/' <<<"$contents"; then
  fail "unexpected files: $(grep -E '\./(usr/)?(include|lib/[^s])|/tests?/|/bench/' <<<"$contents" | head -3)"
fi

info=$(dpkg-deb -I "$deb")
for field in "Package: udp-driver" "Architecture: $(dpkg --print-architecture)" "Section: net"; do
  grep -qF " $field" <<<"$info" || fail "control field '$field' missing"
done
version=$(dpkg-deb -f "$deb" Version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "version '$version'"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libc6 libstdc++6 libgrpc++1.51 libyaml-cpp0.7 libprometheus-cpp-core1.0; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -e "$deb" "$out/control"
for script in postinst prerm postrm; do
  [[ -x $out/control/$script ]] || fail "$script missing or not executable"
  sh -n "$out/control/$script" || fail "$script is not valid shell"
done
grep -q 'adduser --system' "$out/control/postinst" || fail "postinst creates no system user"
diff <(sort "$out/control/conffiles") <(printf '/etc/default/udp-driver\n/etc/udp-driver/config.yaml\n') >&2 ||
  fail "conffiles"

mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
unit=$out/root/lib/systemd/system/udp-driver.service
for line in "User=udp-driver" "ExecStart=/usr/bin/udp-driver --config /etc/udp-driver/ \$UDP_DRIVER_ARGS" \
  "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "CapabilityBoundingSet=" "MemoryDenyWriteExecute=yes"; do
  grep -qxF "$line" "$unit" || fail "unit lacks '$line'"
done
# Secrets from systemd credentials: shown in the unit, off by default.
grep -q '^#LoadCredential=mqtt-password:' "$unit" || fail "unit shows no LoadCredential example"
grep -q '^LoadCredential=' "$unit" && fail "unit loads credentials by default"
if command -v systemd-analyze >/dev/null; then
  # Unknown keys or bad values are reported as warnings on standard error.
  warnings=$(systemd-analyze verify --root="$out/root" /lib/systemd/system/udp-driver.service 2>&1 |
    grep -v -e 'Failed to open' -e 'No such file' -e 'not found' -e 'Cannot add dependency' || true)
  [[ -z $warnings ]] || fail "systemd-analyze: $warnings"
fi
# The packaged programs run (their libraries are the ones Depends names).
usage=$("$out/root/usr/bin/udp-driver-script" --help 2>&1 || true)
grep -q '^usage:' <<<"$usage" || fail "udp-driver-script does not run: $usage"
rc=0
"$out/root/usr/bin/udp-driver" --help >/dev/null 2>&1 || rc=$?
[[ $rc -eq 2 ]] || fail "udp-driver --help exited $rc, not 2 (usage)"

[[ $failures -eq 0 ]] || exit 1
echo "package contents, control data and unit checked"
