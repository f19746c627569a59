#!/usr/bin/env bash
# What the certificate checks cost. A warm start to listening (existing certificates, which are
# now checked against their key, their CA and the clock) against the binary of an earlier build
# given as BASELINE_AGENT, both timed by hyperfine in the same run; then an idle HTTPS agent
# over IDLE_SECONDS: its threads' voluntary context switches and the wait and timer calls that
# strace sees, which stay at zero between the daily checks.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
IDLE_SECONDS=${IDLE_SECONDS:-10}

if [ -z "${BASELINE_AGENT:-}" ] || [ ! -x "$BASELINE_AGENT" ]; then
  echo "| certificate checks | skipped: set BASELINE_AGENT to an earlier print-agent | | | |"
  exit 0
fi

# Each binary gets its own certificate directory, made by a first start.
for who in new old; do
  binary=$AGENT
  [ "$who" = old ] && binary=$BASELINE_AGENT
  port=$(free_port)
  "$BENCH_DIR/start_listening.sh" "$binary" "$WORK/certs-$who" "$port"
done

# means FILE: the mean and standard deviation of "new" and "old" in a hyperfine export, in ms.
means() {
  python3 - "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print("%.2f %.2f %.2f %.2f" % (r["new"]["mean"] * 1e3, r["old"]["mean"] * 1e3,
                               r["new"]["stddev"] * 1e3, r["old"]["stddev"] * 1e3))
PY
}

port=$(free_port)
hyperfine --style none --warmup 5 --runs "${STARTS:-40}" --export-json "$WORK/starts.json" \
  -n new "$BENCH_DIR/start_listening.sh $AGENT $WORK/certs-new $port" \
  -n old "$BENCH_DIR/start_listening.sh $BASELINE_AGENT $WORK/certs-old $port" >/dev/null
read -r new_ms old_ms new_sd old_sd < <(means "$WORK/starts.json")
row "warm start to listening, hyperfine mean (peer: BASELINE_AGENT; ± $new_sd / $old_sd)" "$new_ms" "$old_ms" "ms"
row "warm start: added by the checks (limit 2)" "$(awk -v a="$new_ms" -v b="$old_ms" 'BEGIN { printf "%.2f", a - b }')" \
  "2" "ms (peer: limit)"

# The same to the first HTTPS answer: listening comes before the certificate work, so this also
# counts the work between listening and serving (one curl is in both).
hyperfine --style none --warmup 5 --runs "${STARTS:-40}" --export-json "$WORK/answers.json" \
  -n new "$BENCH_DIR/start_listening.sh $AGENT $WORK/certs-new $port answer" \
  -n old "$BENCH_DIR/start_listening.sh $BASELINE_AGENT $WORK/certs-old $port answer" >/dev/null
read -r new_ms old_ms new_sd old_sd < <(means "$WORK/answers.json")
row "warm start to the first HTTPS answer, hyperfine mean (peer: BASELINE_AGENT; ± $new_sd / $old_sd)" "$new_ms" \
  "$old_ms" "ms"

# The agent's own CPU time from exec to listening (perf stat's task-clock of the agent alone):
# hyperfine's user and system times above also count the shell that waits for the port.
agent_cpu_ms() {
  local binary=$1 dir=$2 port perf_pid
  port=$(free_port)
  perf stat -x, -e task-clock -o "$WORK/cpu.csv" -- "$binary" -port "$port" -tls-dir "$dir" 2>/dev/null &
  perf_pid=$!
  until { : 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; do :; done
  kill -KILL "$(pgrep -P "$perf_pid")"
  wait "$perf_pid" 2>/dev/null || true
  awk -F, '/task-clock/ { print $1 }' "$WORK/cpu.csv"
}
if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  for _ in $(seq 1 "${STARTS:-40}"); do
    echo "new $(agent_cpu_ms "$AGENT" "$WORK/certs-new")"
    echo "old $(agent_cpu_ms "$BASELINE_AGENT" "$WORK/certs-old")"
  done >"$WORK/cpu.txt"
  read -r new_cpu old_cpu new_cpu_sd old_cpu_sd < <(python3 - "$WORK/cpu.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    who, ms = line.split()
    runs.setdefault(who, []).append(float(ms))
print("%.2f %.2f %.2f %.2f" % (statistics.mean(runs["new"]), statistics.mean(runs["old"]),
                               statistics.stdev(runs["new"]), statistics.stdev(runs["old"])))
PY
  )
  row "warm start: the agent's CPU to listening, perf task-clock (± $new_cpu_sd / $old_cpu_sd)" "$new_cpu" "$old_cpu" \
    "ms (peer: BASELINE_AGENT)"
fi

# Voluntary context switches of every thread of the process.
switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n }'; }

# idle_wakeups BINARY: switches and strace-seen waits of an idle agent over IDLE_SECONDS.
idle_wakeups() {
  local binary=$1 port pid before after
  port=$(free_port)
  "$binary" -port "$port" -tls-dir "$WORK/certs-idle" 2>/dev/null &
  pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  sleep 1
  before=$(switches "$pid")
  sleep "$IDLE_SECONDS"
  after=$(switches "$pid")
  timeout -s INT "$IDLE_SECONDS" strace -f -qq -p "$pid" -o "$WORK/strace-$pid" \
    -e trace=epoll_wait,epoll_pwait,timerfd_settime,clock_nanosleep,nanosleep,futex 2>/dev/null || true
  kill "$pid"
  echo "$((after - before)) $(grep -cv -e 'unfinished' -e 'resumed' "$WORK/strace-$pid" || true)"
}
read -r new_switches new_calls < <(idle_wakeups "$AGENT")
read -r old_switches old_calls < <(idle_wakeups "$BASELINE_AGENT")
row "idle HTTPS agent: voluntary context switches in ${IDLE_SECONDS} s" "$new_switches" "$old_switches" \
  "switches (peer: BASELINE_AGENT)"
row "idle HTTPS agent: wait/timer/futex calls returned in ${IDLE_SECONDS} s (strace)" "$new_calls" "$old_calls" \
  "calls (peer: BASELINE_AGENT)"
