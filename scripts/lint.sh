#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy over the agent's own sources (cmd/ and internal/,
# unit tests included) as the build directory compiles them; any finding fails.
#   scripts/lint.sh BUILD [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: $0 BUILD [JOBS]}
jobs=${2:-1}
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json; configure first" >&2; exit 1; }

# The sources: every file under cmd/ or internal/ that the build compiles.
# run-clang-tidy takes them as patterns, so each is one exact pattern.
mapfile -t sources < <(python3 - "$build/compile_commands.json" <<'PY'
import json, os, re, sys
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.join(entry["directory"], entry["file"])
    if os.path.relpath(path).split(os.sep)[0] in ("cmd", "internal"):
        seen.add("^" + re.escape(os.path.realpath(path)) + "$")
print("\n".join(sorted(seen)))
PY
)
echo "clang-tidy over ${#sources[@]} files"
status=0
output=$("$tidy" -quiet -j "$jobs" -p "$build" -clang-tidy-binary "$(command -v clang-tidy-14 || command -v clang-tidy)" \
  "${sources[@]}" 2>&1) || status=$?
# The findings, without the per-file tallies.
sed 's/\x1b\[[0-9;]*m//g' <<<"$output" |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^[^ ]*clang-tidy[-0-9]* |^$' ||
  true
# run-clang-tidy fails when any file had a finding (WarningsAsErrors in .clang-tidy).
[ "$status" -eq 0 ] && echo "clang-tidy: no findings"
exit "$status"
