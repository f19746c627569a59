#!/usr/bin/env bash
# Start-up time to listening, with existing certificates (warm) and on a first start that
# makes the CA and the server certificate; then new TLS connections per second against nginx
# with the same certificate and key type and as many workers as the agent has io threads, in
# the same run: sixteen at once with one request each (wrk), and one at a time with a full
# handshake and resuming the first connection's session (openssl s_time -new and -reuse).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Milliseconds from exec to the first accepted connection, median of N runs.
startup_ms() {
  local fresh=$1 runs=$2
  python3 - "$AGENT" "$WORK/startup" "$fresh" "$runs" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, time
agent, certs, fresh, runs = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
times = []
for _ in range(runs):
    if fresh:
        shutil.rmtree(certs, ignore_errors=True)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    start = time.perf_counter()
    p = subprocess.Popen([agent, "-port", str(port), "-tls-dir", certs], stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.0005)
    times.append((time.perf_counter() - start) * 1000)
    p.kill(); p.wait()
print("%.1f" % statistics.median(times))
PY
}

first=$(startup_ms 1 15)
warm=$(startup_ms 0 15)
row "first start to listening (makes CA + cert), median" "$first" "50" "ms (peer: target)"
row "warm start to listening, median" "$warm" "20" "ms (peer: target)"

# nginx's packaged configuration runs a worker per core (worker_processes auto); the agent an io
# thread per core, up to four.
cores=$(nproc)
export NGINX_WORKERS=$((cores < 4 ? cores : 4))
agent_port=$(free_port)
start_agent "$agent_port"
nginx_port=$(free_port)
start_nginx "$nginx_port" tls

declare -a a n ac nc
for round in 1 2; do
  read -r r _ c < <(wrk_run "$AGENT_PID" "https://127.0.0.1:$agent_port/health" -t1 -c16 -H "Connection: close")
  a+=("$r"); ac+=("$c")
  read -r r _ c < <(wrk_run "$NGINX_PID" "https://127.0.0.1:$nginx_port/health" -t1 -c16 -H "Connection: close")
  n+=("$r"); nc+=("$c")
done
row "new TLS connections/s (wrk, Connection: close)" "$(best "${a[@]}")" "$(best "${n[@]}")" "conn/s"
row "CPU per new TLS connection" "$(least "${ac[@]}")" "$(least "${nc[@]}")" "µs"

# s_time_run PID PORT -new|-reuse : prints "connections_per_s cpu_us_per_connection", one
# client connecting again and again for DURATION seconds, asking for /health each time.
s_time_run() {
  local pid=$1 port=$2 mode=$3 before after out count start end
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  out=$(openssl s_time -connect "127.0.0.1:$port" "$mode" -time "$DURATION" -www /health 2>&1)
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  count=$(awk '/connections in [0-9]+ real seconds/ {print $1}' <<<"$out" | tail -1)
  awk -v n="${count:-0}" -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f %.1f\n", n / (e - s), (n > 0 ? t * 1e6 / hz / n : 0) }'
}

for mode in -new -reuse; do
  declare -a sa=() sn=() sac=() snc=()
  for round in 1 2; do
    read -r r c < <(s_time_run "$AGENT_PID" "$agent_port" "$mode")
    sa+=("$r"); sac+=("$c")
    read -r r c < <(s_time_run "$NGINX_PID" "$nginx_port" "$mode")
    sn+=("$r"); snc+=("$c")
  done
  case "$mode" in
    -new) what="full handshakes" ;;
    -reuse) what="resumed sessions" ;;
  esac
  row "new TLS connections/s, one at a time, $what (openssl s_time $mode)" "$(best "${sa[@]}")" "$(best "${sn[@]}")" "conn/s"
  row "CPU per new TLS connection, one at a time, $what" "$(least "${sac[@]}")" "$(least "${snc[@]}")" "µs"
done
