#!/usr/bin/env bash
# Peak resident memory of the agent while eight prints with bodies of nearly 64 MiB (the body
# limit) come at once on one HTTP/2 connection to a printer that reads every job, against the
# memory budget plus the agent's idle figure. Prints that do not fit the budget are answered
# 503 "agent busy" from their heads. Peer column: the budget plus the idle figure.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

start_reading_printer
port=$(free_port)
# shellcheck disable=SC2046
start_agent "$port" $(printer_port_flags "$AGENT")
sleep 1
idle=$(rss_kib "$AGENT_PID")

large_print_body "$WORK/print.json" "$SINK_PORT"
urls=()
# Distinct queries, since nghttp asks for a URL given twice only once.
for n in $(seq 1 8); do urls+=("https://127.0.0.1:$port/print?n=$n"); done
answers=$(nghttp -n --har=- -d "$WORK/print.json" -H 'content-type: application/json' "${urls[@]}" 2>/dev/null |
  python3 -c '
import json, sys
codes = [e["response"]["status"] for e in json.load(sys.stdin)["log"]["entries"]]
print("%d printed, %d busy" % (codes.count(200), codes.count(503)))')
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$AGENT_PID/status")
row "peak resident memory, 8 x 64 MiB prints on one HTTP/2 connection" "$((peak / 1024))" \
  "$(((idle + 256 * 1024) / 1024))" "MiB (peer: budget plus idle; $answers)"
