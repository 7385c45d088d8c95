#!/bin/sh
# Bindings of 500 CRD files (two versions each). Go: the generator beside
# gofmt -l over the same output, the floor of merely reading and formatting
# that much Go. JSON Schema: the generator's OpenAPI mode beside
# @openapi-contrib/openapi-schema-to-json-schema (npm) converting the same
# OpenAPI documents. Usage: run.sh GENERATE WORKDIR
set -eu
generate=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
crds="$work/crds" docs="$work/docs" peers="$work/peers"
if [ ! -d "$crds" ]; then
  mkdir -p "$crds"
  python3 "$here/../openapi/make_crds.py" "$crds"
fi
if [ ! -d "$docs" ]; then
  mkdir -p "$docs"
  "$generate" documents crd "$crds" "$docs"
fi
sh "$here/../../test/jsonschema/setup.sh" "$peers"
if [ -f "$peers/unavailable" ]; then
  echo "npm peers unavailable: $(cat "$peers/unavailable")" >&2
  exit 1
fi
rm -rf "$work/go" "$work/json" "$work/npm"
mkdir -p "$work/go" "$work/json" "$work/npm"
"$generate" go crd "$crds" "$work/go"
echo "Go files: $(find "$work/go" -name '*.go' | wc -l), gofmt -l lists: $(gofmt -l "$work/go" | wc -l)"
hyperfine --warmup 2 --runs 10 --export-markdown "$work/go.md" \
  --prepare "rm -rf '$work/go2' && mkdir -p '$work/go2'" \
  -n 'velmora Go bindings' "'$generate' go crd '$crds' '$work/go2'" \
  -n 'gofmt -l of the same output' "gofmt -l '$work/go'"
hyperfine --warmup 2 --runs 10 --export-markdown "$work/json.md" \
  --prepare "rm -rf '$work/json' '$work/npm' && mkdir -p '$work/json' '$work/npm'" \
  -n 'velmora JSON Schema' "'$generate' json openapi '$docs' '$work/json'" \
  -n 'openapi-schema-to-json-schema (node)' "node '$here/npm_convert.mjs' '$peers' '$docs' '$work/npm'"
