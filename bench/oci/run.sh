#!/bin/sh
# Package-build primitives side by side with their physical limits: writing a
# gzip'd layer of a 50 MB tree against `tar | gzip -1`, and digesting the
# result against `sha256sum`. Usage: run.sh GEN_TREE OCI_BENCH WORKDIR
set -eu
gen=$1 bench=$2 work=$3
mkdir -p "$work"
tree="$work/tree"
[ -d "$tree" ] || "$gen" "$tree" 50
"$bench" layer "$tree" "$work/ours.tar.gz" > /dev/null
hyperfine --warmup 1 --runs 10 --export-markdown "$work/layer.md" \
  -n velmora "'$bench' layer '$tree' '$work/ours.tar.gz'" \
  -n 'tar | gzip -1' "tar -cf - -C '$tree' . | gzip -1 > '$work/peer.tar.gz'"
# Digest the uncompressed tar of the tree (50 MB), the larger of the two inputs.
tar -cf "$work/tree.tar" -C "$tree" .
hyperfine --warmup 2 --runs 20 --export-markdown "$work/digest.md" \
  -n velmora "'$bench' digest '$work/tree.tar'" \
  -n sha256sum "sha256sum '$work/tree.tar'"
