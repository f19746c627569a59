#!/usr/bin/env bash
# /health over TLS with h2load: HTTP/2 (-c 32 -m 10) and HTTP/1.1 on TLS, one request at a time
# per connection and pipelined ten deep, the agent against nginx with http2 on and the same
# certificate, interleaved in the same run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

agent_port=$(free_port)
start_agent "$agent_port"
h2_port=$(free_port)
start_nginx "$h2_port" h2
h2_pid=$NGINX_PID
h1_port=$(free_port)
start_nginx "$h1_port" tls
h1_pid=$NGINX_PID

declare -a a2 n2 a1 n1 a2c n2c a1c n1c ap np apc npc
for round in 1 2; do
  read -r r _ c < <(h2load_run "$AGENT_PID" "https://127.0.0.1:$agent_port/health" -c 32 -m 10 -t 1)
  a2+=("$r"); a2c+=("$c")
  read -r r _ c < <(h2load_run "$h2_pid" "https://127.0.0.1:$h2_port/health" -c 32 -m 10 -t 1)
  n2+=("$r"); n2c+=("$c")
  read -r r _ c < <(h2load_run "$AGENT_PID" "https://127.0.0.1:$agent_port/health" -c 32 -t 1 --h1)
  a1+=("$r"); a1c+=("$c")
  read -r r _ c < <(h2load_run "$h1_pid" "https://127.0.0.1:$h1_port/health" -c 32 -t 1 --h1)
  n1+=("$r"); n1c+=("$c")
  read -r r _ c < <(h2load_run "$AGENT_PID" "https://127.0.0.1:$agent_port/health" -c 32 -m 10 -t 1 --h1)
  ap+=("$r"); apc+=("$c")
  read -r r _ c < <(h2load_run "$h1_pid" "https://127.0.0.1:$h1_port/health" -c 32 -m 10 -t 1 --h1)
  np+=("$r"); npc+=("$c")
done

row "HTTP/2 /health req/s (h2load -c32 -m10)" "$(best "${a2[@]}")" "$(best "${n2[@]}")" "req/s"
row "HTTP/2 /health CPU per request" "$(least "${a2c[@]}")" "$(least "${n2c[@]}")" "µs"
row "HTTP/1.1 on TLS /health req/s (h2load --h1 -c32)" "$(best "${a1[@]}")" "$(best "${n1[@]}")" "req/s"
row "HTTP/1.1 on TLS /health CPU per request" "$(least "${a1c[@]}")" "$(least "${n1c[@]}")" "µs"
row "HTTP/1.1 on TLS /health pipelined req/s (h2load --h1 -c32 -m10)" "$(best "${ap[@]}")" "$(best "${np[@]}")" "req/s"
row "HTTP/1.1 on TLS /health pipelined CPU per request" "$(least "${apc[@]}")" "$(least "${npc[@]}")" "µs"
