#!/usr/bin/env bash
# Fails, showing them, when a sanitizer wrote any report into the directory. The sanitizer
# builds send every process's reports there (log_path in CMakePresets.json), so a report from an
# agent that a test started counts even when that test did not notice.
#   scripts/sanitizer-reports.sh DIR
set -euo pipefail

dir=${1:?usage: $0 DIR}
shopt -s nullglob
reports=("$dir"/*)
if [ "${#reports[@]}" -eq 0 ]; then
  echo "no sanitizer reports"
  exit 0
fi
for report in "${reports[@]}"; do
  echo "==== $report"
  cat "$report"
done
echo "${#reports[@]} sanitizer report(s) in $dir" >&2
exit 1
