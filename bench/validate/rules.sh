#!/bin/sh
# 5,000 resources against 20 CRDs with CEL rules: `velmora resource validate`
# (schema keywords, unknown fields, defaults and the rules) beside the Go
# reference validator (test/goref/openapiref: the schema keywords only, one
# validator made per schema and reused).
#   bench/validate/rules.sh VELMORA OPENAPIREF WORKDIR
set -eu
velmora=$1 ref=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
python3 "$here/gen_rules.py" "$work"
# The core image's schemas are taken as cached (an empty entry), so the run
# reads no network.
mkdir -p "$work/cache/bench.invalid/velmora/velmora@v0"
: > "$work/cache/bench.invalid/velmora/velmora@v0/package.yaml"
cmd="$velmora resource validate $work/crds.yaml $work/resources.yaml --cache-dir $work/cache --skip-success-results --velmora-image bench.invalid/velmora/velmora:v0"
$cmd | tail -1 || true
"$ref" < "$work/cases.jsonl" | grep -vc '^\[\]$' || true
hyperfine -w 2 -r 10 -i --export-markdown "$work/rules.md" \
  -n 'velmora resource validate' "$cmd" \
  -n 'Go reference validator' "$ref < $work/cases.jsonl"
