#!/bin/sh
# One long scalar of each style (plain, single-quoted, double-quoted) at 8 and
# at 32 MB, read side by side, in two ways: by the round trip program, and by
# `vpkg build` of a package whose one CRD holds the scalar as a description
# (the package reader takes the stream a few kilobytes at a time). Reading
# time must grow linearly with the size: hyperfine's summary gives how many
# times the 32 MB run takes the 8 MB one (4 for linear growth).
#   linear.sh ROUNDTRIP VELMORA WORKDIR
set -eu
ours=$1 velmora=$2 dir=$3
mkdir -p "$dir"
for mb in 8 32; do
  for style in plain single double; do
    f="$dir/$style$mb.yaml"
    [ -f "$f" ] || python3 - "$f" "$style" "$mb" <<'PY'
import sys
path, style, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
n = mb << 20
text = ("lorem ipsum dolor sit amet consectetur adipiscing elit " * (n // 56 + 1))[:n].rstrip()
body = {"plain": text, "single": "'" + text + "'", "double": '"' + text + '"'}[style]
open(path, "w").write("k: " + body + "\n")
pkg = path[:-5] + ".pkg"
import os
os.makedirs(pkg, exist_ok=True)
open(os.path.join(pkg, "velmora.yaml"), "w").write(
    "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-bench\n")
open(os.path.join(pkg, "crd.yaml"), "w").write(
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
    "metadata:\n  name: kinds.bench.example.org\nspec:\n  group: bench.example.org\n"
    "  names:\n    kind: Kind\n    plural: kinds\n  scope: Cluster\n  versions:\n"
    "  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n"
    "        type: object\n        description: " + body + "\n")
PY
  done
done
for style in plain single double; do
  hyperfine --warmup 1 --runs 5 \
    -n "round trip, $style, 8 MB" "$ours $dir/${style}8.yaml > /dev/null" \
    -n "round trip, $style, 32 MB" "$ours $dir/${style}32.yaml > /dev/null"
  hyperfine --warmup 1 --runs 5 \
    -n "vpkg build, $style, 8 MB" \
    "$velmora vpkg build -f $dir/${style}8.pkg -e $dir/${style}8.pkg/examples -o $dir/${style}8.vpkg" \
    -n "vpkg build, $style, 32 MB" \
    "$velmora vpkg build -f $dir/${style}32.pkg -e $dir/${style}32.pkg/examples -o $dir/${style}32.vpkg"
done
