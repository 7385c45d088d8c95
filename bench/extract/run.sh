#!/bin/sh
# vpkg extract of a package stream of about 5 MB from a registry on 127.0.0.1 and
# from its package file, side by side with what a user would do with public
# tools: skopeo copy (or tar) of the image, tar -xO of package.yaml from the
# layer and gzip -1 of it. Usage: run.sh VELMORA WORKDIR
set -eu
velmora=$1 work=$2
pkg="$work/pkg"
if [ ! -f "$pkg/velmora.yaml" ]; then
  mkdir -p "$pkg"
  python3 - "$pkg" <<'PY'
import sys
root = sys.argv[1]
open(root + "/velmora.yaml", "w").write(
    "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-extract\n")
with open(root + "/crds.yaml", "w") as out:
    for i in range(3000):
        out.write("---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                  "metadata:\n  name: kind%d.extract.example.org\nspec:\n  group: extract.example.org\n"
                  "  names:\n    kind: Kind%d\n    plural: kind%ds\n  scope: Cluster\n  versions:\n"
                  "  - name: v1\n    served: true\n    storage: true\n    schema:\n"
                  "      openAPIV3Schema:\n        type: object\n        properties:\n" % (i, i, i))
        for f in range(12):
            out.write("          field%d:\n            type: string\n"
                      "            description: Field %d of kind %d, set by the provider.\n" % (f, f, i))
PY
fi
"$velmora" vpkg build -f "$pkg" -e "$pkg/examples" -o "$work/bench.vpkg"

. "$(dirname "$0")/../registry.sh"
start_registry "$work/registry"

ref="$host/bench/extract:v1"
skopeo copy -q --dest-tls-verify=false "docker-archive:$work/bench.vpkg" "docker://$ref"
layer=$(skopeo inspect --raw --tls-verify=false "docker://$ref" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["layers"][-1]["digest"].split(":")[1])')
entry=$(tar -tf "$work/bench.vpkg" | grep -v -e manifest.json -e '\.json$' | tail -1)

cd "$work"
hyperfine --warmup 2 --runs 20 --export-markdown "$work/extract-registry.md" \
  --prepare "rm -rf '$work/out' '$work/out.gz' '$work/peer.gz'" \
  -n 'velmora vpkg extract' "'$velmora' vpkg extract '$ref' -o '$work/out.gz'" \
  -n 'skopeo copy + tar + gzip -1' \
  "skopeo copy -q --src-tls-verify=false docker://$ref dir:'$work/out' && tar -xzOf '$work/out/$layer' package.yaml | gzip -1 > '$work/peer.gz'"
hyperfine --warmup 2 --runs 20 --export-markdown "$work/extract-file.md" \
  -n 'velmora vpkg extract --from-vpkg' "'$velmora' vpkg extract --from-vpkg '$work/bench.vpkg' -o '$work/out.gz'" \
  -n 'tar + tar + gzip -1' \
  "tar -xOf '$work/bench.vpkg' '$entry' | tar -xzO package.yaml | gzip -1 > '$work/peer.gz'"
# Both sides must have written the same package stream.
gzip -dc "$work/out.gz" > "$work/out.yaml"
gzip -dc "$work/peer.gz" | cmp - "$work/out.yaml"
