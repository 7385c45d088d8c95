#!/bin/sh
# Push and pull of an image to a registry on 127.0.0.1, side by side with skopeo
# copy of the same image archive:
#   - time of a cold push (fresh repository) and of a pull of a 50 MB image;
#   - time of a warm push (every blob already in the repository; skopeo from a
#     directory of the same blobs);
#   - CPU time of a cold push, and peak memory of a cold push and a pull of a
#     BIG_MB image (default 1024).
#   - time of a push into a new repository of a registry that holds the blobs
#     in another repository, with and without velmora's record of where blobs are;
#   - with VELMORA given, time and CPU time of a warm `velmora vpkg push` of a
#     small package (the tool's whole way to a registry: its run environment,
#     the scheme probe of a loopback registry, its trust store), beside skopeo
#     copy of the same package file.
# Usage: run.sh REMOTE_BENCH WORKDIR [VELMORA]
set -eu
bench=$1 work=$2 velmora=${3:-}
big_mb=${BIG_MB:-1024}
mkdir -p "$work"
archive="$work/image.tar"
[ -f "$archive" ] || "$bench" prepare "$archive" 50

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

# Every cold push goes to a new repository, so that no blob is there already.
hyperfine --warmup 1 --runs 10 --export-markdown "$work/push.md" \
  -n velmora "'$bench' push '$archive' $host/bench/ours-\$(date +%s%N):1" \
  -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false docker-archive:'$archive' docker://$host/bench/skopeo-\$(date +%s%N):1"

# A new repository of a registry that holds the blobs in another one: skopeo
# mounts what its blob cache remembers; velmora what its record of blob
# locations does (without the record, as the cold push above, it uploads).
record="$work/blob-record"
rm -rf "$record"
"$bench" push "$archive" "$host/bench/mount-source:1" "$record"
skopeo copy -q --dest-tls-verify=false docker-archive:"$archive" docker://$host/bench/mount-source-skopeo:1
hyperfine --warmup 1 --runs 10 --export-markdown "$work/mount.md" \
  -n 'velmora, blob record' "'$bench' push '$archive' $host/bench/mount-ours-\$(date +%s%N):1 '$record'" \
  -n 'velmora, no record' "'$bench' push '$archive' $host/bench/upload-ours-\$(date +%s%N):1" \
  -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false docker-archive:'$archive' docker://$host/bench/mount-skopeo-\$(date +%s%N):1"

"$bench" push "$archive" "$host/bench/pull:1"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/pull.md" \
  --prepare "rm -rf '$work/out'" \
  -n velmora "'$bench' pull $host/bench/pull:1 '$work/out'" \
  -n 'skopeo copy' "skopeo copy -q --src-tls-verify=false docker://$host/bench/pull:1 dir:'$work/out'"

# Warm: the repository holds every blob; skopeo reads the blobs from a directory.
rm -rf "$work/blobs"
skopeo copy -q "docker-archive:$archive" "dir:$work/blobs"
skopeo copy -q --dest-tls-verify=false "dir:$work/blobs" "docker://$host/bench/warm-skopeo:1"
hyperfine --warmup 2 --runs 20 --export-markdown "$work/warm.md" \
  -n velmora "'$bench' push '$archive' $host/bench/pull:2" \
  -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false dir:'$work/blobs' docker://$host/bench/warm-skopeo:2"

measure() {
  /usr/bin/time -f "%e s wall, %U s user + %S s sys, max RSS %M KiB: $1" sh -c "$2"
}

if [ -n "$velmora" ]; then
  pkg="$work/package"
  rm -rf "$pkg"
  mkdir -p "$pkg"
  printf 'apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: bench\n' \
    > "$pkg/velmora.yaml"
  "$velmora" vpkg build -f "$pkg" -e "$pkg/examples" -o "$work/bench.vpkg" > /dev/null
  "$velmora" vpkg push -f "$work/bench.vpkg" "$host/bench/vpkg:v1.0.0" > /dev/null
  skopeo copy -q --dest-tls-verify=false "docker-archive:$work/bench.vpkg" \
    "docker://$host/bench/vpkg-skopeo:v1.0.0"
  hyperfine --warmup 2 --runs 20 --export-markdown "$work/vpkg-warm.md" \
    -n 'velmora vpkg push' "'$velmora' vpkg push -f '$work/bench.vpkg' $host/bench/vpkg:v1.0.0" \
    -n 'skopeo copy' "skopeo copy -q --dest-tls-verify=false docker-archive:'$work/bench.vpkg' docker://$host/bench/vpkg-skopeo:v1.0.0"
  for i in 1 2 3; do
    measure "velmora warm vpkg push" "'$velmora' vpkg push -f '$work/bench.vpkg' $host/bench/vpkg:v1.0.0 > /dev/null"
  done
fi
for i in 1 2 3; do
  measure "velmora cold push" "'$bench' push '$archive' $host/bench/cpu-ours-$i:1"
  measure "skopeo cold push" "skopeo copy -q --dest-tls-verify=false docker-archive:'$archive' docker://$host/bench/cpu-skopeo-$i:1"
done

big="$work/big.tar"
[ -f "$big" ] || "$bench" prepare "$big" "$big_mb"
measure "velmora push of $big_mb MB" "'$bench' push '$big' $host/bench/big-ours:1"
measure "skopeo push of $big_mb MB" "skopeo copy -q --dest-tls-verify=false docker-archive:'$big' docker://$host/bench/big-skopeo:1"
rm -rf "$work/big-out"
measure "velmora pull of $big_mb MB" "'$bench' pull $host/bench/big-ours:1 '$work/big-out'"
rm -rf "$work/big-out"
measure "skopeo pull of $big_mb MB" "skopeo copy -q --src-tls-verify=false docker://$host/bench/big-ours:1 dir:'$work/big-out'"
rm -rf "$work/big-out"
