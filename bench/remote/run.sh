#!/bin/sh
# Push and pull of a 50 MB image to a registry on 127.0.0.1, side by side with
# skopeo copy of the same image archive. Usage: run.sh REMOTE_BENCH WORKDIR
set -eu
bench=$1 work=$2
mkdir -p "$work"
archive="$work/image.tar"
[ -f "$archive" ] || "$bench" prepare "$archive" 50

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

# Every push goes to a new repository, so that no blob is there already.
hyperfine --warmup 1 --runs 10 --export-markdown "$work/push.md" \
  -n velmora "'$bench' push '$archive' $host/bench/ours-\$(date +%s%N):1" \
  -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false docker-archive:'$archive' docker://$host/bench/skopeo-\$(date +%s%N):1"

"$bench" push "$archive" "$host/bench/pull:1"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/pull.md" \
  --prepare "rm -rf '$work/out'" \
  -n velmora "'$bench' pull $host/bench/pull:1 '$work/out'" \
  -n 'skopeo copy' "skopeo copy -q --src-tls-verify=false docker://$host/bench/pull:1 dir:'$work/out'"
