#!/bin/sh
# Function builds side by side with what a user would run instead.
# 1. The code layer of a KCL function of 300 files (about 3 MB): our packing,
#    compression and digest beside tar | gzip -1 and sha256sum of the same tree.
# 2. Eight functions built for amd64 and arm64, one at a time and eight at once
#    (the project build's --max-concurrency), KCL and Go, against a
#    docker-registry of this script's own on 127.0.0.1.
# Usage: run.sh FUNCTIONS WORKDIR
set -eu
bench=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../registry.sh"
mkdir -p "$work"
tree="$work/layer/fn"
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["schema", "name", "spec", "items", "import", "lambda", "filter", "metadata", "kind"]
for i in range(300):
    d = os.path.join(root, "mod%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    text, n, size = [], 0, rng.randint(2000, 18000)
    while n < size:
        w = rng.choice(words) + str(rng.randint(0, 999))
        text.append(w)
        n += len(w) + 1
    with open(os.path.join(d, "file%03d.k" % i), "w") as out:
        out.write(" ".join(text) + "\n")
open(os.path.join(root, "kcl.mod"), "w").write("[package]\nname = \"bench\"\n")
PY
fi
du -sh "$tree"
hyperfine --warmup 3 --runs 30 --export-markdown "$work/layer.md" \
  -n 'velmora code layer' "'$bench' layer '$tree'" \
  -n 'tar | gzip -1; sha256sum' \
  "tar --owner=2000 --group=2000 --mtime=@0 -cf - -C '$tree' . | gzip -1 | sha256sum"

project="$work/project"
if [ ! -d "$project/functions" ]; then
  for i in 1 2 3 4 5 6 7 8; do
    kcl="$project/functions/kcl$i"
    mkdir -p "$kcl"
    cp -r "$tree/mod0$((i % 10))" "$kcl/"
    printf '[package]\nname = "kcl%d"\n' $i > "$kcl/kcl.mod"
    go="$project/functions/go$i"
    mkdir -p "$go"
    printf 'module example.test/go%d\n\ngo 1.19\n' $i > "$go/go.mod"
    printf 'package main\n\nimport (\n\t"encoding/json"\n\t"fmt"\n\t"net/http"\n)\n\n' > "$go/main.go"
    printf 'func main() {\n\tb, _ := json.Marshal(map[string]int{"fn": %d})\n' $i >> "$go/main.go"
    printf '\tfmt.Println(string(b), http.StatusOK)\n}\n' >> "$go/main.go"
  done
fi
start_registry "$work/registry"
export GOCACHE="$work/gocache" GOPROXY=off GOFLAGS=-mod=mod
# The first Go run fills the shared build cache (the standard library for both
# architectures); the timed runs then measure what a rebuild costs.
"$bench" project "$host" go 8 "$project"/functions/go*
for lang in kcl go; do
  hyperfine --warmup 1 --runs 5 --export-markdown "$work/project-$lang.md" \
    -n "$lang, one at a time" "'$bench' project '$host' $lang 1 $project/functions/$lang*" \
    -n "$lang, eight at once" "'$bench' project '$host' $lang 8 $project/functions/$lang*"
done
