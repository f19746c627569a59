#!/usr/bin/env bash
# What the agent's libraries cost on their own, before any of its code (peers/floors.cpp):
# the floors under the idle memory targets. A program that links what the agent links, and the
# same after it loaded the agent's certificate, as every start does (-no-tls too); the heap
# OpenSSL keeps for one idle TLS server connection, and that of one idle nghttp2 server
# session. Peer column: the target each floor lies under.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The agent writes the certificate and key that the floors load.
port=$(free_port)
start_agent "$port"
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
cert=$WORK/certs/cert.pem
key=$WORK/certs/key.pem

if build_floors; then
  bare=$("$WORK/floors" rss)
  loaded=$("$WORK/floors" rss "$cert" "$key")
  tls=$("$WORK/floors" tls "$cert" "$key" 500)
  h2=$("$WORK/floors" h2 1000)
else
  bare=n/a loaded=n/a tls=n/a h2=n/a
fi
row "floor: resident memory of a program that links the agent's libraries" "$bare" 5120 \
  "KiB (peer: target, plain)"
row "floor: the same once it has loaded the agent's certificate" "$loaded" 6144 "KiB (peer: target, TLS)"
row "floor: heap OpenSSL keeps per idle TLS server connection" "$tls" 20480 \
  "bytes (peer: target per idle TLS connection)"
row "floor: heap of one idle nghttp2 server session" "$h2" 20480 \
  "bytes (peer: target per idle TLS connection)"
