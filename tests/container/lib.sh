# shellcheck shell=bash
# Helpers shared by the container tests; sourced, not run.
#
# podman runs rootful with runc: crun fails on hosts with a hybrid cgroup
# hierarchy, and the default rlimits of podman's containers can exceed what a
# sandboxed host grants, so every container gets explicit ones.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
note() { echo "container: $*"; }

podman_() { podman --runtime runc "$@"; }
# Options for every `podman run`.
RUN_LIMITS=(--ulimit nofile=20000:20000 --ulimit nproc=4096:4096)

# Skips the calling test unless rootful podman can start a container with
# runc here; $1 is an image to try it with.
require_podman() {
  [ "$(id -u)" = 0 ] || skip "not root: the tests need rootful podman and debootstrap"
  command -v podman >/dev/null || skip "podman is not installed (scripts/setup installs it)"
  command -v runc >/dev/null || skip "runc is not installed (scripts/setup installs it)"
  local out
  out="$(podman_ info --format '{{.Host.OCIRuntime.Name}}' 2>&1)" || skip "podman cannot run here: $out"
}

# Waits up to $2 tenths of a second for the command $3... to succeed.
wait_until() {
  local what="$1" tenths="$2"
  shift 2
  local i
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
