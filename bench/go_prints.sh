#!/usr/bin/env bash
# POST /print of 1 KiB and 1 MiB to a loopback printer that reads everything and then closes,
# the agent against a Go net/http server doing the same job (peers/print_server.go, standard
# library only), interleaved in the same run: one at a time over HTTP/1.1 (wrk), one at a time
# and eight at once over HTTP/2 (h2load on TLS, both with the agent's certificate). Targets:
# 1 MiB prints at least 3 x Go's jobs/s, 1 KiB prints at least 2 x. Without a Go toolchain the
# peer's figures are n/a. A last row gives the floor under the 1 KiB figures: the printer's part
# of a job alone, without HTTP.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# One printer for both, one process for every connection: the agent and the Go server both
# wait for its close, so neither is measured waiting on a process started per connection. A Go
# printer (peers/printer.go) takes its place below when Go is at hand.
start_reading_printer
printer_port=$SINK_PORT

# The TLS agent first: it writes the certificate the Go server serves too.
agent_tls_port=$(free_port)
# shellcheck disable=SC2046 # the flag and its value are two words
start_agent "$agent_tls_port" $(printer_port_flags "$AGENT")
agent_tls_pid=$AGENT_PID
agent_port=$(free_port)
# shellcheck disable=SC2046 # the flag and its value are two words
start_agent "$agent_port" -no-tls $(printer_port_flags "$AGENT")
agent_pid=$AGENT_PID

# go_build NAME : builds peers/NAME.go into WORK/NAME with nothing fetched and nothing kept (the
# build cache lives and dies with WORK).
go_build() {
  env GOCACHE="$WORK/go-cache" GOPATH="$WORK/go-path" GOENV=off GOPROXY=off GO111MODULE=on \
    GOFLAGS="-mod=mod -modcacherw" GOTOOLCHAIN=local CGO_ENABLED=0 \
    go build -o "$WORK/$1" "$BENCH_DIR/peers/$1.go" >&2
}

# The Go server.
go_ok=0
if ! command -v go >/dev/null 2>&1; then
  echo "go_prints.sh: no go on PATH (scripts/install-deps.sh bench installs it): the Go figures are n/a" >&2
elif ! go_build print_server; then
  echo "go_prints.sh: the Go server did not build: the Go figures are n/a" >&2
else
  go_ok=1
  go_port=$(free_port)
  "$WORK/print_server" -addr "127.0.0.1:$go_port" >/dev/null 2>"$WORK/go.log" &
  go_pid=$!
  PIDS+=("$go_pid")
  go_tls_port=$(free_port)
  "$WORK/print_server" -addr "127.0.0.1:$go_tls_port" -cert "$WORK/certs/cert.pem" \
    -key "$WORK/certs/key.pem" >/dev/null 2>"$WORK/go-tls.log" &
  go_tls_pid=$!
  PIDS+=("$go_tls_pid")
  wait_port "$go_port"
  wait_port "$go_tls_port"
  # With Go at hand, the printer is Go's too: Python's takes about as much CPU per job as the
  # servers measured through it, which would hide most of the difference between them.
  if go_build printer; then
    printer_port=$(free_port)
    "$WORK/printer" -addr "127.0.0.1:$printer_port" >/dev/null 2>&1 &
    PIDS+=($!)
    wait_port "$printer_port"
  fi
fi

# print_body FILE PAYLOAD PORT : a print request of PAYLOAD's bytes for the printer on PORT.
print_body() {
  python3 - "$2" "$3" >"$1" <<'PY'
import base64, json, sys
data = open(sys.argv[1], "rb").read()
print(json.dumps({"conn_type": "lan", "address": "127.0.0.1", "port": int(sys.argv[2]),
                  "data_base64": base64.b64encode(data).decode()}))
PY
}

for size in 1024 1048576; do
  head -c "$size" /dev/urandom >"$WORK/payload-$size"
  print_body "$WORK/body-$size.json" "$WORK/payload-$size" "$printer_port"
  post_script "$WORK/body-$size.json" "$WORK/post-$size.lua"
done

# A printer for the checks: it keeps the bytes of its latest job (a connection that brought
# any) in WORK/received, written before it closes, so they are there once the print answers.
check_port=$(free_port)
python3 - "$check_port" "$WORK/received" >/dev/null 2>&1 <<'PY' &
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    got = bytearray()
    while chunk := c.recv(65536):
        got += chunk
    if got:
        with open(sys.argv[2] + ".part", "wb") as f:
            f.write(got)
        os.replace(sys.argv[2] + ".part", sys.argv[2])
    c.close()
PY
PIDS+=($!)
wait_port "$check_port"
print_body "$WORK/check.json" "$WORK/payload-1048576" "$check_port"

# check_print URL VERSION [curl args...] : one 1 MiB print through URL over HTTP VERSION, which
# must answer 200 and hand the printer exactly the payload's bytes; stops the run otherwise.
check_print() {
  local url=$1 version=$2 out
  shift 2
  rm -f "$WORK/received"
  out=$(curl -s -o "$WORK/check-answer" -w '%{http_code} %{http_version}' \
    -H 'Content-Type: application/json' --data-binary "@$WORK/check.json" "$@" "$url")
  if [ "$out" != "200 $version" ] || ! cmp -s "$WORK/received" "$WORK/payload-1048576"; then
    echo "go_prints.sh: a print through $url answered \"$out\" ($(cat "$WORK/check-answer")), not 200 over HTTP/$version with every byte at the printer" >&2
    exit 1
  fi
}

check_print "http://127.0.0.1:$agent_port/print" 1.1
check_print "https://127.0.0.1:$agent_tls_port/print" 2 --http2 -k
if [ "$go_ok" = 1 ]; then
  check_print "http://127.0.0.1:$go_port/print" 1.1
  check_print "https://127.0.0.1:$go_tls_port/print" 2 --http2 -k
fi

# measure NAME PID PORT TLS_PID TLS_PORT : one round of every measure against one server;
# keeps the best jobs/s and the least CPU per job under "measure|NAME".
declare -A rps cpu
measure() {
  local name=$1 pid=$2 port=$3 tls_pid=$4 tls_port=$5 size key r c
  for size in 1024 1048576; do
    key="h1-$size|$name"
    read -r r _ c < <(wrk_run "$pid" "http://127.0.0.1:$port/print" -t1 -c1 -s "$WORK/post-$size.lua")
    rps[$key]=$(best "$r" "${rps[$key]:-0}")
    cpu[$key]=$(least "$c" "${cpu[$key]:-1e99}")
    for conns in 1 8; do
      key="h2c$conns-$size|$name"
      read -r r _ c < <(h2load_run "$tls_pid" "https://127.0.0.1:$tls_port/print" -t1 -c "$conns" -m1 \
        -d "$WORK/body-$size.json" -H 'content-type: application/json')
      rps[$key]=$(best "$r" "${rps[$key]:-0}")
      cpu[$key]=$(least "$c" "${cpu[$key]:-1e99}")
    done
  done
}

for _ in 1 2; do
  measure agent "$agent_pid" "$agent_port" "$agent_tls_pid" "$agent_tls_port"
  if [ "$go_ok" = 1 ]; then
    measure go "$go_pid" "$go_port" "$go_tls_pid" "$go_tls_port"
  fi
done

# The floor under the 1 KiB target: the printer's part of a job alone, one at a time, with
# blocking calls and no HTTP at all (peers/floors.cpp leg), to the same printer. A server that
# also reads each request and answers it cannot exceed it.
leg=n/a
if build_floors; then
  leg=$("$WORK/floors" leg "$printer_port" "$DURATION")
fi

for size in 1024 1048576; do
  label=$([ "$size" = 1024 ] && echo "1 KiB" || echo "1 MiB")
  target=$([ "$size" = 1024 ] && echo 2 || echo 3)
  for shape in "h1 HTTP/1.1, one at a time (wrk -c1)" "h2c1 HTTP/2, one at a time (h2load -c1 -m1)" \
    "h2c8 HTTP/2, eight at once (h2load -c8 -m1)"; do
    read -r m what <<<"$shape"
    row "/print $label, $what: jobs/s" "${rps[$m-$size|agent]}" "${rps[$m-$size|go]:-n/a}" \
      "jobs/s (peer: Go net/http, target ≥ $target x)"
    row "/print $label, $what: CPU per job" "${cpu[$m-$size|agent]}" "${cpu[$m-$size|go]:-n/a}" \
      "µs (peer: Go net/http)"
  done
done
row "/print 1 KiB floor: the printer's part alone, blocking calls, no HTTP: jobs/s" "$leg" \
  "${rps[h1-1024|go]:-n/a}" "jobs/s (peer: Go net/http, HTTP/1.1 one at a time)"
