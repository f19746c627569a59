#!/usr/bin/env bash
# What judging print destinations costs: /health throughput and the agent's CPU time per 1 KiB
# network print (to a loopback printer that reads everything), against the agent as it was
# before (BEFORE, a binary built from the earlier sources), the two measured in turns in the same
# run; and the CPU time of a refused print. Without BEFORE only the current agent is measured.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
BEFORE=${BEFORE:-}
ROUNDS=${ROUNDS:-3}

start_sink
sink_port=$SINK_PORT

payload=$(head -c 1024 /dev/urandom | base64 -w0)
printf '{"conn_type":"lan","address":"127.0.0.1","port":%d,"data_base64":"%s"}' "$sink_port" "$payload" >"$WORK/allowed.json"
printf '{"conn_type":"lan","address":"127.0.0.1","port":6379,"data_base64":"%s"}' "$payload" >"$WORK/refused.json"
post_script "$WORK/allowed.json" "$WORK/allowed.lua"
post_script "$WORK/refused.json" "$WORK/refused.lua"

# measure BINARY : "health_rps health_cpu_us print_rps print_cpu_us refused_cpu_us" of one agent.
measure() {
  local binary=$1 port hr hc pr pc rc
  port=$(free_port)
  # shellcheck disable=SC2046 # the flag and its value are two words
  AGENT=$binary start_agent "$port" -no-tls $(printer_port_flags "$binary")
  read -r hr _ hc < <(wrk_run "$AGENT_PID" "http://127.0.0.1:$port/health" -t1 -c32)
  read -r pr _ pc < <(wrk_run "$AGENT_PID" "http://127.0.0.1:$port/print" -t1 -c1 -s "$WORK/allowed.lua")
  rc=n/a
  if [ -n "$(printer_port_flags "$binary")" ]; then
    read -r _ _ rc < <(wrk_run "$AGENT_PID" "http://127.0.0.1:$port/print" -t1 -c1 -s "$WORK/refused.lua")
  fi
  kill "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null || true
  echo "$hr $hc $pr $pc $rc"
}

a_hr=() a_hc=() a_pr=() a_pc=() a_rc=() b_hr=() b_hc=() b_pr=() b_pc=()
for _ in $(seq 1 "$ROUNDS"); do
  read -r hr hc pr pc rc < <(measure "$AGENT")
  a_hr+=("$hr") a_hc+=("$hc") a_pr+=("$pr") a_pc+=("$pc") a_rc+=("$rc")
  if [ -n "$BEFORE" ]; then
    read -r hr hc pr pc _ < <(measure "$BEFORE")
    b_hr+=("$hr") b_hc+=("$hc") b_pr+=("$pr") b_pc+=("$pc")
  fi
done
before() { if [ -n "$BEFORE" ]; then "$1" "${@:2}"; else echo n/a; fi; }
row "/health req/s, best of $ROUNDS (vs before)" "$(best "${a_hr[@]}")" "$(before best "${b_hr[@]}")" "req/s (peer: BEFORE)"
row "/health CPU per request, least of $ROUNDS (vs before)" "$(least "${a_hc[@]}")" "$(before least "${b_hc[@]}")" "µs (peer: BEFORE)"
row "/print 1 KiB, one at a time, best of $ROUNDS (vs before)" "$(best "${a_pr[@]}")" "$(before best "${b_pr[@]}")" "jobs/s (peer: BEFORE)"
row "/print 1 KiB CPU per job, least of $ROUNDS (vs before)" "$(least "${a_pc[@]}")" "$(before least "${b_pc[@]}")" "µs (peer: BEFORE)"
row "/print refused port CPU per request (vs a delivered job)" "$(least "${a_rc[@]}")" "$(least "${a_pc[@]}")" "µs"
