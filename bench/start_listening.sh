#!/usr/bin/env bash
# start_listening.sh AGENT CERTDIR PORT: starts the agent on existing certificates, waits until
# it accepts a connection, and ends it; hyperfine times the whole.
agent=$1 dir=$2 port=$3
"$agent" -port "$port" -tls-dir "$dir" 2>/dev/null &
pid=$!
# A redirection on a builtin: no process per attempt.
until { : 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; do :; done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
exit 0
