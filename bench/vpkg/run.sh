#!/bin/sh
# vpkg build of a package of COUNT CRDs (500 unless given; about 20 KiB each,
# generated here) side by side with its physical limit: tar | gzip -1 of the
# same files plus sha256sum of the result, on all cores and on two. hyperfine's
# summaries give the ratios. Usage: run.sh VELMORA WORKDIR [COUNT]
# The two cores are 0 and 1 unless BENCH_CORES names others (as taskset -c
# takes them), for a machine where those are busy.
set -eu
velmora=$1 work=$2 count=${3:-500}
cores=${BENCH_CORES:-0,1}
pkg="$work/pkg-$count"
if [ ! -f "$pkg/velmora.yaml" ]; then
  mkdir -p "$pkg/crds"
  printf 'apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-bench\n' \
    > "$pkg/velmora.yaml"
  i=0
  while [ $i -lt "$count" ]; do
    {
      printf 'apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n'
      printf 'metadata:\n  name: kind%d.bench.example.org\nspec:\n  group: bench.example.org\n' $i
      printf '  names:\n    kind: Kind%d\n    plural: kind%ds\n  scope: Cluster\n  versions:\n' $i $i
      printf '  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n'
      printf '        type: object\n        properties:\n'
      f=0
      while [ $f -lt 95 ]; do
        printf '          field%d:\n            type: string\n' $f
        printf '            description: Field %d of kind %d, a text that the provider sets on create.\n' $f $i
        printf '            maxLength: %d\n' $((f * 7 + i))
        f=$((f + 1))
      done
    } > "$pkg/crds/crd$i.yaml"
    i=$((i + 1))
  done
fi
du -sh "$pkg"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/vpkg-$count.md" \
  -n velmora "'$velmora' vpkg build -f '$pkg' -e '$pkg/examples' -o '$work/bench.vpkg'" \
  -n 'tar | gzip -1; sha256sum' \
  "tar -cf - -C '$pkg' . | gzip -1 > '$work/peer.tar.gz' && sha256sum '$work/peer.tar.gz' >/dev/null"
# The same on two cores, where the build cannot hide its work behind threads.
if command -v taskset > /dev/null; then
  hyperfine --warmup 1 --runs 10 --export-markdown "$work/vpkg-$count-2cores.md" \
    -n 'velmora, 2 cores' \
    "taskset -c $cores '$velmora' vpkg build -f '$pkg' -e '$pkg/examples' -o '$work/bench.vpkg'" \
    -n 'tar | gzip -1; sha256sum, 2 cores' \
    "taskset -c $cores sh -c \"tar -cf - -C '$pkg' . | gzip -1 > '$work/peer.tar.gz' && sha256sum '$work/peer.tar.gz' >/dev/null\""
fi
for cmd in "'$velmora' vpkg build -f '$pkg' -e '$pkg/examples' -o '$work/bench.vpkg'" \
    "sh -c \"tar -cf - -C '$pkg' . | gzip -1 > '$work/peer.tar.gz'\""; do
  eval "/usr/bin/time -f 'max RSS %M KiB: %C' $cmd"
done
