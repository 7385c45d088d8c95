#!/bin/sh
# Packing a function's tree of 500 files (about 6 MB in 25 directories) into a
# tar archive on standard output, side by side with what a user would run
# instead: tar -cf - of the same tree. Usage: run.sh PACK WORKDIR
set -eu
pack=$1 work=$2
tree="$work/tree"
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
words = ["apiVersion", "kind", "metadata", "name", "spec", "func", "return", "import", "package"]
for i in range(500):
    d = os.path.join(root, "pkg%02d" % (i % 25))
    os.makedirs(d, exist_ok=True)
    size = rng.randint(2000, 22000)
    text = []
    n = 0
    while n < size:
        w = rng.choice(words) + str(rng.randint(0, 999))
        text.append(w)
        n += len(w) + 1
    with open(os.path.join(d, "file%03d.go" % i), "w") as out:
        out.write(" ".join(text) + "\n")
PY
fi
"$pack" "$tree" > "$work/ours.tar"
tar -cf - -C "$tree" . > "$work/peer.tar"
# Both archives hold the same files with the same bytes.
mkdir -p "$work/x-ours" "$work/x-peer"
tar -xf "$work/ours.tar" -C "$work/x-ours"
tar -xf "$work/peer.tar" -C "$work/x-peer"
diff -r "$work/x-ours/src" "$work/x-peer"
rm -rf "$work/x-ours" "$work/x-peer"
hyperfine --warmup 3 --runs 30 --export-markdown "$work/pack.md" \
  -n 'velmora fs_to_tar' "'$pack' '$tree' > '$work/ours.tar'" \
  -n 'tar -cf -' "tar -cf - -C '$tree' . > '$work/peer.tar'"
