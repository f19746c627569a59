#!/usr/bin/env bash
# start_listening.sh AGENT CERTDIR PORT [answer]: starts the agent on existing certificates, waits
# until it accepts a connection (with "answer": then until it has answered one HTTPS /health,
# which counts what it does between listening and serving), and ends it; hyperfine times the
# whole.
agent=$1 dir=$2 port=$3 until_answer=${4:-}
"$agent" -port "$port" -tls-dir "$dir" 2>/dev/null &
pid=$!
# A redirection on a builtin: no process per attempt.
until { : 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; do :; done
if [ "$until_answer" = answer ]; then
  curl -sk -o /dev/null --max-time 5 "https://127.0.0.1:$port/health"
fi
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
exit 0
