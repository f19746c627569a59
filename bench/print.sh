#!/usr/bin/env bash
# POST /print of 1 KiB and 1 MiB to a loopback printer that reads everything, against socat
# writing the same bytes to the same printer; then /health p99 with and without 50 prints
# stuck on a printer that never reads.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

start_sink
sink_port=$SINK_PORT

agent_port=$(free_port)
# shellcheck disable=SC2046 # the flag and its value are two words
start_agent "$agent_port" -no-tls $(printer_port_flags "$AGENT")

# A printer that accepts and never reads (small receive buffer): prints to it stay stuck in
# their write until the agent's 10-second deadline.
stuck_port=$(free_port)
python3 - "$stuck_port" >/dev/null <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(512)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
PY
PIDS+=($!)
wait_port "$stuck_port"

for size in 1024 1048576; do
  head -c "$size" /dev/urandom >"$WORK/payload-$size"
  python3 - "$WORK/payload-$size" "$sink_port" >"$WORK/body-$size.json" <<'PY'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
print(json.dumps({"conn_type": "lan", "address": "127.0.0.1", "port": int(sys.argv[2]),
                  "data_base64": base64.b64encode(data).decode()}))
PY
  post_script "$WORK/body-$size.json" "$WORK/post-$size.lua"
done

# socat: the same bytes, one connection per job, one job after another.
socat_rate() {
  local size=$1 count=$2 start end
  start=$(date +%s.%N)
  for _ in $(seq 1 "$count"); do
    socat -u "OPEN:$WORK/payload-$size" "TCP:127.0.0.1:$sink_port"
  done
  end=$(date +%s.%N)
  awk -v n="$count" -v s="$start" -v e="$end" -v b="$size" 'BEGIN { printf "%.1f %.2f\n", n / (e - s), n * b / (e - s) / 1048576 }'
}

for size in 1024 1048576; do
  label=$([ "$size" = 1024 ] && echo "1 KiB" || echo "1 MiB")
  out=$(wrk -t1 -c1 -d "${DURATION}s" -s "$WORK/post-$size.lua" "http://127.0.0.1:$agent_port/print")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  mbs=$(awk -v r="$rps" -v b="$size" 'BEGIN { printf "%.2f", r * b / 1048576 }')
  read -r s_rps s_mbs < <(socat_rate "$size" $([ "$size" = 1024 ] && echo 100 || echo 50))
  row "/print $label, one at a time: jobs/s" "$rps" "$s_rps" "jobs/s (peer: socat)"
  row "/print $label, one at a time: MB/s" "$mbs" "$s_mbs" "MiB/s (peer: socat)"
done

health_p99() {
  wrk --latency -t1 -c8 -d "$1s" "http://127.0.0.1:$agent_port/health" |
    awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}'
}
quiet=$(health_p99 5)
python3 - "$stuck_port" "$agent_port" <<'PY' &
import base64, json, socket, sys, threading
body = json.dumps({"address": "127.0.0.1", "port": int(sys.argv[1]),
                   "data_base64": base64.b64encode(b"x" * (1 << 20)).decode()}).encode()
def post():
    c = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    c.sendall(b"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    c.recv(4096)
threads = [threading.Thread(target=post) for _ in range(50)]
for t in threads: t.start()
for t in threads: t.join()
PY
stuck_pid=$!
# Measure once every request has been decoded and dispatched, that is once all 50 prints sit
# in their writes to the printer that never reads. 50 prints of 1 MiB fit the memory budget
# together (256 MiB, three bytes per body byte); the wait gives up after 30 s all the same.
logged_before=$(grep -c "addr=127.0.0.1 name= bytes=1048576" "$WORK/agent.log" || true)
for _ in $(seq 1 300); do
  [ "$(grep -c "addr=127.0.0.1 name= bytes=1048576" "$WORK/agent.log" || true)" -ge $((logged_before + 50)) ] && break
  sleep 0.1
done
busy=$(health_p99 5)
wait "$stuck_pid" || true
row "/health p99 with 50 stuck prints (vs without)" "$busy" "$quiet" "ms"
