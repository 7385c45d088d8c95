#!/bin/sh
# project build side by side with what a user would run instead: eight
# Go-template functions (40 templates of about 6 KB each) and one API, built
# for amd64 and arm64 into the package file, beside tar | gzip -1 and
# sha256sum of the same function trees, once per architecture; and the build
# with --max-concurrency 1 beside 8. The function base comes from a
# docker-registry of this script's own, schemas are generated with the
# stand-in generator images in a Docker daemon of its own; and a build that
# generates the bindings beside one of the unchanged project.
# Usage: build.sh VELMORA PEERS WORKDIR
set -eu
velmora=$1 peers=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
# dockerd.sh first: its at_exit holds the registry's clean-up too, which a
# trap of the registry's own would lose to the daemon's.
. "$here/../dockerd.sh"
. "$here/../registry.sh"
mkdir -p "$work"
work=$(cd "$work" && pwd)
start_registry "$work/registry"
start_dockerd
"$peers" images
"$peers" base "$host"

project="$work/project"
rm -rf "$project"
mkdir -p "$project/apis/xbucket"
cat > "$project/velmora-project.yaml" <<YAML
apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: bench
spec:
  repository: registry.example.com/bench/bench
  imageConfigs:
  - metadata:
      name: bench-registry
    spec:
      matchImages:
      - prefix: vpkg.velmora.io/velmora-contrib
      rewriteImage:
        prefix: $host/velmora-contrib
YAML
cat > "$project/apis/xbucket/definition.yaml" <<'YAML'
apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.example.org
spec:
  group: example.org
  names:
    kind: XBucket
    plural: xbuckets
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
YAML
python3 - "$project/functions" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
words = ["apiVersion", "kind", "metadata", "name", "spec", "{{ .observed }}", "{{- range }}", "region"]
for f in range(8):
    d = os.path.join(root, "fn%d" % f)
    os.makedirs(d, exist_ok=True)
    for t in range(40):
        text, n = [], 0
        while n < 6000:
            w = rng.choice(words)
            text.append(w)
            n += len(w) + 1
        with open(os.path.join(d, "%02d-resource.yaml.gotmpl" % t), "w") as out:
            out.write(" ".join(text) + "\n")
PY
du -sh "$project/functions"
cache="$work/cache"
build="cd '$work' && VELMORA_VPKG_CACHE='$cache' '$velmora' project build -f '$project/velmora-project.yaml' -o '$work/out'"
# The same project without its functions: what the schemas and the
# Configuration cost alone.
apis_only="$work/apis-only"
rm -rf "$apis_only"
mkdir -p "$apis_only"
cp -r "$project/velmora-project.yaml" "$project/apis" "$apis_only/"
build_apis="cd '$work' && VELMORA_VPKG_CACHE='$cache' '$velmora' project build -f '$apis_only/velmora-project.yaml' -o '$work/out-apis'"
# The first build fills the cache of generated schemas.
sh -c "$build" > /dev/null
ls -l "$work/out/bench.vpkg"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/build.md" \
  -n 'velmora project build' "$build" \
  -n 'velmora project build, no functions' "$build_apis" \
  -n 'tar | gzip -1; sha256sum (x2 architectures)' \
  "for a in amd64 arm64; do for d in '$project'/functions/*; do tar --mtime=@0 -cf - -C \"\$d\" . | gzip -1 | sha256sum; done; done"
hyperfine --warmup 1 --runs 10 --export-markdown "$work/concurrency.md" \
  -n 'max-concurrency 1' "$build --max-concurrency 1" \
  -n 'max-concurrency 8' "$build --max-concurrency 8"
# The bindings: a build that generates them (the schemas removed first)
# beside a second build of the unchanged project, which finds them made from
# the same inputs and starts no generator container.
hyperfine --warmup 1 --runs 10 --export-markdown "$work/bindings.md" \
  -n 'project build, unchanged' "$build" \
  -n 'project build, bindings generated' "rm -rf '$project/schemas' && $build"
