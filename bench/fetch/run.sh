#!/bin/sh
# A package of 500 generated CRDs fetched from a registry on 127.0.0.1 through
# the package client (cold cache, then warm), side by side with skopeo copy of
# the same image and tar extracting its package.yaml. Usage: run.sh FETCH_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"

# A registry of our own, storage under the work directory, stopped on exit.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host="127.0.0.1:$port"
rm -rf "$work/registry"
mkdir -p "$work/registry"
cat > "$work/registry/config.yml" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry/data
http:
  addr: $host
  secret: bench
YML
docker-registry serve "$work/registry/config.yml" > "$work/registry/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT INT TERM
i=0
until curl -fs "http://$host/v2/" > /dev/null; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "registry did not start" >&2; exit 1; }
  sleep 0.1
done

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
