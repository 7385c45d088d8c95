#!/bin/sh
# A configuration package depending on ten provider packages of 25 generated
# CRDs each, in a registry on 127.0.0.1. Cold: the schemas of all eleven are
# downloaded into an empty cache, beside skopeo copy of the same eleven images.
# Warm: the registry is stopped first, so the cached run reads no network, and
# it is held against skopeo copy from the running registry.
# Usage: run.sh VALIDATE_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

"$bench" push "$host" 10 25
ref="$host/bench/configuration:v1.0.0"
images="configuration"
i=0
while [ $i -lt 10 ]; do images="$images provider-$i"; i=$((i + 1)); done
cat > "$work/skopeo-all.sh" <<SH
#!/bin/sh
set -e
rm -rf '$work/copies'
mkdir -p '$work/copies'
for name in $images; do
  skopeo copy -q --src-tls-verify=false docker://$host/bench/\$name:v1.0.0 dir:'$work/copies'/\$name
done
SH
chmod +x "$work/skopeo-all.sh"

hyperfine --warmup 1 --runs 10 --export-markdown "$work/cold.md" \
  --prepare "rm -rf '$work/cache'" \
  -n 'velmora schemas (cold cache)' "'$bench' gather '$ref' '$work/cache'" \
  -n 'skopeo copy of the 11 images' "'$work/skopeo-all.sh'"

rm -rf "$work/cache"
"$bench" gather "$ref" "$work/cache"
# Copies for the warm comparison are taken while the registry still runs.
hyperfine --warmup 1 --runs 10 --export-markdown "$work/warm-skopeo.md" \
  -n 'skopeo copy of the 11 images' "'$work/skopeo-all.sh'"
kill "$registry_pid"
wait "$registry_pid" 2>/dev/null || true
hyperfine --warmup 1 --runs 10 --export-markdown "$work/warm.md" \
  -n 'velmora schemas (warm cache, registry stopped)' "'$bench' gather '$ref' '$work/cache'"
