#!/bin/sh
# Ten rules over 5,000 objects, ours beside @bufbuild/cel on the same rules:
#   bench/cel/run.sh BUILD_DIR
# Both print how many rules held (they must agree) and the evaluation time;
# hyperfine then times both whole runs.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
sh "$here/../../test/cel/setup.sh" "$build/cel-peers"
[ -f "$build/cel-peers/unavailable" ] && { cat "$build/cel-peers/unavailable"; exit 1; }
"$build/bench/cel/cel_bench" "$here/rules.json" 5000
node "$here/cel_bench.mjs" "$build/cel-peers" "$here/rules.json" 5000
hyperfine -w 2 -r 10 \
  "$build/bench/cel/cel_bench $here/rules.json 5000" \
  "node $here/cel_bench.mjs $build/cel-peers $here/rules.json 5000"
