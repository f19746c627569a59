#!/usr/bin/env bash
# /health over plain HTTP keep-alive: the agent against nginx serving the same body and
# headers, interleaved in the same run. Also the agent's idle resident memory.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

agent_port=$(free_port)
nginx_port=$(free_port)
# Idle memory on a first start, which makes the CA and the server certificate, and on a start
# that finds them.
start_agent "$agent_port" -no-tls
first_idle=$(rss_kib "$AGENT_PID")
kill "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null || true
start_agent "$agent_port" -no-tls
idle=$(rss_kib "$AGENT_PID")
start_nginx "$nginx_port" plain

declare -a a_rps a_p99 a_cpu n_rps n_p99 n_cpu
for round in 1 2; do
  read -r r p c < <(wrk_run "$AGENT_PID" "http://127.0.0.1:$agent_port/health" -t1 -c32)
  a_rps+=("$r"); a_p99+=("$p"); a_cpu+=("$c")
  read -r r p c < <(wrk_run "$NGINX_PID" "http://127.0.0.1:$nginx_port/health" -t1 -c32)
  n_rps+=("$r"); n_p99+=("$p"); n_cpu+=("$c")
done

row "HTTP/1.1 /health req/s (wrk -c32)" "$(best "${a_rps[@]}")" "$(best "${n_rps[@]}")" "req/s"
row "HTTP/1.1 /health p99" "$(least "${a_p99[@]}")" "$(least "${n_p99[@]}")" "ms"
row "HTTP/1.1 /health CPU per request" "$(least "${a_cpu[@]}")" "$(least "${n_cpu[@]}")" "µs"
row "idle resident memory, first start" "$first_idle" "8192" "KiB (peer: target)"
row "idle resident memory, later start" "$idle" "8192" "KiB (peer: target)"
