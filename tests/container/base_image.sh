#!/usr/bin/env bash
# Makes a local Debian base image with debootstrap from the host's own Debian
# mirror (no container registry is needed) and prints its name.
#   tests/container/base_image.sh [RELEASE]
# RELEASE is 12 (bookworm, the default) or 13 (trixie). The image is kept in
# podman's store, and its root file system as a tarball in the cache
# directory ($LATCHKEY_CONTAINER_CACHE, default /var/cache/latchkey-container,
# outside any checkout). Both are named after the release, the UTC day and
# the mirror: the same day reuses them, the next day (or another mirror)
# makes a fresh one, so the packages are at most a day old.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

release="${1:-12}"
case "$release" in
  12) codename=bookworm ;;
  13) codename=trixie ;;
  *) fail "base_image.sh: release $release is not 12 or 13" ;;
esac

require_podman
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup installs it)"

# The host's Debian mirror: the first URIs of a deb822 source that serves
# the host's release (the form Debian 12 writes), else of a one-line source.
host_codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
mirror="${LATCHKEY_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
  mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$host_codename" '
    /^URIs:/ { uri = $2 }
    /^Suites:/ && uri != "" { for (i = 2; i <= NF; i++) if ($i == suite) { print uri; exit } }' || true)"
fi
if [ -z "$mirror" ]; then
  mirror="$(awk -v suite="$host_codename" '$1 == "deb" && $3 == suite {print $2; exit}' \
    /etc/apt/sources.list 2>/dev/null || true)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

key="$(date -u +%Y%m%d)-$(printf '%s' "$mirror" | sha256sum | cut -c1-8)"
image="localhost/latchkey-debian:$release-$key"
cache="${LATCHKEY_CONTAINER_CACHE:-/var/cache/latchkey-container}"
tarball="$cache/debian-$release-$key.tar"

if podman_ image exists "$image"; then
  echo "$image"
  exit 0
fi
mkdir -p "$cache"
if [ ! -s "$tarball" ]; then
  work="$(mktemp -d "$cache/rootfs.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  note "debootstrap $codename from $mirror" >&2
  debootstrap --variant=minbase "$codename" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap: $(tail -n 20 "$work/debootstrap.log")"
  # Like Debian's own images: the host's sources (updates and security
  # included where it has them) with the image's release in place of the
  # host's, no package lists, no downloaded packages.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed "/^Suites:/s/\b$host_codename\b/$codename/g" \
      /etc/apt/sources.list.d/debian.sources >"$work/root/etc/apt/sources.list.d/debian.sources"
    : >"$work/root/etc/apt/sources.list"
  fi
  rm -rf "$work/root/var/lib/apt/lists/"* "$work/root/var/cache/apt/archives/"*.deb
  tar -C "$work/root" --numeric-owner -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf "$work"
  trap - EXIT
fi
podman_ import --quiet --change 'CMD ["/bin/bash"]' "$tarball" "$image" >/dev/null ||
  fail "podman import of $tarball failed"
# Earlier days' tarballs and images of this release are stale now.
find "$cache" -maxdepth 1 -name "debian-$release-*.tar" ! -name "$(basename "$tarball")" -delete
podman_ images --format '{{.Repository}}:{{.Tag}}' | grep "^localhost/latchkey-debian:$release-" |
  grep -vxF "$image" | xargs -r podman --runtime runc rmi >/dev/null 2>&1 || true
echo "$image"
