#!/usr/bin/env bash
# Runs install.sh from the release archive as a user would: as root, in a temporary HOME whose
# name has a blank, with a stand-in systemctl that records its calls. The CA goes into the real
# trust stores (the system store is put back afterwards); then install.sh --uninstall.
#   tests/package/install_sh_test.sh BUILD
set -euo pipefail

build=${1:?usage: $0 BUILD}
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installs the CA into the system trust store: runs only as root"
command -v update-ca-certificates >/dev/null || skip "no update-ca-certificates on this machine"

version=$(cat "$build/agent_version.txt")
archive=$(find "$build" -maxdepth 1 -name "brelin-print-agent-$version-*.tar.gz" | head -n 1)
[ -n "$archive" ] || fail "no brelin-print-agent-$version-*.tar.gz in $build"

work=$(mktemp -d)
anchor=/usr/local/share/ca-certificates/brelin-print-agent-ca.crt
[ -e "$anchor" ] && cp -p "$anchor" "$work/anchor.before"
system_agent=/usr/local/bin/print-agent
system_agent_before=false
[ -e "$system_agent" ] && system_agent_before=true
cleanup() {
  if [ -e "$work/anchor.before" ]; then cp -p "$work/anchor.before" "$anchor"; else rm -f "$anchor"; fi
  update-ca-certificates --fresh >/dev/null 2>&1 || true
  [ "$system_agent_before" = true ] || rm -f "$system_agent"
  rm -rf "$work"
}
trap cleanup EXIT

tar xzf "$archive" -C "$work"
release=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'brelin-print-agent-*')
for file in print-agent install.sh README.md LICENSE; do
  [ -f "$release/$file" ] || fail "the archive lacks $file"
done

export HOME="$work/cashier home"
mkdir -p "$HOME" "$work/bin"
unset XDG_CONFIG_HOME
cat >"$work/bin/systemctl" <<STANDIN
#!/bin/sh
echo "\$*" >> "$work/systemctl.calls"
STANDIN
chmod +x "$work/bin/systemctl"
export PATH="$work/bin:$PATH"
calls() { cat "$work/systemctl.calls" 2>/dev/null; rm -f "$work/systemctl.calls"; }

agent="$HOME/.local/bin/print-agent"
certs="$HOME/.config/brelin-print-agent"
unit="$HOME/.config/systemd/user/brelin-print-agent.service"
expect_calls() {
  local got
  got=$(calls)
  [ "$got" = "$1" ] || fail "systemctl calls: $got"
}

# Install for this user, from another directory.
(cd / && "$release/install.sh" -bind 0.0.0.0 -port 9120)
cmp -s "$release/print-agent" "$agent" || fail "$agent is not the archive's binary"
[[ "$("$agent" -version 2>/dev/null)" == "brelin-print $version ("* ]] || fail "$agent -version"
# The CA is trusted: by the system store (openssl's own check) and by the user's NSS database.
cmp -s "$certs/ca.pem" "$anchor" || fail "$anchor is not the agent's CA"
openssl verify -CApath /etc/ssl/certs "$certs/cert.pem" >/dev/null || fail "the system does not trust the agent"
certutil -L -d "sql:$HOME/.pki/nssdb" -n "Brelin Print Agent Local CA" >/dev/null || fail "the NSS database lacks the CA"
grep -qxF "ExecStart=\"$agent\" -bind=0.0.0.0 -port=9120 \"-tls-dir=$certs\"" "$unit" || fail "$unit: $(grep ExecStart "$unit")"
expect_calls $'--user daemon-reload\n--user enable --now brelin-print-agent.service'

# Again, with other flags: the same places, the new flags, the service restarted.
"$release/install.sh" -port 9130
grep -qxF "ExecStart=\"$agent\" -port=9130 \"-tls-dir=$certs\"" "$unit" || fail "$unit: $(grep ExecStart "$unit")"
expect_calls $'--user daemon-reload\n--user enable brelin-print-agent.service\n--user restart brelin-print-agent.service'
openssl verify -CApath /etc/ssl/certs "$certs/cert.pem" >/dev/null || fail "the system no longer trusts the agent"

"$release/install.sh" --uninstall
[ ! -e "$agent" ] || fail "$agent is still there"
[ ! -e "$unit" ] || fail "$unit is still there"
expect_calls $'--user disable --now brelin-print-agent.service\n--user daemon-reload'
# The CA goes too, out of every trust store; the certificate files stay.
[ ! -e "$anchor" ] || fail "$anchor is still there"
! openssl verify -CApath /etc/ssl/certs "$certs/cert.pem" >/dev/null 2>&1 || fail "the system still trusts the agent"
! certutil -L -d "sql:$HOME/.pki/nssdb" -n "Brelin Print Agent Local CA" >/dev/null 2>&1 ||
  fail "the NSS database still holds the CA"
[ -e "$certs/ca.pem" ] || fail "$certs/ca.pem was removed"

# System-wide, for plain HTTP: no CA step, the binary in /usr/local/bin.
if [ "$system_agent_before" = false ]; then
  "$release/install.sh" --system -no-tls
  cmp -s "$release/print-agent" "$system_agent" || fail "$system_agent is not the archive's binary"
  grep -qxF "ExecStart=$system_agent -no-tls \"-tls-dir=$certs\"" "$unit" || fail "$unit: $(grep ExecStart "$unit")"
  "$release/install.sh" --system --uninstall
  [ ! -e "$system_agent" ] || fail "$system_agent is still there"
  calls >/dev/null
fi
echo "install.sh installed, reinstalled and removed the agent"
