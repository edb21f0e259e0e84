#!/usr/bin/env bash
# The container tests: local Debian 12 and 13 base images (base_image.sh),
# the project built, tested and packaged on Debian 13 (debian13_test.sh), the
# project's Dockerfile built on Debian 13 and run with podman (image_test.sh),
# the same image under packaging/kubernetes/latchkey.yaml with podman kube
# play (kube_test.sh), and the Debian package's life under systemd in a
# Debian 12 container (systemd_test.sh).
#   tests/container/container_test.sh BUILD_DIR SOURCE_DIR
# BUILD_DIR is a release build tree: its package (cpack) goes under systemd;
# Debian 13's package goes into the image, so that the image build needs no
# compiler. Exit status 0 when all passed,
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
base="$("$here/base_image.sh" 12)" || exit $?
base13="$("$here/base_image.sh" 13)" || exit $?
note "base images $base and $base13 ready in $((SECONDS - start)) s"

timed "Debian 13 build and tests" "$here/debian13_test.sh" "$source_dir" "$build" "$work/deb13"
timed "image test" "$here/image_test.sh" "$base13" "$(ls "$work"/deb13/latchkey_*.deb)" "$source_dir"
timed "kube play test" "$here/kube_test.sh" "$base13" "$(ls "$work"/deb13/latchkey_*.deb)" "$source_dir"
timed "systemd test" "$here/systemd_test.sh" "$base" "$build"
