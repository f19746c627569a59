#!/usr/bin/env bash
# Serving on every core: the agent with its connections on one io thread and on one io thread
# per core up to four (its default), against nginx with as many workers, interleaved in the
# same run:
# HTTP/1.1 /health keep-alive (wrk -t2 -c64), HTTP/2 on TLS (h2load -c32 -m10) and new TLS
# connections (one request each). Load generator and servers share the machine's cores.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cores=$(nproc)
threads=$((cores < 4 ? cores : 4))
export NGINX_WORKERS=$threads

plain_one=$(free_port)
PRINT_AGENT_TEST_IO_THREADS=1 start_agent "$plain_one" -no-tls
plain_one_pid=$AGENT_PID
plain_all=$(free_port)
start_agent "$plain_all" -no-tls
plain_all_pid=$AGENT_PID
tls_one=$(free_port)
PRINT_AGENT_TEST_IO_THREADS=1 start_agent "$tls_one"
tls_one_pid=$AGENT_PID
tls_all=$(free_port)
start_agent "$tls_all"
tls_all_pid=$AGENT_PID
nginx_plain=$(free_port)
start_nginx "$nginx_plain" plain
nginx_plain_pid=$NGINX_PID
nginx_h2=$(free_port)
start_nginx "$nginx_h2" h2
nginx_h2_pid=$NGINX_PID
nginx_tls=$(free_port)
start_nginx "$nginx_tls" tls
nginx_tls_pid=$NGINX_PID

declare -a h1_one h1_all h1_n h1c_one h1c_all h1c_n h2_one h2_all h2_n h2c_one h2c_all h2c_n
declare -a new_one new_all new_n newc_one newc_all newc_n
for round in 1 2; do
  read -r r _ c < <(wrk_run "$plain_one_pid" "http://127.0.0.1:$plain_one/health" -t2 -c64)
  h1_one+=("$r"); h1c_one+=("$c")
  read -r r _ c < <(wrk_run "$plain_all_pid" "http://127.0.0.1:$plain_all/health" -t2 -c64)
  h1_all+=("$r"); h1c_all+=("$c")
  read -r r _ c < <(wrk_run "$nginx_plain_pid" "http://127.0.0.1:$nginx_plain/health" -t2 -c64)
  h1_n+=("$r"); h1c_n+=("$c")
  read -r r _ c < <(h2load_run "$tls_one_pid" "https://127.0.0.1:$tls_one/health" -c 32 -m 10 -t 2)
  h2_one+=("$r"); h2c_one+=("$c")
  read -r r _ c < <(h2load_run "$tls_all_pid" "https://127.0.0.1:$tls_all/health" -c 32 -m 10 -t 2)
  h2_all+=("$r"); h2c_all+=("$c")
  read -r r _ c < <(h2load_run "$nginx_h2_pid" "https://127.0.0.1:$nginx_h2/health" -c 32 -m 10 -t 2)
  h2_n+=("$r"); h2c_n+=("$c")
  read -r r _ c < <(wrk_run "$tls_one_pid" "https://127.0.0.1:$tls_one/health" -t2 -c16 -H "Connection: close")
  new_one+=("$r"); newc_one+=("$c")
  read -r r _ c < <(wrk_run "$tls_all_pid" "https://127.0.0.1:$tls_all/health" -t2 -c16 -H "Connection: close")
  new_all+=("$r"); newc_all+=("$c")
  read -r r _ c < <(wrk_run "$nginx_tls_pid" "https://127.0.0.1:$nginx_tls/health" -t2 -c16 -H "Connection: close")
  new_n+=("$r"); newc_n+=("$c")
done

row "HTTP/1.1 /health req/s, 1 io thread (wrk -t2 -c64; nginx $threads workers)" "$(best "${h1_one[@]}")" "$(best "${h1_n[@]}")" "req/s"
row "HTTP/1.1 /health req/s, $threads io threads (target ≥ 1.0)" "$(best "${h1_all[@]}")" "$(best "${h1_n[@]}")" "req/s"
row "HTTP/1.1 /health CPU per request, 1 io thread" "$(least "${h1c_one[@]}")" "$(least "${h1c_n[@]}")" "µs"
row "HTTP/1.1 /health CPU per request, $threads io threads (target ≤ 1.0)" "$(least "${h1c_all[@]}")" "$(least "${h1c_n[@]}")" "µs"
row "HTTP/2 /health req/s, 1 io thread (h2load -c32 -m10 -t2)" "$(best "${h2_one[@]}")" "$(best "${h2_n[@]}")" "req/s"
row "HTTP/2 /health req/s, $threads io threads (target ≥ 1.5)" "$(best "${h2_all[@]}")" "$(best "${h2_n[@]}")" "req/s"
row "HTTP/2 /health CPU per request, $threads io threads" "$(least "${h2c_all[@]}")" "$(least "${h2c_n[@]}")" "µs"
row "new TLS connections/s, 1 io thread (wrk -t2 -c16)" "$(best "${new_one[@]}")" "$(best "${new_n[@]}")" "conn/s"
row "new TLS connections/s, $threads io threads (target ≥ 1.0)" "$(best "${new_all[@]}")" "$(best "${new_n[@]}")" "conn/s"
row "CPU per new TLS connection, $threads io threads (target ≤ 1.0)" "$(least "${newc_all[@]}")" "$(least "${newc_n[@]}")" "µs"
