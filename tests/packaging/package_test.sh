#!/usr/bin/env bash
# Checks what a built tree installs and ships, in one of three modes:
#   package_test.sh tree BUILD_DIR SOURCE_DIR   the `cmake --install` tree
#   package_test.sh unit BUILD_DIR SOURCE_DIR   the systemd unit, with systemd-analyze
#   package_test.sh deb  BUILD_DIR SOURCE_DIR   the Debian package: its name, contents,
#       maintainer scripts and dependencies, lintian's verdict where it is installed; then installed (with dpkg into the machine when root,
#       else extracted into a scratch root), run with its secrets in files on
#       port 1323, asked GET / and a login, and removed again
# Exit status 0 when every check passed, 1 on a failure, 77 when a tool that the
# mode needs is missing (CTest shows the test as skipped).
set -euo pipefail

mode="${1:?mode}"
build="$(cd "${2:?build directory}" && pwd)"
source_dir="$(cd "${3:?source directory}" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/latchkey-package.XXXXXX")"
service_pid=""
installed_package=""

cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$installed_package" ]; then
    dpkg --purge latchkey >/dev/null || echo "package_test: could not remove the package" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
# Passes when $1 holds the line $2 exactly.
has_line() { grep -qxF -- "$2" "$1"; }

# Installs the build tree under $work/$1 with the prefix $2; prints the root.
stage() {
  local root="$work/$1"
  DESTDIR="$root" cmake --install "$build" --prefix "$2" >"$root.log" 2>&1 ||
    fail "cmake --install: $(cat "$root.log")"
  echo "$root"
}

# The files every install holds, relative to the prefix, one a line, sorted;
# the lintian override only from a build on Debian 12, whose lintian needs it.
expected_files() {
  {
    printf '%s\n' bin/latchkey lib/systemd/system/latchkey.service \
      share/doc/latchkey/README.md share/doc/latchkey/examples/latchkey.env \
      share/doc/latchkey/docs/operations.md share/doc/latchkey/docs/rotation.md \
      share/doc/latchkey/docs/metrics.md share/doc/latchkey/docs/internals.md \
      share/doc/latchkey/copyright share/doc/latchkey/changelog.gz share/man/man8/latchkey.8.gz
    if [ "$(. /etc/os-release && echo "$ID $VERSION_ID")" = "debian 12" ]; then
      echo share/lintian/overrides/latchkey
    fi
  } | sort
}

# Checks the unit file $1 of an install with the prefix $2.
check_unit() {
  local unit="$1" prefix="$2"
  has_line "$unit" "ExecStart=$prefix/bin/latchkey" || fail "$unit: ExecStart is not $prefix/bin/latchkey"
  has_line "$unit" "Documentation=file:$prefix/share/doc/latchkey/README.md" ||
    fail "$unit: Documentation does not name the installed README"
  local setting
  for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" CapabilityBoundingSet= \
    LoadCredential=signing_key:/etc/latchkey/signing_key \
    LoadCredential=login_password:/etc/latchkey/login_password \
    "Environment=SIGNING_KEY_FILE=%d/signing_key LOGIN_PASSWORD_FILE=%d/login_password" \
    Type=notify RestartPreventExitStatus=2; do
    has_line "$unit" "$setting" || fail "$unit: no line $setting"
  done
  # systemd must not kill a drain short.
  local drain stop
  drain="$(sed -n 's/^Environment=DRAIN_SECONDS=\([0-9]*\)$/\1/p' "$unit")"
  stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")"
  [ -n "$drain" ] && [ -n "$stop" ] && [ "$stop" -gt "$drain" ] ||
    fail "$unit: TimeoutStopSec (${stop:-none}) is not above DRAIN_SECONDS (${drain:-none})"
  # A second CapabilityBoundingSet= or RestrictAddressFamilies= line would add to the first.
  [ "$(grep -c '^CapabilityBoundingSet=' "$unit")" = 1 ] || fail "$unit: more than one CapabilityBoundingSet"
  [ "$(grep -c '^RestrictAddressFamilies=' "$unit")" = 1 ] || fail "$unit: more than one RestrictAddressFamilies"
}

check_tree() {
  # The Debian layout, and an unusual prefix to show the unit follows the prefix.
  local prefix root
  for prefix in /usr /opt/latchkey-test; do
    root="$(stage "tree$(echo "$prefix" | tr / _)" "$prefix")"
    diff <(expected_files) <(cd "$root$prefix" && find . -type f -printf '%P\n' | sort) ||
      fail "install tree under $prefix differs from the expected files"
    [ -x "$root$prefix/bin/latchkey" ] || fail "$prefix/bin/latchkey is not executable"
    check_unit "$root$prefix/lib/systemd/system/latchkey.service" "$prefix"
    cmp -s "$root$prefix/share/doc/latchkey/README.md" "$source_dir/README.md" ||
      fail "the installed README is not the README"
    local page
    for page in operations rotation metrics internals; do
      cmp -s "$root$prefix/share/doc/latchkey/docs/$page.md" "$source_dir/docs/$page.md" ||
        fail "the installed docs/$page.md is not docs/$page.md"
    done
    local doc="$root$prefix/share/doc/latchkey"
    cmp -s "$doc/copyright" "$source_dir/packaging/copyright" || fail "the installed copyright is not packaging/copyright"
    grep -qF 'Copyright (c) 2026 the latchkey developers' "$source_dir/LICENSE" || fail "LICENSE lacks its copyright line"
    # The changelog's latest entry names the version that the executable reports.
    local version
    version="$(env -i "$root$prefix/bin/latchkey" --version | sed -n 's/^latchkey //p')"
    gzip -dc "$doc/changelog.gz" | head -n 1 | grep -qF "latchkey ($version) " ||
      fail "the changelog's latest entry is not version $version"
    gzip -dc "$root$prefix/share/man/man8/latchkey.8.gz" | grep -q '^\.TH LATCHKEY 8 ' ||
      fail "the manual page is not latchkey(8)"
    # The example names files only: no value of either secret.
    local env="$root$prefix/share/doc/latchkey/examples/latchkey.env"
    has_line "$env" "SIGNING_KEY_FILE=/run/secrets/signing_key" || fail "example env: no SIGNING_KEY_FILE"
    has_line "$env" "LOGIN_PASSWORD_FILE=/run/secrets/login_password" || fail "example env: no LOGIN_PASSWORD_FILE"
    if grep -Eq '^[[:space:]]*(export[[:space:]]+)?(SIGNING_KEY|LOGIN_PASSWORD)=' "$env"; then
      fail "example env sets a secret itself"
    fi
    # The installed executable answers --version without any settings.
    env -i "$root$prefix/bin/latchkey" --version | grep -qx 'latchkey [0-9][0-9.]*' ||
      fail "the installed executable does not answer --version"
  done
  echo "install tree: ok"
}

check_systemd_unit() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed; unit not verified"
  local root unit out
  root="$(stage unit /usr)"
  # Verify the unit as installed, only pointing ExecStart at the staged
  # executable so that the check does not depend on what the machine has.
  unit="$work/latchkey.service"
  sed "s|^ExecStart=/usr/bin/latchkey\$|ExecStart=$root/usr/bin/latchkey|" \
    "$root/usr/lib/systemd/system/latchkey.service" >"$unit"
  has_line "$unit" "ExecStart=$root/usr/bin/latchkey" || fail "unit: ExecStart not found"
  # verify exits 0 on unknown or misspelt settings and only warns about them.
  out="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $out"
  if grep -q latchkey <<<"$out"; then fail "systemd-analyze verify: $out"; fi
  # The hardening keeps the exposure score at 2.0 ("OK") or less.
  out="$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)" ||
    fail "systemd-analyze security: $(tail -n 1 <<<"$out")"
  echo "systemd unit: ok ($(tail -n 1 <<<"$out" | sed 's/^→ //'))"
}

# Prints the packages that ship the shared libraries the executable $1 needs.
needed_packages() {
  local lib path candidate owner
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path="$(ldd "$1" | awk -v l="$lib" '$1 == l && $2 == "=>" {print $3; exit}')"
    [ -n "$path" ] || fail "cannot find $lib, which the executable needs"
    owner=""
    # dpkg knows a library by the path its package ships, which on a merged
    # /usr may be the /lib or the /usr/lib spelling.
    for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
      owner="$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1)" && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package ships $path"
    echo "$owner"
  done | sort -u
}

# Waits until file $1 holds text $2, while process $3 runs; false after 10 s.
wait_for_text() {
  local i
  for i in $(seq 200); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

check_deb() {
  local tool
  for tool in dpkg dpkg-deb dpkg-shlibdeps file readelf cpack curl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed; Debian package not checked"
  done
  local version arch deb
  version="$(env -i "$build/latchkey" --version | sed -n 's/^latchkey //p')"
  [ -n "$version" ] || fail "cannot read the version from $build/latchkey"
  arch="$(dpkg --print-architecture)"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(tail -n 20 "$work/cpack.log")"
  deb="$work/deb/latchkey_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "cpack did not make $(basename "$deb"): $(ls "$work/deb")"

  # Name, version and contents.
  [ "$(dpkg-deb -f "$deb" Package)" = latchkey ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
  diff <(expected_files | sed 's|^|usr/|') \
    <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./||' | sort) ||
    fail "package contents differ from the expected files"

  # The maintainer scripts that enable, restart, stop and forget the unit
  # (tests/container/systemd_test.sh runs them under systemd).
  local script
  for script in postinst prerm postrm; do
    cmp -s <(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - "./$script") \
      "$source_dir/packaging/debian/$script" || fail "the package's $script is not packaging/debian/$script"
  done
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - ./postinst | grep -q '^-rwxr-xr-x' ||
    fail "postinst is not mode 0755"

  # What Debian's own checker says, down to its informational and pedantic
  # tags: nothing (hardening flags, stripped .comment, maintainer scripts).
  if command -v lintian >/dev/null; then
    # Sanitizer and Debug builds go without fortified calls (the sanitizers
    # check the same calls themselves): only there is that tag expected.
    # The spelling check reads the executable's machine code too, where the
    # compiler writes short strings as immediate operands: fragments of two
    # strings run together with opcode bytes ("jwtH" from "malformed jwt")
    # come and go with the code's layout, so that info tag is not asked.
    local report lintian_status=0 suppressed=(--suppress-tags spelling-error-in-binary)
    local cache="$build/CMakeCache.txt"
    if grep -Eq '^(LATCHKEY_SANITIZE|LATCHKEY_TSAN):BOOL=ON$|^LATCHKEY_HARDEN:BOOL=OFF$|^CMAKE_BUILD_TYPE:STRING=Debug$' \
      "$cache"; then
      suppressed=(--suppress-tags spelling-error-in-binary,hardening-no-fortify-functions)
    fi
    lintian -I --pedantic --tag-display-limit 0 --fail-on error,warning,info,pedantic "${suppressed[@]}" \
      "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
    report="$(grep -v '^running with root privileges' "$work/lintian.log" || true)"
    [ "$lintian_status" = 0 ] && [ -z "$report" ] || fail "lintian (exit $lintian_status): $report"
    echo "lintian -I --pedantic: no tags (${suppressed[1]} not asked)"
  else
    echo "lintian is not installed; the package was not checked by it"
  fi

  # Every package that ships a library the executable needs is a dependency.
  local depends pkg
  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "Depends: $depends"
  local needed
  needed="$(needed_packages "$build/latchkey")"
  local depended
  depended="$(tr ',' '\n' <<<"$depends" | awk '{print $1}')"
  for pkg in $needed libc6 libstdc++6; do
    grep -qxF -- "$pkg" <<<"$depended" || fail "Depends lacks $pkg"
  done

  # Install: into the machine when root and the machine has no latchkey
  # package of its own (taking a lock so that two runs of this test do not
  # install and remove under each other), else into a scratch root.
  local root=""
  if [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' latchkey 2>/dev/null | grep -q installed; then
    exec 9>"${TMPDIR:-/tmp}/latchkey-package-test.lock"
    if flock -w 30 9; then
      installed_package=yes
      dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
      [ "$(dpkg-query -W -f='${Status}' latchkey)" = "install ok installed" ] ||
        fail "the package is not fully installed"
      root=/
      echo "installed with dpkg -i"
    fi
  fi
  if [ -z "$root" ]; then
    root="$work/root"
    dpkg-deb -x "$deb" "$root"
    echo "extracted with dpkg-deb -x into a scratch root"
  fi
  local bin="${root%/}/usr/bin/latchkey"
  [ -x "$bin" ] || fail "$bin is not installed"
  # The package installs under /usr whatever prefix the build tree has, and its
  # unit must name the executable there.
  check_unit "${root%/}/usr/lib/systemd/system/latchkey.service" /usr

  # Run it with both secrets in files readable by their owner only.
  local secrets="$work/secrets" key password
  mkdir -m 700 "$secrets"
  key="$(head -c 48 /dev/urandom | base64 -w 0)"
  password="pw-$(head -c 12 /dev/urandom | base64 -w 0 | tr '+/' '-_')"
  (umask 077 && printf '%s\n' "$key" >"$secrets/signing_key" && printf '%s' "$password" >"$secrets/login_password")
  env -i PATH=/usr/bin:/bin SIGNING_KEY_FILE="$secrets/signing_key" \
    LOGIN_PASSWORD_FILE="$secrets/login_password" "$bin" >"$work/out" 2>"$work/err" 9>&- &
  service_pid=$!
  wait_for_text "$work/out" "http server started on" "$service_pid" ||
    fail "the installed service did not start: $(cat "$work/out" "$work/err")"

  local status
  status="$(curl -sS --max-time 5 -o "$work/greeting" -w '%{http_code}' http://127.0.0.1:1323/)" ||
    fail "GET / failed"
  [ "$status" = 200 ] || fail "GET / answered $status"
  [ "$(cat "$work/greeting")" = "Hello, World!" ] || fail "GET / answered $(cat "$work/greeting")"

  # The password goes from its file into the form, never onto a command line.
  status="$(curl -sS --max-time 5 -o "$work/login" -w '%{http_code}' --data-urlencode username=jon \
    --data-urlencode "password@$secrets/login_password" http://127.0.0.1:1323/login)" ||
    fail "POST /login failed"
  if [ -f "$source_dir/src/handler.cpp" ]; then
    [ "$status" = 200 ] || fail "POST /login answered $status"
    /usr/bin/python3 -c 'import json, sys
pair = json.load(open(sys.argv[1]))
assert isinstance(pair.get("access_token"), str) and pair["access_token"].count(".") == 2
assert isinstance(pair.get("refresh_token"), str)' "$work/login" ||
      fail "POST /login did not answer a token pair"
    echo "GET / and POST /login: ok"
  else
    case "$status" in
      404 | 405) echo "GET /: ok; POST /login answered $status: this tree has no login endpoint yet" ;;
      *) fail "POST /login answered $status in a tree without a login endpoint" ;;
    esac
  fi

  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  # Neither secret reached the service's output.
  if grep -qF -e "$key" -e "$password" "$work/out" "$work/err"; then
    fail "a secret appeared in the service's output"
  fi

  if [ -n "$installed_package" ]; then
    dpkg --purge latchkey >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
    installed_package=""
    [ ! -e /usr/bin/latchkey ] || fail "/usr/bin/latchkey is still there after removal"
    echo "removed with dpkg --purge"
  fi
  echo "Debian package: ok"
}

case "$mode" in
  tree) check_tree ;;
  unit) check_systemd_unit ;;
  deb) check_deb ;;
  *) fail "unknown mode $mode" ;;
esac
