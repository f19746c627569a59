#!/usr/bin/env bash
# User-space instructions per /health request, counted by Valgrind's callgrind: the agent (one
# io thread) against nginx (one worker, no master) serving the same answer, over HTTP/1.1,
# HTTP/1.1 on TLS (one request at a time per connection) and HTTP/2 on TLS (ten streams at
# once). Unlike time, the count does not move with what else the machine does, so a change of a
# few per cent shows. Each server answers N and then 2N
# requests on 8 connections in two runs; the difference between the runs, divided by N, leaves
# out start-up and the handshakes. Kernel work (system calls) is not counted.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

REQUESTS=${INSTRUCTION_REQUESTS:-10000}
MODES=(plain tls h2)

# result_row MODE AGENT NGINX : the row of one mode.
result_row() {
  local name
  case "$1" in
    plain) name="HTTP/1.1" ;;
    tls) name="HTTP/1.1 on TLS" ;;
    h2) name="HTTP/2 on TLS" ;;
  esac
  row "$name /health user-space instructions per request (callgrind)" "$2" "$3" "instructions (peer: nginx, 1 worker)"
}

if ! command -v valgrind >/dev/null; then
  echo "instructions.sh: no valgrind on PATH (scripts/install-deps.sh bench installs it): n/a" >&2
  for mode in "${MODES[@]}"; do result_row "$mode" n/a n/a; done
  exit 0
fi

# callgrind_total OUT_PREFIX : the instructions counted in every file the run wrote; 0 when it
# wrote none (a server that had to be killed).
callgrind_total() {
  local total
  total=$(cat "$1".* 2>/dev/null | awk '/^totals:/ { total += $2 } END { print total + 0 }') || true
  echo "${total:-0}"
}

# count SERVER MODE N : instructions over the whole run of SERVER (agent or nginx) answering N
# /health requests in MODE (plain, tls or h2).
count() {
  local server=$1 mode=$2 requests=$3 port out pid scheme=https shape=(--h1 -m 1)
  port=$(free_port)
  out="$WORK/callgrind-$server-$mode-$requests"
  [ "$mode" = plain ] && scheme=http
  # HTTP/2 as the throughput rows load it: ten streams at once on each connection.
  [ "$mode" = h2 ] && shape=(-m 10)
  if [ "$server" = agent ]; then
    local tls=()
    [ "$mode" = plain ] && tls=(-no-tls)
    PRINT_AGENT_TEST_IO_THREADS=1 valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
      "$AGENT" -port "$port" -tls-dir "$WORK/certs" "${tls[@]}" >/dev/null 2>&1 &
  else
    nginx_conf "$port" "$mode"
    valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
      nginx -c "$WORK/nginx-$port/nginx.conf" -g "master_process off;" >/dev/null 2>&1 &
  fi
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 1 600); do
    curl -s -k -o /dev/null "$scheme://127.0.0.1:$port/health" && break
    sleep 0.1
  done
  h2load "${shape[@]}" -n "$requests" -c 8 "$scheme://127.0.0.1:$port/health" >/dev/null 2>&1
  # Valgrind writes the counts as the server exits. nginx under Valgrind has been seen to miss
  # a SIGTERM, so it is sent again every 5 s; a server still there after 30 s is killed and its
  # run counts as missing.
  for tick in $(seq 0 299); do
    [ $((tick % 50)) -eq 0 ] && kill "$pid" 2>/dev/null
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  callgrind_total "$out"
}

# The agent needs its certificates before nginx can share them.
cert_port=$(free_port)
start_agent "$cert_port"
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true

for mode in "${MODES[@]}"; do
  declare -A per=()
  for server in agent nginx; do
    once=$(count "$server" "$mode" "$REQUESTS")
    twice=$(count "$server" "$mode" $((REQUESTS * 2)))
    per[$server]=$(awk -v a="$once" -v b="$twice" -v n="$REQUESTS" \
      'BEGIN { if (a > 0 && b > a) printf "%.0f", (b - a) / n; else print "n/a" }')
  done
  result_row "$mode" "${per[agent]}" "${per[nginx]}"
done
