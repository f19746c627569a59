#!/usr/bin/env bash
# /health p99 (wrk -t1 -c8) while four prints with bodies of nearly 64 MiB (the body limit)
# are sent over and over to a printer that reads every job, against /health p99 on a quiet
# agent: over plain HTTP/1.1 and over TLS. The target is twice the quiet figure. The memory
# budget is raised so that all four prints are taken at once rather than answered 503. The
# clients sending the prints stand for other machines: they run at a lower priority, so that
# their encryption and copying take less of the agent's share of the two cores.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

export PRINT_AGENT_TEST_MEMORY_BUDGET_MB=1024
start_reading_printer

large_print_body "$WORK/print.json" "$SINK_PORT"

health_p99() {
  wrk --latency -t1 -c8 -d "${DURATION}s" "$1/health" |
    awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}'
}

# print_loop BASE N : posts the print again and again until the stop file appears, one status
# code a line into $WORK/codes-N.
print_loop() {
  local base=$1 n=$2
  until [ -e "$WORK/stop" ]; do
    nice -n 10 curl -sk -o /dev/null -w '%{http_code}\n' --data-binary "@$WORK/print.json" \
      -H 'content-type: application/json' "$base/print" >>"$WORK/codes-$n" || echo 000 >>"$WORK/codes-$n"
  done
}

# measure LABEL SCHEME AGENT-FLAGS... : one agent, quiet p99 then p99 during the four prints.
measure() {
  local label=$1 scheme=$2; shift 2
  local port base quiet busy loops=() printed other
  port=$(free_port)
  # shellcheck disable=SC2046 # the flag and its value are two words
  start_agent "$port" "$@" $(printer_port_flags "$AGENT")
  base="$scheme://127.0.0.1:$port"
  quiet=$(health_p99 "$base")
  rm -f "$WORK/stop" "$WORK"/codes-*
  for n in 1 2 3 4; do
    print_loop "$base" "$n" &
    loops+=($!)
  done
  # Let the four bodies start coming before the measure.
  sleep 1
  busy=$(health_p99 "$base")
  touch "$WORK/stop"
  wait "${loops[@]}"
  printed=$(cat "$WORK"/codes-* | grep -c '^200$' || true)
  other=$(cat "$WORK"/codes-* | grep -vc '^200$' || true)
  kill "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null || true
  row "$label /health p99 during four 64 MiB prints (vs quiet)" "$busy" "$quiet" \
    "ms (target ratio 2; $printed printed, $other other answers)"
}

measure "HTTP/1.1" http -no-tls
measure "HTTP/1.1 on TLS" https
