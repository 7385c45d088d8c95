#!/bin/sh
# OpenAPI documents of 500 CRD files (4 MB in; two versions each, so 1000
# documents and about 40 MB of YAML out) as the bindings generators make them,
# side by side with a Go program doing the same conversion with
# sigs.k8s.io/yaml. Both must write the same
# bytes. Usage: run.sh CONVERT GOCONV COMPONENTS_JSON WORKDIR
set -eu
convert=$1 goconv=$2 components=$3 work=$4
crds="$work/crds"
if [ ! -d "$crds" ]; then
  mkdir -p "$crds"
  python3 "$(dirname "$0")/make_crds.py" "$crds"
fi
rm -rf "$work/ours" "$work/peer"
mkdir -p "$work/ours" "$work/peer"
"$convert" "$crds" "$work/ours"
"$goconv" "$components" "$crds" "$work/peer"
diff -r "$work/ours" "$work/peer"
hyperfine --warmup 2 --runs 15 --export-markdown "$work/openapi.md" \
  --prepare "rm -rf '$work/ours' '$work/peer' && mkdir -p '$work/ours' '$work/peer'" \
  -n 'velmora files_to_openapi' "'$convert' '$crds' '$work/ours'" \
  -n 'Go with sigs.k8s.io/yaml' "'$goconv' '$components' '$crds' '$work/peer'"
