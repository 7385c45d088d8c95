#!/bin/sh
# Bindings of 100 and of 200 CRD files (two versions each) beside a short
# reference program of the same conversion: Go bindings beside goref/ (the
# distribution's sigs.k8s.io/yaml and go/format), JSON Schema beside
# jsonschema_ref.py (PyYAML). The growth from 100 to 200 is the difference of
# the two sizes' means in hyperfine's summaries.
# Usage: reference.sh GENERATE GOREF WORKDIR
set -eu
generate=$1 goref=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
for count in 100 200; do
  crds="$work/crds-$count"
  if [ ! -d "$crds" ]; then
    mkdir -p "$crds"
    python3 "$here/../openapi/make_crds.py" "$crds" "$count"
  fi
  hyperfine --warmup 2 --runs 15 --export-markdown "$work/go-$count.md" \
    --prepare "rm -rf '$work/ours' '$work/peer' && mkdir -p '$work/ours' '$work/peer'" \
    -n "velmora Go bindings, $count CRDs" "'$generate' go crd '$crds' '$work/ours'" \
    -n "Go reference program, $count CRDs" "'$goref' '$crds' '$work/peer'"
  hyperfine --warmup 2 --runs 15 --export-markdown "$work/json-$count.md" \
    --prepare "rm -rf '$work/ours' '$work/peer' && mkdir -p '$work/ours' '$work/peer'" \
    -n "velmora JSON Schema, $count CRDs" "'$generate' json crd '$crds' '$work/ours'" \
    -n "PyYAML reference program, $count CRDs" \
    "/usr/bin/python3 '$here/jsonschema_ref.py' '$crds' '$work/peer'"
done
