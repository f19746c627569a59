#!/usr/bin/env bash
# Bytes of resident memory per idle connection: 1000 connections from four loopback addresses
# (the agent serves at most 256 from one), plain keep-alive after one /health each, HTTP/2 on
# TLS after the handshake, its preface and SETTINGS ("tls"), HTTP/1.1 keep-alive on TLS after
# one /health each, and TLS connections that have sent nothing yet (held until their
# handshake limit), against the agent's figure before they came. Also the idle agent's
# resident memory on a TLS start, and the private part of it (RssAnon: its own heap and
# stacks; the rest is the mapped binary and libraries), and nginx's single worker holding the
# same TLS connections: the same OpenSSL, with the key exchange this machine's OpenSSL
# configuration puts first, and nginx's own idle resident memory. Peer column: the target.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Opens the connections, says what each needs, waits for the agent to settle, prints the
# agent's resident KiB with them open, then closes them.
hold_idle() {
  python3 - "$1" "$2" "$3" <<'PY'
import socket, ssl, sys, time
port, mode, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conns = []
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"] if mode == "h1tls" else ["h2"])
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.%d" % (2 + i % 4), 0))
    if mode == "silent":
        pass
    elif mode == "tls":
        s = ctx.wrap_socket(s, server_hostname="localhost")
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    else:
        if mode == "h1tls":
            s = ctx.wrap_socket(s, server_hostname="localhost")
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.recv(4096)
    conns.append(s)
time.sleep(2)
print(next(l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS:")))
PY
}

for mode in plain tls h1tls silent; do
  port=$(free_port)
  if [ "$mode" = plain ]; then start_agent "$port" -no-tls; else start_agent "$port"; fi
  sleep 1
  idle=$(rss_kib "$AGENT_PID")
  if [ "$mode" = tls ]; then
    row "idle resident memory, TLS start" "$idle" 6144 "KiB (peer: target)"
    row "idle private memory (RssAnon), TLS start" "$(status_kib "$AGENT_PID" RssAnon)" 6144 \
      "KiB (peer: target for resident memory)"
  fi
  held=$(hold_idle "$port" "$mode" "$AGENT_PID")
  per=$(( (held - idle) * 1024 / 1000 ))
  case "$mode" in
    plain) what="idle connection, plain"; target=4096 ;;
    tls) what="idle connection, tls"; target=20480 ;;
    h1tls) what="idle connection, HTTP/1.1 on TLS"; target=20480 ;;
    silent) what="TLS connection that has not said hello"; target=4096 ;;
  esac
  row "resident memory per $what" "$per" "$target" "bytes (peer: target)"
  kill "$AGENT_PID"
  wait "$AGENT_PID" 2>/dev/null || true
done

# nginx on TLS: the same connections to its one worker (HTTP/2 as "tls", HTTP/1.1 as "h1tls").
for mode in tls h1tls; do
  port=$(free_port)
  case "$mode" in
    tls) NGINX_WORKERS=1 start_nginx "$port" h2; what="idle connection, tls" ;;
    h1tls) NGINX_WORKERS=1 start_nginx "$port" tls; what="idle connection, HTTP/1.1 on TLS" ;;
  esac
  worker=""
  for _ in $(seq 1 100); do
    worker=$(pgrep -P "$NGINX_PID" | head -1) && [ -n "$worker" ] && break
    sleep 0.05
  done
  [ -n "$worker" ] || { echo "idle_connections.sh: nginx started no worker" >&2; exit 1; }
  sleep 1
  idle=$(rss_kib "$worker")
  if [ "$mode" = tls ]; then
    # nginx's master loaded the certificate, as the agent does; its worker is forked from it
    # and counts only the pages it has touched since.
    row "nginx: idle resident memory, master" "$(rss_kib "$NGINX_PID")" 6144 "KiB (peer: target, TLS)"
    row "nginx: idle resident memory, worker" "$idle" 6144 "KiB (peer: target, TLS)"
  fi
  held=$(hold_idle "$port" "$mode" "$worker")
  row "nginx: resident memory per $what" "$(( (held - idle) * 1024 / 1000 ))" 20480 "bytes (peer: target)"
  kill "$NGINX_PID"
  wait "$NGINX_PID" 2>/dev/null || true
done
