#!/usr/bin/env bash
# Idle memory of an agent whose job and log history for /status is full (more jobs than it
# keeps, each logging its lines), against the same agent idle after its start: resident memory,
# and the private part of it (RssAnon, where the history lives; the rest is the mapped binary
# and libraries, which the system may share or drop).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

start_sink
sink_port=$SINK_PORT

body=$(python3 -c 'import base64, json, sys; print(json.dumps({"conn_type": "lan", "address": "127.0.0.1", "port": int(sys.argv[1]), "data_base64": base64.b64encode(b"receipt line\n" * 80).decode()}))' "$sink_port")

mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

# Idle after start: nothing asked of it.
port=$(free_port)
start_agent "$port" -no-tls
sleep 3
fresh_rss=$(status_kib "$AGENT_PID" VmRSS)
fresh_anon=$(status_kib "$AGENT_PID" RssAnon)

# 100 jobs (the history keeps 50) log some 300 lines (it keeps 200); then /status once, and
# quiet long enough for the idle release (2 s).
port=$(free_port)
# shellcheck disable=SC2046 # the flag and its value are two words
start_agent "$port" -no-tls $(printer_port_flags "$AGENT")
for _ in $(seq 1 100); do
  curl -s -o /dev/null -X POST --data-binary "$body" "http://127.0.0.1:$port/print"
done
curl -s -o /dev/null "http://127.0.0.1:$port/status"
sleep 3
full_rss=$(status_kib "$AGENT_PID" VmRSS)
full_anon=$(status_kib "$AGENT_PID" RssAnon)

row "idle RSS, /status history full (vs idle after start)" "$(mib "$full_rss")" "$(mib "$fresh_rss")" "MiB"
row "idle private memory, /status history full (vs idle after start)" "$(mib "$full_anon")" "$(mib "$fresh_anon")" "MiB"
