#!/bin/sh
# A package of 500 generated CRDs fetched from a registry on 127.0.0.1 through
# the package client (cold cache, then warm), side by side with skopeo copy of
# the same image and tar extracting its package.yaml. Usage: run.sh FETCH_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

ref="$host/bench/package:v1.0.0"
"$bench" push "$ref" 500
layer=$(skopeo inspect --raw --tls-verify=false "docker://$ref" |
  python3 -c 'import json,sys; m=json.load(sys.stdin); print([l for l in m["layers"] if l.get("annotations",{}).get("io.velmora.vpkg")=="base"][0]["digest"].split(":")[1])')

hyperfine --warmup 1 --runs 10 --export-markdown "$work/fetch.md" \
  --prepare "rm -rf '$work/cache' '$work/out'" \
  -n 'velmora get (cold cache)' "'$bench' get '$ref' '$work/cache'" \
  -n 'skopeo copy + tar' "skopeo copy -q --src-tls-verify=false docker://$ref dir:'$work/out' && tar -xzOf '$work/out/$layer' package.yaml > /dev/null"

"$bench" get "$ref" "$work/cache" > /dev/null
hyperfine --warmup 1 --runs 10 --export-markdown "$work/cached.md" \
  -n 'velmora get (cached)' "'$bench' get '$ref' '$work/cache'" \
  -n 'skopeo inspect' "skopeo inspect --raw --tls-verify=false docker://$ref > /dev/null"
