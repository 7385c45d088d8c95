#!/bin/sh
# KCL schemas of the Kubernetes OpenAPI documents the tests use (the
# autoscaling/v1 document, 156 KB, 21 schemas), written in the process,
# side by side with the Go bindings generator over the same documents (when
# its benchmark program is built), the floor of reading, parsing and writing
# back the same documents, and cp -r.
# Usage: run.sh GENERATE TESTDATA WORKDIR [GO_GENERATE]
set -eu
generate=$1 testdata=$2 work=$3 go_generate=${4:-}
docs="$work/docs"
rm -rf "$docs" && mkdir -p "$docs"
cp "$testdata"/*.json "$docs"/
rm -rf "$work/kcl" && mkdir -p "$work/kcl"
"$generate" "$docs" "$work/kcl"
echo "$(find "$work/kcl" -name '*.k' | wc -l) KCL files"
set -- -n 'velmora KCL schemas' "'$generate' '$docs' '$work/out'"
if [ -n "$go_generate" ] && [ -x "$go_generate" ]; then
  set -- "$@" -n 'velmora Go bindings' "'$go_generate' go openapi '$docs' '$work/out'"
else
  echo "Go bindings generator not built (target bindings_bench_generate): left out" >&2
fi
hyperfine --warmup 5 --runs 50 --export-markdown "$work/kcl.md" \
  --prepare "rm -rf '$work/out' && mkdir -p '$work/out'" "$@" \
  -n 'read, parse and write back' "'$generate' --floor '$docs' '$work/out'" \
  -n 'cp -r' "cp -r '$docs/.' '$work/out'"
