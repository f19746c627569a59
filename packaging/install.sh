#!/bin/sh
# Installs the brelin-print agent from this release archive: the binary, its local CA in the
# computer's trust stores, and a login service that runs it with the flags given.
#
#   ./install.sh [--system] [AGENT FLAGS...]   install, or install again with other flags
#   ./install.sh [--system] --uninstall        remove the service, the CA and the binary
#
# The binary goes to ~/.local/bin, or with --system to /usr/local/bin (through sudo unless run
# as root). The service and the CA belong to the user who runs this script.
set -eu

usage() {
  sed -n '2,9s/^# \{0,1\}//p' "$0"
}

say() {
  printf 'install.sh: %s\n' "$*"
}

system=false
uninstall=false
while [ $# -gt 0 ]; do
  case "$1" in
    --system) system=true ;;
    --uninstall) uninstall=true ;;
    -h | --help) usage; exit 0 ;;
    *) break ;;
  esac
  shift
done

here=$(cd "$(dirname "$0")" && pwd)
if [ "$system" = true ]; then
  bindir=/usr/local/bin
else
  bindir="${HOME:?HOME is not set}/.local/bin"
fi
agent="$bindir/print-agent"

# Writes into the binary's directory: through sudo for a system-wide install by a user.
as_owner() {
  if [ "$system" = true ] && [ "$(id -u)" -ne 0 ]; then
    sudo "$@"
  else
    "$@"
  fi
}

if [ "$uninstall" = true ]; then
  tool="$agent"
  [ -x "$tool" ] || tool="$here/print-agent"
  "$tool" -uninstall-service
  # Agents that know how to take their CA out of the trust stores say so in their usage.
  if "$tool" -h 2>&1 | grep -q -- '-uninstall-cert'; then
    "$tool" -uninstall-cert
  fi
  if [ -e "$agent" ]; then
    as_owner rm -f "$agent"
    say "removed $agent"
  else
    say "no binary at $agent"
  fi
  exit 0
fi

# A copy beside the target, then a rename: a running agent keeps its old file until it stops.
as_owner mkdir -p "$bindir"
as_owner cp "$here/print-agent" "$agent.new"
as_owner chmod 0755 "$agent.new"
as_owner mv -f "$agent.new" "$agent"
say "installed $agent ($("$agent" -version 2>/dev/null))"
case ":${PATH:-}:" in
  *":$bindir:"*) ;;
  *) say "$bindir is not on your PATH; add it to run print-agent by name" ;;
esac

# The CA only makes sense for HTTPS; the agent refuses -install-cert with plain HTTP.
tls=true
for arg in "$@"; do
  case "$arg" in
    -no-tls | --no-tls | -no-tls=[1tT]* | --no-tls=[1tT]* | -tls=[0fF]* | --tls=[0fF]*) tls=false ;;
  esac
done
if [ "$tls" = true ]; then
  "$agent" -install-cert "$@"
  say "the local CA is trusted by this computer"
else
  say "plain HTTP asked for: no CA to install"
fi

"$agent" -install-service "$@"
say "done: the agent runs now and at every login"
