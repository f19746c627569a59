#!/usr/bin/env bash
# Installs the .deb that `make package` built, checks what it put where, runs lintian on it and
# removes it again, leaving nothing behind. Needs root on Debian or Ubuntu; skips otherwise.
#   tests/package/deb_test.sh BUILD
set -euo pipefail

build=${1:?usage: $0 BUILD}
name=brelin-print-agent
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# dpkg refuses at once while another package manager (an apt run, unattended upgrades) holds its
# lock; wait for that run to end, up to five minutes, like apt's DPkg::Lock::Timeout.
dpkg_waiting() {
  local out waited=0
  until out=$(dpkg "$@" 2>&1); do
    if ! grep -q 'lock' <<<"$out" || [ "$waited" -ge 300 ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "dpkg is locked by another package manager; waiting"
    sleep 2
    waited=$((waited + 2))
  done
  printf '%s\n' "$out"
}

[ "$(id -u)" -eq 0 ] || skip "installs a package: runs only as root"
if [ ! -f /etc/debian_version ] || ! command -v dpkg >/dev/null; then
  skip "not Debian or Ubuntu"
fi
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok'; then
  skip "$name is installed on this machine already"
fi

version=$(cat "$build/agent_version.txt")
deb=$(find "$build" -maxdepth 1 -name "${name}_${version}_*.deb" | head -n 1)
[ -n "$deb" ] || fail "no ${name}_${version}_*.deb in $build"
echo "package: $deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), agent $version"

# The library packages come from dpkg-shlibdeps; libcups2, opened with dlopen, is named.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libnghttp2-14 libcups2; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# lintian: errors and warnings fail (overrides are shipped with their reasons); the rest is shown.
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: no errors or warnings"

trap 'dpkg_waiting --purge "$name" >/dev/null 2>&1 || true' EXIT
dpkg_waiting -i "$deb"
got=$(/usr/bin/print-agent -version 2>/dev/null)
[[ "$got" == "brelin-print $version ("*")" ]] || fail "/usr/bin/print-agent -version says: $got"

mapfile -t files < <(dpkg -L "$name" | grep -v '^/\.$')
unit=/usr/lib/systemd/user/$name.service
for want in /usr/bin/print-agent "$unit" "/usr/share/doc/$name/README.md" "/usr/share/doc/$name/copyright" \
  "/usr/share/doc/$name/changelog.gz"; do
  printf '%s\n' "${files[@]}" | grep -qx "$want" || fail "the package lacks $want"
done
# The unit lies where systemd looks for user units, runs the packaged binary and is valid.
systemd-analyze --user unit-paths | grep -qx "$(dirname "$unit")" || fail "systemd does not read $(dirname "$unit")"
grep -qx 'ExecStart=/usr/bin/print-agent' "$unit" || fail "$unit: $(grep ExecStart "$unit")"
systemd-analyze verify "$unit"

dpkg_waiting --purge "$name"
trap - EXIT
# Every path the package had is gone, unless another package owns it too (/usr/bin, say).
for path in "${files[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ ! -d "$path" ] || ! dpkg -S "$path" >/dev/null 2>&1; then
      fail "$path is left behind"
    fi
  fi
done
echo "installed, checked and removed ${#files[@]} paths"
