#!/usr/bin/env bash
# Installs what the agent needs from the platform's packages, and only what is missing.
#   scripts/install-deps.sh build   compilers, libraries and build tools
#   scripts/install-deps.sh test    the above plus the real parts the tests talk to
#   scripts/install-deps.sh bench   the above plus the load generators and peers of bench/
set -euo pipefail

mode=${1:-build}

debian_build=(cmake ninja-build g++ make pkg-config libcups2-dev
  libboost1.81-dev libboost-json1.81-dev libssl-dev libnghttp2-dev libfmt-dev libgtest-dev libgmock-dev
  dpkg-dev file)
debian_test=(cups cups-client cups-bsd curl nghttp2-client openssl libnss3-tools locales ca-certificates
  iproute2 procps chromium firefox-esr fonts-wqy-zenhei
  clang-14 libclang-rt-14-dev clang-tidy-14 python3 systemd lintian shellcheck)
debian_bench=(wrk nginx-light hyperfine socat strace linux-perf golang-go valgrind)

brew_build=(cmake ninja boost openssl@3 nghttp2 fmt googletest pkg-config)
brew_test=(curl nghttp2)
brew_bench=(wrk nginx hyperfine socat go)

case "$mode" in
  build|test|bench) ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if command -v apt-get >/dev/null 2>&1; then
  wanted=("${debian_build[@]}")
  [ "$mode" = test ] || [ "$mode" = bench ] && wanted+=("${debian_test[@]}")
  [ "$mode" = bench ] && wanted+=("${debian_bench[@]}")
  # The browser tests run on Node.js; a machine that already has node and npm keeps them.
  if [ "$mode" != build ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
    wanted+=(nodejs npm)
  fi
  missing=()
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The printer listing is tested against CUPS speaking Simplified Chinese too.
  if [ "$mode" != build ] && ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    as_root sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
    as_root locale-gen >/dev/null
  fi
elif command -v brew >/dev/null 2>&1; then
  wanted=("${brew_build[@]}")
  [ "$mode" = test ] || [ "$mode" = bench ] && wanted+=("${brew_test[@]}")
  [ "$mode" = bench ] && wanted+=("${brew_bench[@]}")
  missing=()
  for pkg in "${wanted[@]}"; do
    brew list --versions "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    brew install "${missing[@]}"
  fi
else
  echo "no supported package manager (apt-get or brew) found; install by hand: ${debian_build[*]}" >&2
  exit 1
fi
