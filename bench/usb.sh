#!/usr/bin/env bash
# POST /print to a USB printer: a raw CUPS queue of a private scheduler (tests/cups/cupsd.sh)
# whose socket:// device is a loopback printer that reads everything. Jobs/s one at a time and
# 8 at once, and the answer's p50 against lp run on its own, the floor an answer that waits for
# lp cannot go under. With BEFORE_AGENT set to another build of the agent (one that answers
# before lp has run, say), its figures are measured in the same run and printed beside.
# Needs root (the scheduler); prints nothing without it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || exit 0
USB_DURATION=${USB_DURATION:-5}

scheduler="$WORK/cups"
mkdir -p "$scheduler"
sh "$ROOT/tests/cups/cupsd.sh" private "$scheduler" >/dev/null
stop_scheduler() { sh "$ROOT/tests/cups/cupsd.sh" stop-private "$scheduler"; cleanup; }
trap stop_scheduler EXIT
export CUPS_SERVER="$scheduler/cups.sock"

start_sink
sink_port=$SINK_PORT
lpadmin -p bench_usb -E -v "socket://127.0.0.1:$sink_port" -o printer-is-shared=false 2>/dev/null

head -c 1024 /dev/urandom >"$WORK/receipt"
python3 - "$WORK/receipt" >"$WORK/usb.json" <<'PY'
import base64, json, sys
print(json.dumps({"conn_type": "usb", "printer_name": "bench_usb",
                  "data_base64": base64.b64encode(open(sys.argv[1], "rb").read()).decode()}))
PY
post_script "$WORK/usb.json" "$WORK/usb.lua"

to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}'; }

# usb_run BINARY CONNECTIONS : "jobs/s p50_ms" of USB prints through the binary.
usb_run() {
  local binary=$1 connections=$2 port out pid
  port=$(free_port)
  "$binary" -port "$port" -no-tls -tls-dir "$WORK/certs" >/dev/null 2>>"$WORK/agent.log" &
  pid=$!
  wait_port "$port"
  out=$(wrk --latency -t1 -c "$connections" -d "${USB_DURATION}s" -s "$WORK/usb.lua" "http://127.0.0.1:$port/print")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Jobs a build that does not wait for lp left behind must not slow the next run.
  cancel -a bench_usb 2>/dev/null || true
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '$1 == "50%" {print $2}' <<<"$out" | to_ms)"
}

# The p50 of lp alone, run one after another with the same bytes and arguments.
lp_p50() {
  local start end
  for _ in $(seq 1 50); do
    start=$(date +%s%N)
    lp -d bench_usb -H immediate -o raw -o document-format=application/vnd.cups-raw -o job-sheets=none,none \
      <"$WORK/receipt" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | awk '{v[NR]=$1} END {printf "%.2f", v[int((NR + 1) / 2)] / 1000}'
}

lp_alone=$(lp_p50)
cancel -a bench_usb 2>/dev/null || true
read -r one_rps one_p50 < <(usb_run "$AGENT" 1)
read -r eight_rps eight_p50 < <(usb_run "$AGENT" 8)
row "USB /print through CUPS, one at a time: p50 (vs lp alone)" "$one_p50" "$lp_alone" "ms (peer: lp)"
if [ -n "${BEFORE_AGENT:-}" ]; then
  read -r before_one_rps before_one_p50 < <(usb_run "$BEFORE_AGENT" 1)
  read -r before_eight_rps before_eight_p50 < <(usb_run "$BEFORE_AGENT" 8)
  row "USB /print through CUPS, one at a time: jobs/s (vs before)" "$one_rps" "$before_one_rps" "jobs/s (peer: BEFORE_AGENT)"
  row "USB /print through CUPS, 8 at once: jobs/s (vs before)" "$eight_rps" "$before_eight_rps" "jobs/s (peer: BEFORE_AGENT)"
  row "USB /print through CUPS, one at a time: p50 (vs before)" "$one_p50" "$before_one_p50" "ms (peer: BEFORE_AGENT)"
  row "USB /print through CUPS, 8 at once: p50 (vs before)" "$eight_p50" "$before_eight_p50" "ms (peer: BEFORE_AGENT)"
else
  row "USB /print through CUPS, one at a time: jobs/s" "$one_rps" "" "jobs/s"
  row "USB /print through CUPS, 8 at once: jobs/s" "$eight_rps" "" "jobs/s"
  row "USB /print through CUPS, 8 at once: p50" "$eight_p50" "" "ms"
fi
