#!/bin/sh
# A CUPS scheduler for the agent's tests, on Debian, run as root.
#
#   cupsd.sh start        allow file: devices, make sure the zh_CN.UTF-8 locale exists (so lpstat
#                         can answer in Chinese) and start cupsd unless it is running already
#   cupsd.sh add NAME URI add a raw queue (no driver, no filters) on a device URI, enabled and
#                         accepting jobs
#   cupsd.sh remove NAME  delete the queue and its jobs
#   cupsd.sh private DIR  start a scheduler of the test's own in the empty directory DIR, with no
#                         queue and nothing shared with the system's; it listens on DIR/cups.sock
#                         (for CUPS_SERVER) and its process id goes to DIR/cupsd.pid
#   cupsd.sh stop-private DIR
#                         stop that scheduler and wait for it to end
#
# Device URIs: socket://127.0.0.1:PORT delivers each raw job over TCP to a listener the test
# runs. file:///PATH is accepted (FileDevice Yes) and such a queue takes jobs and completes
# them, but CUPS 2.4 writes nothing into the file for a raw job: the scheduler opens the file
# only as the output of the last filter, and a raw queue runs none.
set -eu

die() {
  echo "cupsd.sh: $*" >&2
  exit 1
}

scheduler_running() {
  LC_ALL=C LANG=C lpstat -r 2>/dev/null | grep -q '^scheduler is running'
}

ensure_file_device() {
  conf=/etc/cups/cups-files.conf
  if grep -Eq '^[[:space:]]*FileDevice[[:space:]]+[Yy]es' "$conf"; then
    return 1
  fi
  sed -i '/^[[:space:]]*FileDevice[[:space:]]/d' "$conf"
  echo 'FileDevice Yes' >>"$conf"
  return 0
}

ensure_chinese_locale() {
  if locale -a 2>/dev/null | grep -Eqi '^zh_CN\.utf-?8$'; then
    return
  fi
  command -v locale-gen >/dev/null || die "locale-gen is missing (Debian package locales)"
  if grep -Eq '^[#[:space:]]*zh_CN\.UTF-8 UTF-8' /etc/locale.gen; then
    sed -i -E 's/^[#[:space:]]*(zh_CN\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  else
    echo 'zh_CN.UTF-8 UTF-8' >>/etc/locale.gen
  fi
  locale-gen >/dev/null || die "locale-gen failed"
}

start() {
  [ "$(id -u)" = 0 ] || die "must run as root"
  command -v cupsd >/dev/null || die "cupsd is missing (Debian package cups)"
  command -v lpadmin >/dev/null || die "lpadmin is missing (Debian package cups-client)"

  # Test binaries may start in parallel: one of them does the setting up at a time.
  exec 9>/tmp/cupsd-test-setup.lock
  flock 9

  ensure_chinese_locale
  reload=no
  if ensure_file_device; then
    reload=yes
  fi

  if scheduler_running; then
    if [ "$reload" = yes ]; then
      # cupsd reads its configuration files again on SIGHUP.
      kill -HUP "$(cat /run/cups/cupsd.pid 2>/dev/null || pidof cupsd)"
      sleep 1
    fi
  else
    mkdir -p /run/cups /var/spool/cups/tmp /var/log/cups
    cupsd || die "cupsd did not start"
  fi

  i=0
  until scheduler_running; do
    i=$((i + 1))
    [ "$i" -le 100 ] || die "the scheduler does not answer: $(lpstat -r 2>&1)"
    sleep 0.1
  done
}

add() {
  [ $# -eq 2 ] || die "usage: cupsd.sh add NAME URI"
  # Without -m the queue is raw; lpadmin warns that raw queues are deprecated.
  lpadmin -p "$1" -E -v "$2" -o printer-is-shared=false 2>&1 | grep -v 'deprecated' >&2 || true
  LC_ALL=C lpstat -a "$1" 2>/dev/null | grep -q 'accepting requests' || die "queue $1 was not created"
}

remove() {
  [ $# -eq 1 ] || die "usage: cupsd.sh remove NAME"
  lpadmin -x "$1"
}

private_start() {
  [ $# -eq 1 ] || die "usage: cupsd.sh private DIR"
  dir=$1
  [ "$(id -u)" = 0 ] || die "must run as root"
  mkdir -p "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log"
  cat >"$dir/cupsd.conf" <<EOF
Listen $dir/cups.sock
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
EOF
  # Every file the scheduler writes stays in the directory.
  cat >"$dir/cups-files.conf" <<EOF
ServerRoot $dir
StateDir $dir/state
CacheDir $dir/cache
RequestRoot $dir/spool
TempDir $dir/spool/tmp
Printcap $dir/printcap
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
EOF
  cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" </dev/null >"$dir/log/cupsd.out" 2>&1 &
  echo $! >"$dir/cupsd.pid"
  i=0
  until CUPS_SERVER="$dir/cups.sock" LC_ALL=C lpstat -r 2>/dev/null | grep -q '^scheduler is running'; do
    i=$((i + 1))
    [ "$i" -le 100 ] || die "the private scheduler does not answer: $(cat "$dir/log/cupsd.out" "$dir/log/error_log" 2>&1)"
    sleep 0.1
  done
}

private_stop() {
  [ $# -eq 1 ] || die "usage: cupsd.sh stop-private DIR"
  pid=$(cat "$1/cupsd.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || return 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  start) start ;;
  add) add "$@" ;;
  remove) remove "$@" ;;
  private) private_start "$@" ;;
  stop-private) private_stop "$@" ;;
  *) die "usage: cupsd.sh start | add NAME URI | remove NAME | private DIR | stop-private DIR" ;;
esac
