#!/usr/bin/env bash
# Resident memory a print holds while it waits for its printer: one print with a body of nearly
# 64 MiB (47 MiB of data) to a printer that takes the start of the job and then reads no more,
# over HTTP/1.1 on TLS and over HTTP/2; the agent's figure above its idle one, once the memory
# freed on the way has gone back (within 3 s; the job waits 10 s for the printer). Peer column:
# the print's data. The target ratio is 1.2.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# A printer that accepts each job and never reads it.
stalled_port=$(free_port)
python3 - "$stalled_port" >/dev/null 2>&1 <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
PY
PIDS+=($!)
wait_port "$stalled_port"
large_print_body "$WORK/print.json" "$stalled_port"
data_mib=47

port=$(free_port)
# shellcheck disable=SC2046
start_agent "$port" $(printer_port_flags "$AGENT")

# held_by_print LABEL CURL-FLAGS... : one print through curl, measured while it waits.
held_by_print() {
  local label=$1 jobs before idle least now
  shift
  sleep 1
  idle=$(rss_kib "$AGENT_PID")
  before=$(grep -c '\[print\] type=' "$WORK/agent.log" || true)
  curl -sk -o /dev/null "$@" --data-binary "@$WORK/print.json" -H 'content-type: application/json' \
    "https://127.0.0.1:$port/print" &
  local client=$!
  for _ in $(seq 1 400); do
    jobs=$(grep -c '\[print\] type=' "$WORK/agent.log" || true)
    [ "$jobs" -gt "$before" ] && break
    sleep 0.05
  done
  least=$(rss_kib "$AGENT_PID")
  for _ in $(seq 1 30); do
    sleep 0.1
    now=$(rss_kib "$AGENT_PID")
    [ "$now" -lt "$least" ] && least=$now
  done
  wait "$client" || true
  row "resident memory held by a $data_mib MiB print waiting for its printer, $label" \
    "$(((least - idle) / 1024))" "$data_mib" "MiB (peer: the print's data; target ratio 1.2)"
}
held_by_print "HTTP/1.1 on TLS" --http1.1
held_by_print "HTTP/2" --http2
