#!/usr/bin/env bash
# The container tests: a local Debian 12 base image (base_image.sh), then the
# project's Dockerfile built and run with podman (image_test.sh), the same
# image under packaging/kubernetes/latchkey.yaml with podman kube play
# (kube_test.sh), then the Debian package's life under systemd in a
# container (systemd_test.sh).
#   tests/container/container_test.sh BUILD_DIR SOURCE_DIR
# BUILD_DIR is a release build tree: its package (cpack) goes into the image,
# so that the image build needs no compiler. Exit status 0 when all passed,
# 1 on a failure, 77 when podman cannot run here (the reason is printed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

build="$(cd "${1:?build directory}" && pwd)"
source_dir="$(cd "${2:?source directory}" && pwd)"

require_podman
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-container.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Runs one part, timed; a skip of the base image skips everything.
timed() {
  local what="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  [ "$status" = 0 ] || return "$status"
  note "$what: $((SECONDS - start)) s"
}

start=$SECONDS
base="$("$here/base_image.sh")" || exit $?
note "base image $base ready in $((SECONDS - start)) s"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(tail -n 20 "$work/cpack.log")"
deb="$(ls "$work"/deb/latchkey_*.deb)"

timed "image test" "$here/image_test.sh" "$base" "$deb" "$source_dir"
timed "kube play test" "$here/kube_test.sh" "$base" "$deb" "$source_dir"
timed "systemd test" "$here/systemd_test.sh" "$base" "$build"
