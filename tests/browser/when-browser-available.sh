#!/bin/sh
# Runs the command only where the browser tests can run: node, npm and Debian's Chromium at
# /usr/bin/chromium, and the browsers that EXTRA_BROWSERS names (for example
# /usr/bin/firefox-esr). Elsewhere it exits with 77, which CTest reports as a skipped test.
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
for browser in /usr/bin/chromium ${EXTRA_BROWSERS:-}; do
  if [ ! -x "$browser" ]; then
    echo "skipped: $browser is not installed (Debian package $(basename "$browser"))"
    exit 77
  fi
done
exec "$@"
