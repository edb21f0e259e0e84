#!/usr/bin/env bash
# Builds and tests the project on Debian 13 (trixie), as a user of the
# current stable release would: in a container of a local trixie base image
# (base_image.sh 13), with the packages that scripts/setup installs there, a
# Release build with -Werror, the release test suite, scripts/package, and
# lintian on Debian 13's package, whose tags may be no more than those of
# Debian 12's package from BUILD_DIR.
#   tests/container/debian13_test.sh SOURCE_DIR [BUILD_DIR [DEB_DIR]]
# DEB_DIR, where given, receives Debian 13's package (for the image test).
# The image with the packages installed is kept in podman's store, named
# after the base image and scripts/setup, so that it is made once a day.
# The suite runs without a network (only the loopback): the tests that need
# network namespaces of their own (scale-out, Prometheus) are skipped there,
# as where the host's suite runs without root. JOBS sets the build's and the
# suite's parallelism (default: the number of CPUs). Exit status 0 when all
# passed, 1 on a failure, 77 when podman or debootstrap cannot run here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"

source_dir="$(cd "${1:?source directory}" && pwd)"
build12="${2:-}"
[ -z "$build12" ] || build12="$(cd "$build12" && pwd)"
deb_dir="${3:-}"
jobs="${JOBS:-$(nproc)}"

require_podman
work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-debian13.XXXXXX")"
name="latchkey-debian13-$$"
cleanup() {
  podman_ rm -f -t 0 "$name" "$name-setup" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

start=$SECONDS
base="$("$here/base_image.sh" 13)" || exit $?
setup_hash="$(sha256sum "$source_dir/scripts/setup" | cut -c1-8)"
dev="localhost/latchkey-debian13-dev:${base##*:}-$setup_hash"
if ! podman_ image exists "$dev"; then
  # scripts/setup as a new user runs it: everything, the tests' packages too.
  podman_ run --name "$name-setup" "${RUN_LIMITS[@]}" -v "$source_dir/scripts:/setup:ro" "$base" \
    bash -c '/setup/setup && apt-get clean && rm -rf /var/lib/apt/lists/*' >"$work/setup.log" 2>&1 ||
    fail "scripts/setup on Debian 13: $(tail -n 30 "$work/setup.log")"
  podman_ commit --quiet "$name-setup" "$dev" >/dev/null || fail "podman commit of $dev failed"
  podman_ rm -f -t 0 "$name-setup" >/dev/null 2>&1 || true
  # Earlier days' images (or those of an earlier scripts/setup) are stale now.
  podman_ images --format '{{.Repository}}:{{.Tag}}' | grep '^localhost/latchkey-debian13-dev:' |
    grep -vxF "$dev" | xargs -r podman --runtime runc rmi >/dev/null 2>&1 || true
fi
note "Debian 13 image $dev ready in $((SECONDS - start)) s"

# The project as a fresh checkout has it: the sources without build trees.
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf "$work/source.tar" .
mkdir "$work/out"
start=$SECONDS
status=0
podman_ run --rm --name "$name" --network none "${RUN_LIMITS[@]}" -e JOBS="$jobs" \
  -v "$work/source.tar:/source.tar:ro" -v "$work/out:/out" "$dev" bash -c '
set -euo pipefail
mkdir /src && tar -C /src -xf /source.tar && cd /src
echo "== $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -n 1)," \
  "Boost $(sed -n "s/^#define BOOST_LIB_VERSION \"\(.*\)\"/\1/p" /usr/include/boost/version.hpp)"
echo "== release build (-Werror)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build build/release -j "$JOBS" >/out/build.log 2>&1 || { tail -n 60 /out/build.log; exit 1; }
echo "== release tests"
ctest --test-dir build/release -j "$JOBS" --output-on-failure >/out/ctest.log 2>&1 ||
  { grep -v "^ *Start \|Passed" /out/ctest.log | tail -n 150; exit 1; }
grep -E "^[0-9]+% tests passed|\*\*\*(Skipped|Not Run)" /out/ctest.log || true
echo "== package"
deb="$(scripts/package /out 2>/out/package.log)" || { tail -n 30 /out/package.log; exit 1; }
lintian -I --pedantic --tag-display-limit 0 "$deb" >/out/lintian.log 2>&1 || true
grep -v "^running with root privileges" /out/lintian.log >/out/lintian.tags || true
echo "$(basename "$deb"): lintian -I --pedantic: $(wc -l </out/lintian.tags) tags"
' >"$work/run.log" 2>&1 || status=$?
sed 's/^/  /' "$work/run.log"
[ "$status" = 0 ] || fail "the Debian 13 build or its tests failed (exit $status)"
note "Debian 13 build, tests and package in $((SECONDS - start)) s"

# Debian 13's package gets no more lintian tags than Debian 12's.
if [ -n "$build12" ] && command -v lintian >/dev/null; then
  cpack -G DEB --config "$build12/CPackConfig.cmake" -B "$work/deb12" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(tail -n 20 "$work/cpack.log")"
  lintian -I --pedantic --tag-display-limit 0 "$work"/deb12/latchkey_*.deb 2>&1 |
    grep -v "^running with root privileges" >"$work/lintian12.tags" || true
  tags12="$(wc -l <"$work/lintian12.tags")" tags13="$(wc -l <"$work/out/lintian.tags")"
  [ "$tags13" -le "$tags12" ] ||
    fail "lintian: Debian 13's package has $tags13 tags, Debian 12's $tags12: $(cat "$work/out/lintian.tags")"
  note "lintian -I --pedantic: Debian 13's package $tags13 tags, Debian 12's $tags12"
fi
[ -z "$deb_dir" ] || { mkdir -p "$deb_dir" && cp "$work"/out/latchkey_*.deb "$deb_dir/"; }
note "Debian 13: ok"
