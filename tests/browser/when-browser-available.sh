#!/bin/sh
# Runs the command only where the browser tests can run: node, npm and Debian's Chromium at
# /usr/bin/chromium. Elsewhere it exits with 77, which CTest reports as a skipped test.
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (Debian package chromium)"
  exit 77
fi
exec "$@"
