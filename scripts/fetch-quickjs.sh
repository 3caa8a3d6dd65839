#!/usr/bin/env bash
# Fetches the QuickJS release the script engine is built from: the upstream
# tarball of Debian 13's source package "quickjs", downloaded with apt-get
# through a private apt configuration (the machine's own sources are read for
# the archive address, never changed), checked against a pinned SHA-256 and
# unpacked into DEST. Does nothing when DEST already holds the checked tree.
#   scripts/fetch-quickjs.sh DEST
set -euo pipefail
dest=$1
version=2025.04.26
sha256=ec81da5b3249ed648dbc7df4a1654988910e66a118d9b71cb63534216efcfbbe
tarball=quickjs_${version}.orig.tar.xz

if [[ -f "$dest/.verified-$sha256" ]]; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Debian archive this machine already uses (deb822 or one-line sources).
uri=""
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  uri=$(awk '/^URIs:/ && /debian/ && !/security/ {print $2; exit}' "$f")
  [[ -n "$uri" ]] && break
done
if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
  uri=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^(https?|ftp):/) {print $i; exit}}' /etc/apt/sources.list)
fi
if [[ -z "$uri" ]]; then
  echo "fetch-quickjs: no Debian archive found in the apt sources" >&2
  exit 1
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial"
echo "deb-src [signed-by=$keyring] $uri trixie main" > "$work/sources.list"
apt_opts=(-o "Dir::State=$work/state" -o "Dir::Cache=$work/cache"
          -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1" -qq)
echo "fetch-quickjs: reading trixie's source index from $uri"
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only "quickjs=${version}-*" >/dev/null 2>&1) ||
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only quickjs >/dev/null)

got=$(sha256sum "$work/$tarball" | cut -d' ' -f1)
if [[ "$got" != "$sha256" ]]; then
  echo "fetch-quickjs: $tarball has SHA-256 $got, expected $sha256" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
tar -xJf "$work/$tarball" -C "$dest" --strip-components=1
touch "$dest/.verified-$sha256"
echo "fetch-quickjs: QuickJS $version in $dest"
