# Shared helpers of the benchmark scripts: free ports, the agent and nginx as peers, wrk and
# h2load runs, CPU time per request. Every target is on 127.0.0.1.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
AGENT=${AGENT:-$ROOT/build/print-agent}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/brelin-bench-XXXXXX")
PIDS=()
# Seconds per measured run; bench/run may lower it.
DURATION=${DURATION:-10}

# Runs on every exit; a process that already ended must not stop the others from going.
cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $port" >&2
  return 1
}

# start_sink: a printer on a free port that reads every job to its end and closes, like a
# receipt printer's port; sets SINK_PORT.
start_sink() {
  SINK_PORT=$(free_port)
  socat -u "TCP-LISTEN:$SINK_PORT,reuseaddr,fork,backlog=512" OPEN:/dev/null >/dev/null 2>&1 &
  PIDS+=($!)
  wait_port "$SINK_PORT"
}

# start_reading_printer: like start_sink, but one process serves every connection, as a
# printer's network port does: reads each job to its end, then closes its side at once. Where
# the agent waits for the printer's close, socat's process per connection would be measured
# instead of the agent. Sets SINK_PORT. PRINTER_NICE (default 0) runs it at that nice value:
# the printer stands for another device, as the print clients of large_bodies.sh do.
start_reading_printer() {
  SINK_PORT=$(free_port)
  nice -n "${PRINTER_NICE:-0}" python3 - "$SINK_PORT" >/dev/null 2>&1 <<'PY' &
import asyncio, sys

async def job(reader, writer):
    while await reader.read(65536):
        pass
    writer.close()

async def main():
    server = await asyncio.start_server(job, "127.0.0.1", int(sys.argv[1]), backlog=512)
    async with server:
        await server.serve_forever()

asyncio.run(main())
PY
  PIDS+=($!)
  wait_port "$SINK_PORT"
}

# post_script BODY SCRIPT : writes a wrk script (SCRIPT) that POSTs the JSON file BODY to the URL
# wrk is given.
post_script() {
  cat >"$2" <<LUA
wrk.method = "POST"
local f = io.open("$1", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA
}

# large_print_body FILE PORT : writes a print request for the printer on PORT whose body is
# nearly the 64 MiB body limit: 47 MiB of print data is 62.7 MiB of base64.
large_print_body() {
  python3 - "$1" "$2" <<'PY'
import base64, sys
data = bytes(i * 131 & 0xFF for i in range(256)) * (47 * 4096)
with open(sys.argv[1], "wb") as f:
    f.write(b'{"conn_type":"lan","address":"127.0.0.1","port":%s,"data_base64":"' % sys.argv[2].encode())
    f.write(base64.b64encode(data))
    f.write(b'"}')
PY
}

# printer_port_flags BINARY : the flag under which BINARY prints to the loopback printers here,
# whose ports the system picks; nothing for an earlier agent that has no such flag (and prints
# to any port).
printer_port_flags() {
  if "$1" -h 2>&1 | grep -q -- '-allow-port'; then
    echo "-allow-port 1024-65535"
  fi
}

# start_agent PORT ARGS... : starts the agent and waits until it serves (its port listens and
# it has logged where: an agent that finds its certificates listens before it checks them);
# sets AGENT_PID.
start_agent() {
  local port=$1 before
  shift
  before=$(grep -c ' listening on ' "$WORK/agent.log" 2>/dev/null || true)
  "$AGENT" -port "$port" -tls-dir "$WORK/certs" "$@" >/dev/null 2>>"$WORK/agent.log" &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  wait_port "$port"
  for _ in $(seq 1 200); do
    [ "$(grep -c ' listening on ' "$WORK/agent.log")" -gt "${before:-0}" ] && return 0
    sleep 0.05
  done
}

# start_nginx PORT MODE : nginx answering /health with the agent's body and headers.
# MODE is "plain", "tls" (HTTP/1.1 over TLS) or "h2" (HTTP/2 over TLS); TLS uses the
# agent's certificate so both run the same key type. Sets NGINX_PID (the master).
start_nginx() {
  local port=$1
  nginx_conf "$@"
  nginx -c "$WORK/nginx-$port/nginx.conf" >/dev/null 2>&1 &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_port "$port"
}

# nginx_conf PORT MODE : writes the configuration that start_nginx runs nginx with, to
# $WORK/nginx-PORT/nginx.conf.
nginx_conf() {
  local port=$1 mode=$2 listen
  local version body
  version=$("$AGENT" -version 2>/dev/null | awk '{print $2}')
  body='{"code":1,"data":{"name":"brelin-print","ok":true,"platform":"linux/amd64","version":"'"$version"'"},"message":"OK"}'
  case "$mode" in
    plain) listen="listen 127.0.0.1:$port;" ;;
    tls) listen="listen 127.0.0.1:$port ssl;" ;;
    h2) listen="listen 127.0.0.1:$port ssl http2;" ;;
  esac
  mkdir -p "$WORK/nginx-$port"
  cat >"$WORK/nginx-$port/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
daemon off;
pid $WORK/nginx-$port/nginx.pid;
error_log $WORK/nginx-$port/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx-$port;
  proxy_temp_path $WORK/nginx-$port;
  fastcgi_temp_path $WORK/nginx-$port;
  uwsgi_temp_path $WORK/nginx-$port;
  scgi_temp_path $WORK/nginx-$port;
  server {
    $listen
    ssl_certificate $WORK/certs/cert.pem;
    ssl_certificate_key $WORK/certs/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /health {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "GET, POST, OPTIONS";
      add_header Access-Control-Max-Age "86400";
      add_header Access-Control-Allow-Private-Network "true";
      add_header Access-Control-Allow-Headers "Content-Type";
      return 200 '$body\n';
    }
  }
}
CONF
}

# Process-tree CPU ticks (user+system) of a pid and its children.
cpu_ticks() {
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" 2>/dev/null); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# status_kib PID KEY : a KiB figure of /proc/PID/status (VmRSS, RssAnon, ...).
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
rss_kib() { status_kib "$1" VmRSS; }

# wrk_run PID URL [wrk args...] : prints "rps p99_ms cpu_us_per_request".
wrk_run() {
  local pid=$1 url=$2; shift 2
  local before after out rps p99 requests
  before=$(cpu_ticks "$pid")
  out=$(wrk --latency -d "${DURATION}s" "$@" "$url")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99 $(cpu_us "$before" "$after" "$requests")"
}

# h2load_run PID URL [h2load args...] : prints "rps p99_ms cpu_us_per_request" (p99 is
# estimated by h2load's max and mean only, so it prints the mean request time instead).
h2load_run() {
  local pid=$1 url=$2; shift 2
  local before after out rps mean requests
  before=$(cpu_ticks "$pid")
  out=$(h2load -D "$DURATION" "$@" "$url" 2>&1)
  after=$(cpu_ticks "$pid")
  rps=$(awk '/^finished in/ {gsub(/,/,""); print $4}' <<<"$out")
  requests=$(awk '/^requests:/ {print $8}' <<<"$out")
  mean=$(awk '/^time for request:/ {v=$6; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $mean $(cpu_us "$before" "$after" "$requests")"
}

cpu_us() {
  local before=$1 after=$2 requests=$3 hz
  hz=$(getconf CLK_TCK)
  awk -v b="$before" -v a="$after" -v n="$requests" -v hz="$hz" \
    'BEGIN { if (n > 0) printf "%.1f", (a - b) * 1000000 / hz / n; else print "n/a" }'
}

# build_floors : compiles peers/floors.cpp into WORK/floors with the platform's compiler and the
# libraries the agent links; false (and a line on stderr) when it cannot.
build_floors() {
  [ -x "$WORK/floors" ] && return 0
  if ! "${CXX:-c++}" -O2 -std=c++20 -o "$WORK/floors" "$BENCH_DIR/peers/floors.cpp" \
    -lssl -lcrypto -lnghttp2 -lboost_json -lfmt -pthread >&2; then
    echo "$(basename "$0"): peers/floors.cpp did not build: its figures are n/a" >&2
    return 1
  fi
}

# The highest and the lowest of their arguments.
best() { printf '%s\n' "$@" | sort -g | tail -1; }
least() { printf '%s\n' "$@" | sort -g | head -1; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }

# row NAME AGENT PEER UNIT : one line of the results table.
row() { printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
