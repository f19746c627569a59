#!/usr/bin/env bash
# The throughput benchmarks run against this build's agent and against BASELINE_AGENT (an
# earlier print-agent) alternately in one run, ROUNDS times each; prints each measure's median
# for both and their ratio, so a change's cost shows against the same machine and moment.
# BENCHES picks the scripts (default: the HTTP/1.1, HTTP/2, TLS and print benchmarks).
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${BASELINE_AGENT:-}" ] || [ ! -x "$BASELINE_AGENT" ]; then
  echo "set BASELINE_AGENT to an earlier print-agent" >&2
  exit 2
fi
export DURATION=${DURATION:-10}
new=${AGENT:-$(pwd)/../build/print-agent}
out=$(mktemp -d "${TMPDIR:-/tmp}/brelin-before-after-XXXXXX")
trap 'rm -rf "$out"' EXIT

read -r -a benches <<<"${BENCHES:-http_health h2_health tls print}"
for round in $(seq 1 "${ROUNDS:-1}"); do
  for bench in "${benches[@]}"; do
    AGENT=$new "./$bench.sh" >"$out/new-$bench-$round" 2>/dev/null
    AGENT=$BASELINE_AGENT "./$bench.sh" >"$out/old-$bench-$round" 2>/dev/null
  done
done

echo "| measure | after | before | ratio | unit |"
echo "|---|---|---|---|---|"
python3 - "$out" <<'PY'
import collections, glob, os, statistics, sys

def rows(who):
    """measure -> (agent figures over the rounds, unit), in the order the scripts print them."""
    found = collections.OrderedDict()
    for path in sorted(glob.glob(os.path.join(sys.argv[1], who + "-*"))):
        for line in open(path):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 5:
                continue
            try:
                value = float(cells[1])
            except ValueError:
                continue
            found.setdefault(cells[0], ([], cells[4]))[0].append(value)
    return found

after, before = rows("new"), rows("old")
for measure, (values, unit) in after.items():
    if measure not in before:
        continue
    a, b = statistics.median(values), statistics.median(before[measure][0])
    ratio = a / b if b else float("nan")
    print("| %s | %.2f | %.2f | %.2f | %s |" % (measure, a, b, ratio, unit.split(" (peer")[0]))
PY
