#!/usr/bin/env bash
# Network printing with confirmed delivery and per-printer queues, against the agent as it was
# before (BEFORE, a binary built from the earlier sources) in the same run: 1 KiB and 1 MiB
# prints to loopback printers that read everything, one at a time, 32 at once to one printer
# and 32 at once spread over eight printers. Rows give jobs/s and the answer's p50 and p99;
# the peer column is the earlier agent. Without BEFORE only the current agent is measured.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BEFORE=${BEFORE:-}

# Eight printers that read every job to its end and then close, one process each.
printer_ports=()
for _ in $(seq 1 8); do
  start_reading_printer
  printer_ports+=("$SINK_PORT")
done

# wrk scripts: every request to the first printer, or each to one of the eight in turn.
for size in 1024 1048576; do
  head -c "$size" /dev/urandom >"$WORK/payload-$size"
  python3 - "$WORK/payload-$size" "$WORK" "$size" "${printer_ports[@]}" <<'PY'
import base64, json, sys
data = base64.b64encode(open(sys.argv[1], "rb").read()).decode()
work, size, ports = sys.argv[2], sys.argv[3], [int(p) for p in sys.argv[4:]]
bodies = [json.dumps({"conn_type": "lan", "address": "127.0.0.1", "port": p, "data_base64": data}) for p in ports]
for name, chosen in (("one", bodies[:1]), ("eight", bodies)):
    with open(f"{work}/{name}-{size}.lua", "w") as f:
        f.write("local bodies = {\n")
        for b in chosen:
            f.write("  [==[" + b + "]==],\n")
        f.write("}\nlocal n = 0\n")
        f.write("request = function()\n  n = n + 1\n")
        f.write('  return wrk.format("POST", "/print", {["Content-Type"] = "application/json"}, bodies[(n % #bodies) + 1])\nend\n')
PY
done

# latency_ms FIELD WRK_OUTPUT : a latency percentile in milliseconds.
latency_ms() {
  awk -v f="$1" '$1 == f {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$2"
}

# measure BINARY SIZE PRINTERS CONNECTIONS : "jobs/s p50 p99" of one agent.
measure() {
  local binary=$1 size=$2 printers=$3 conns=$4 port out
  port=$(free_port)
  # shellcheck disable=SC2046 # the flag and its value are two words
  AGENT=$binary start_agent "$port" -no-tls $(printer_port_flags "$binary")
  out=$(wrk --latency -t1 -c "$conns" -d "${DURATION}s" -s "$WORK/$printers-$size.lua" "http://127.0.0.1:$port/print")
  kill "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null || true
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(latency_ms 50% "$out") $(latency_ms 99% "$out")"
}

for size in 1024 1048576; do
  label=$([ "$size" = 1024 ] && echo "1 KiB" || echo "1 MiB")
  for shape in "one 1 one at a time" "one 32 32 at once, one printer" "eight 32 32 at once, eight printers"; do
    read -r printers conns what <<<"$shape"
    read -r a_rps a_p50 a_p99 < <(measure "$AGENT" "$size" "$printers" "$conns")
    b_rps=n/a b_p50=n/a b_p99=n/a
    if [ -n "$BEFORE" ]; then
      read -r b_rps b_p50 b_p99 < <(measure "$BEFORE" "$size" "$printers" "$conns")
    fi
    row "LAN $label, $what: jobs/s" "$a_rps" "$b_rps" "jobs/s (peer: before)"
    row "LAN $label, $what: p50" "$a_p50" "$b_p50" "ms (peer: before)"
    row "LAN $label, $what: p99" "$a_p99" "$b_p99" "ms (peer: before)"
  done
done
